#pragma once
// The join protocol's side of the device that lets devices in: it checks a join against the open
// invitation or the door's tickets, asks the owner within the invitation's answer window, and for
// a confirmed device answers its token, records it, tells the members by gossip, starts its
// placement into the invitation's group and writes it into the cluster log.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/v1/membership.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/joining/parts.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/status/events.hpp"

namespace tavrin::service::joining {

inline constexpr std::uint64_t kCloseNoInvitation = 404;
inline constexpr std::string_view kNoInvitationReason = "no open invitation";

// What a join changes beyond the invitations.
struct JoinAcceptance {
  JoiningParts joining;
  boost::asio::any_io_executor executor;
  // The owner's questions go out as events.
  std::shared_ptr<status::EventChannel> events;
  // Lets the new member in here, before the others are told.
  std::function<void(const v1::Member&)> let_in;
  // Tells the members by gossip; none while the topic is not subscribed.
  std::function<network::Task<void>(const v1::GossipPayload&)> tell;
  // Starts the placement of a device into a code's group.
  std::function<void(std::string group, const NodeId& device)> place_in_group;
  // The cluster log that takes the new member into Raft (none without the log), and where the
  // writing runs while the service does.
  std::shared_ptr<log::ClusterLog> cluster_log;
  std::function<void(network::Task<void>)> spawn;
};

// One joining device's connection; failures end the run silently (the joining device sees its
// stream end without an answer). Without an open invitation or the cluster key the connection is
// closed with 404 "no open invitation".
network::Task<Result<void>> serve_join(JoinAcceptance parts, network::Connection connection);

}  // namespace tavrin::service::joining
