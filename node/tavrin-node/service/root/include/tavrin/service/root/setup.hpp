#pragma once
// The set-up service: what `serve` runs on a device that belongs to no cluster yet. Its joining
// port creates a cluster, joins one with a ticket or a public pool, lists the doors heard on the
// local network and knocks at one; whatever makes the device a member sets the joined signal, on
// which `serve` goes on as a member. Its other ports answer for a device of no cluster.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/joining/door.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/network/discovery.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

inline constexpr std::string_view kNoClusterYetShort = "this device belongs to no cluster yet";
inline constexpr std::string_view kHomeCluster = "Home cluster";

// True once a creation or a join made this device a member; never set back.
class JoinedSignal {
 public:
  // Sets it; gives the value before.
  bool set();
  bool is_set() const { return set_.load(); }
  // Returns once it is set (at once when it is), or when the wait is cancelled.
  boost::asio::awaitable<void> wait() const;

 private:
  std::atomic<bool> set_{false};
};

// A failure of set-up as the panel gets it: a Precondition (the device belongs to a cluster
// already) is a failed precondition, anything else an invalid argument.
Refusal setup_error(Error failure);

// What the set-up service works with besides the data folder and the device.
struct SetupOptions {
  // Where a knock's short-lived endpoint binds.
  network::SocketAddr knock_from{boost::asio::ip::address_v4::any(), 0};
  std::vector<network::Relay> relays;
  bool local_discovery = true;
  // How long a join with a door's ticket waits for the person to confirm the symbols.
  std::chrono::milliseconds confirm_limit{std::chrono::minutes(10)};
  // Where the set-up's lines for the person go.
  core::Output output{};
};

struct SetupState {
  SetupState(network::NodeKey node_key, boost::asio::any_io_executor ex)
      : key(std::move(node_key)), id(key.id()), executor(ex), tasks(std::move(ex)) {}
  std::filesystem::path data;
  v1::DeviceInfo device;
  network::NodeKey key;
  NodeId id;
  boost::asio::any_io_executor executor;
  // The door listener and the joins asked for: ended when the set-up service stops.
  TaskGroup tasks;
  SetupOptions options;
  JoinedSignal joined;
  // The doors heard: the door's node id, its name and direct addresses.
  Named<std::map<NodeId, tavrin::joining::HeardDoor>> doors{"doors"};
  // Local discovery, started by the first listing of doors.
  std::once_flag discovery_once;
  Named<std::shared_ptr<network::LocalDiscovery>> discovery{"discovery"};
  // The tickets that knocks brought (by the inviting node and the secret), and the joins with one
  // of them that wait for the person's word on the symbols, by the inviting node.
  Named<std::vector<std::pair<NodeId, std::array<std::uint8_t, 16>>>> door_tickets{"door tickets"};
  Named<std::map<NodeId, std::shared_ptr<JoinAnswer>>> door_answers{"door answers"};
  // The watchers of the cluster: nothing is sent in set-up; it is closed when the device joined.
  status::EventChannel watchers;

  // Sets the joined signal and stops local discovery (which ends the door listener).
  bool set_joined();
};

// Reads or makes "node.key" of the data folder and builds the state: no doors, not joined.
Result<std::shared_ptr<SetupState>> new_setup_state(boost::asio::any_io_executor executor,
                                                    const std::filesystem::path& data,
                                                    v1::DeviceInfo device,
                                                    SetupOptions options = {});

// The door listener over a source of discovery events; ends when the source fails or ends, or
// once the device joined. A record that carries a door sets its entry; one without, or one lost,
// removes it.
using DiscoveryEvents = std::function<network::Task<Result<network::DiscoveryEvent>>()>;
network::Task<void> listen_for_doors(std::shared_ptr<SetupState> state, DiscoveryEvents next);

// The set-up service's joining port.
class SetupJoining : public api::JoiningPort {
 public:
  explicit SetupJoining(std::shared_ptr<SetupState> state) : state_(std::move(state)) {}

  Answer<v1::CreateTicketResponse> create_ticket(v1::CreateTicketRequest) override;
  // The person's word on the symbols of a join with a door's ticket (see answer_door_symbols).
  Answer<v1::AnswerJoinResponse> answer_join(v1::AnswerJoinRequest request) override;
  boost::asio::awaitable<Answer<v1::ListDoorsResponse>> list_doors() override;
  boost::asio::awaitable<Answer<v1::KnockDoorResponse>> knock_door(
      v1::KnockDoorRequest request) override;
  boost::asio::awaitable<Answer<v1::CreateClusterResponse>> create_cluster(
      v1::CreateClusterRequest request) override;
  boost::asio::awaitable<Answer<v1::JoinPoolResponse>> join_pool(
      v1::JoinPoolRequest request) override;
  boost::asio::awaitable<JoinClusterStream> join_cluster(v1::JoinClusterRequest request) override;

  // The person's word on a join with a door's ticket: whether the inviting device (`joiner` names
  // it here) shows the same symbols. `waited` is false when no such join waited.
  Answer<v1::AnswerJoinResponse> answer_door_symbols(const v1::AnswerJoinRequest& request);

  const std::shared_ptr<SetupState>& state() const { return state_; }

 private:
  std::shared_ptr<SetupState> state_;
};

// The set-up service's cluster port: a cluster of this one device, whose watch ends when the
// device has joined; no keys, no metrics, and no member to remove.
class SetupCluster : public api::ClusterPort {
 public:
  explicit SetupCluster(std::shared_ptr<SetupState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<Answer<v1::GetClusterResponse>> get_cluster() override;
  // A stream that ends when the device has joined.
  boost::asio::awaitable<std::unique_ptr<api::WatchStream>> watch_cluster() override;
  boost::asio::awaitable<Answer<v1::RemoveMemberResponse>> remove_member(
      v1::RemoveMemberRequest) override;
  boost::asio::awaitable<std::string> metrics() override;
  bool is_api_key(std::string_view) const override { return false; }
  std::optional<api::ApiKeyRecord> check_api_key(std::string_view) const override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<SetupState> state_;
};

// The ports of the set-up service: the joining and cluster ports above, the catalogue of models,
// the serving documents of the data folder, no update files; the rest answer by their defaults.
// Its calls never block: the blocking work runs in place.
api::Ports setup_ports(std::shared_ptr<SetupJoining> joining);

}  // namespace tavrin::service::root
