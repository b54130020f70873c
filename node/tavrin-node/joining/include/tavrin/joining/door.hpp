#pragma once
// Doors: a node holding the cluster key opens its door for some minutes and announces it on the
// local-network discovery; a nearby device that belongs to no cluster knocks over the door
// protocol and receives the text of a fresh ticket, with which it joins like any other device.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/network/discovery.hpp"
#include "tavrin/network/router.hpp"

namespace tavrin::joining {

inline constexpr std::size_t kMaxDoorAnnouncementBytes = 200;
inline constexpr std::size_t kMaxKnockAnswerBytes = 4096;
inline constexpr std::int64_t kMaxDoorMinutes = 480;
// Open door tickets that one knocking node may hold at once; since a node id costs nothing to
// make, the door also holds few open tickets in all and hands out few a minute.
inline constexpr std::size_t kMaxDoorTicketsPerKnocker = 3;
inline constexpr std::size_t kMaxOpenDoorTickets = 16;
inline constexpr std::size_t kMaxDoorTicketsPerMinute = 10;
// How long a knocker has to open its stream after connecting.
inline constexpr std::chrono::seconds kKnockStreamLimit{5};

// "door:" and the trimmed name, cut back by whole characters to at most 200 bytes.
std::string door_announcement(std::string_view name);

struct HeardDoor {
  std::string name;
  NodeId node;
  std::vector<network::SocketAddr> addresses;
};
// A discovery record is a door when its user data is longer than 4 bytes and starts with "door:".
std::optional<HeardDoor> heard_door(const network::DiscoveredNode& record);

// Sets or removes this node's announcement (the discovery's user data).
using Announce = std::function<void(std::optional<std::string>)>;

// The door's time: Unix milliseconds until which the door is open, 0 when closed.
class DoorState {
 public:
  // The stored time while `now` is below it, else 0.
  std::int64_t door_open_until(std::int64_t now) const;
  // Opening and closing as an administrator asks: 0 minutes closes, m minutes open for min(m, 480).
  Result<void> open(std::int64_t minutes, bool admin, bool holds_cluster_key,
                    std::string_view cluster_name, const Announce& announce, std::int64_t now);
  // The state follower's turn: a door whose time has come is closed and its announcement removed.
  void follow(const Announce& announce, std::int64_t now);

 private:
  std::atomic<std::int64_t> until_{0};
};

// What the door's answer needs of the node: its door time, whether it holds the cluster key, and
// tickets for one device that its join handler then accepts.
class DoorService {
 public:
  virtual ~DoorService() = default;
  virtual std::int64_t door_open_until() const = 0;
  virtual bool holds_cluster_key() const = 0;
  virtual Result<membership::Ticket> create_ticket(std::chrono::milliseconds lifetime,
                                                   const NodeId& knocker) = 0;
};

// The invitations of the tickets a door handed out, bounded per knocking node.
class DoorTickets {
 public:
  // Makes the ticket and its one-device invitation; refused while the knocker holds
  // kMaxDoorTicketsPerKnocker open ones, while kMaxOpenDoorTickets are open in all, or when
  // kMaxDoorTicketsPerMinute were handed out in the last minute.
  Result<std::shared_ptr<membership::Invitation>> issue(
      const NodeId& knocker, const ClusterId& cluster, const NodeId& inviter,
      std::vector<network::SocketAddr> direct, std::vector<std::string> relays,
      std::chrono::milliseconds lifetime, std::int64_t now);
  // The open invitation whose secret the proof shows for this joiner, if any.
  std::shared_ptr<membership::Invitation> find(const NodeId& joiner,
                                               std::span<const std::uint8_t> proof,
                                               std::int64_t now);
  std::size_t open_count(const NodeId& knocker, std::int64_t now);
  // Whether any knocker holds an open ticket.
  bool any_open(std::int64_t now);

 private:
  void prune(std::int64_t now);
  std::mutex mutex_;
  std::multimap<NodeId, std::shared_ptr<membership::Invitation>> by_knocker_;
  std::deque<std::int64_t> issued_ms_;  // when tickets were handed out, within the last minute
};

// The ticket lifetime for a door open until `until`: the time left, held between 2 and 10 minutes.
std::chrono::milliseconds door_ticket_lifetime(std::int64_t until, std::int64_t now);

// The door's answer to one knock: the ticket is made only once the knocker's stream arrived
// (within kKnockStreamLimit); `service` null: the node is still starting, the connection is
// dropped.
Task<Result<void>> answer_knock(network::Connection connection, DoorService* service);

// The door protocol's handler, with a slot for the service that start-up fills.
class DoorHandler : public network::ProtocolHandler {
 public:
  void fill(std::shared_ptr<DoorService> service);
  Task<Result<void>> accept(network::Connection connection) override;
  // "DoorHandler(OnceCell(<uninit>))" until start-up fills the slot.
  std::string debug() const override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<DoorService> service_;
};

// Knocks at a door and reads its ticket.
[[nodiscard]] Task<Result<membership::Ticket>> knock(
    network::Endpoint& endpoint, const NodeId& door,
    const std::vector<network::SocketAddr>& addresses);

struct KnockSettings {
  network::NodeKey key;
  network::SocketAddr listen;
  std::vector<network::Relay> relays;
};

struct KnockFailure {
  std::string message;
  int kind = 0;  // 0 other, 1 no longer heard, 2 the knock failed, 6 no answer in time
};

// The set-up's knock: its own short-lived endpoint, 15 s for the knock; gives the ticket's text.
[[nodiscard]] Task<std::expected<std::string, KnockFailure>> knock_at_door(
    NodeId door, std::optional<std::vector<network::SocketAddr>> addresses, KnockSettings settings);

}  // namespace tavrin::joining
