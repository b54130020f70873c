#pragma once
// What the service says about the cluster, broadcast to whoever subscribed (the serve command's
// watch loop, the control API's watch streams). Each receiver keeps up to 1,024 events; one that
// falls behind loses the oldest.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/membership.hpp"
#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/types/node_id.hpp"

namespace tavrin::service::status {

inline constexpr std::size_t kEventRoom = 1024;

// The kinds in the order of their numbers (0 Telemetry ... 8 JoinQuestion).
namespace event {
struct Telemetry {
  NodeId id;
  v1::Telemetry telemetry;
};
struct Device {
  NodeId id;
  v1::DeviceInfo device;
};
struct Joined {
  NodeId id;
};
struct Left {
  NodeId id;
};
struct Neighbour {
  NodeId id;
  bool up = false;
};  // a gossip neighbour came up or went down
struct Removed {
  NodeId id;
};
struct ClusterChanged {};
struct Plan {
  v1::PlacementPlan plan;
};
struct JoinQuestion {
  std::string name;
  std::uint32_t platform = 0;
  NodeId id;
  std::string symbols;
  v1::JoinAttempt attempt;  // the joining device's description and symbols, as its join gave them
};
}  // namespace event

using ServiceEvent =
    std::variant<event::Telemetry, event::Device, event::Joined, event::Left, event::Neighbour,
                 event::Removed, event::ClusterChanged, event::Plan, event::JoinQuestion>;

class EventReceiver;

class EventChannel {
 public:
  EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // A new receiver, waking on `executor`; it sees the events sent from now on.
  std::shared_ptr<EventReceiver> subscribe(boost::asio::any_io_executor executor);
  // Hands the event to every live receiver; none is no error.
  void send(const ServiceEvent& e);
  // The service stops: every receiver ends once it has taken what it holds, and later receivers
  // end at once.
  void close();
  std::size_t receiver_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<EventReceiver>> receivers_;
  bool closed_ = false;
};

class EventReceiver : public std::enable_shared_from_this<EventReceiver> {
 public:
  explicit EventReceiver(boost::asio::any_io_executor executor) : wake_(executor) {}
  // The next event; waits for one. Nothing once the receiver was closed and holds no more.
  boost::asio::awaitable<std::optional<ServiceEvent>> next();
  // How many events were lost to a full queue since the last call.
  std::size_t take_lost();
  void close();

 private:
  friend class EventChannel;
  void push(const ServiceEvent& e);
  void wake_later();
  std::mutex mutex_;
  std::deque<ServiceEvent> queue_;
  std::size_t lost_ = 0;
  bool closed_ = false;
  boost::asio::steady_timer wake_;
};

}  // namespace tavrin::service::status
