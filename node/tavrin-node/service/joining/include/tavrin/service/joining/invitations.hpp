#pragma once
// The service's invitations: the open ticket or code, its device group, the door's tickets and the
// joining devices' questions waiting for the owner's answer.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/joining/door.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::joining {

// A joining device's question waiting for the owner's yes or no.
class JoinAnswer {
 public:
  explicit JoinAnswer(boost::asio::any_io_executor executor);
  // Gives the answer; false when the asker gave up or was answered before.
  bool answer(bool yes);
  // Waits at most `limit`; none when no answer came.
  boost::asio::awaitable<std::optional<bool>> wait(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Invitations and join questions.
struct JoiningPart {
  status::Named<std::shared_ptr<membership::Invitation>> invitation{"invitation"};
  status::Named<std::string> invitation_group{"invitation group"};
  status::Named<std::map<NodeId, std::shared_ptr<JoinAnswer>>> answers{"answers"};
  // The tickets handed to devices that knocked at the door, one invitation each.
  std::shared_ptr<tavrin::joining::DoorTickets> door_tickets =
      std::make_shared<tavrin::joining::DoorTickets>();
};

// Hands the owner's answer to the question of `joiner` that waits; false when none waited or it
// was answered before.
bool join_answers(JoiningPart& joining, const NodeId& joiner, bool yes);

}  // namespace tavrin::service::joining
