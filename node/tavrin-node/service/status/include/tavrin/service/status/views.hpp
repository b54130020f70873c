#pragma once
// What the members tell about themselves, as this device holds it: the latest telemetry and
// description of each member and the measured links to them, each behind its own named lock;
// and the wake-up that makes the telemetry publisher announce this device again.
#include <chrono>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/service/status/named.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::status {

// A link sample with the moment it was measured (monotonic clock).
struct MeasuredLink {
  v1::LinkSample sample;
  std::chrono::steady_clock::time_point measured{};
};

// The members' descriptions as they announced themselves, by member.
using DeviceTable = Named<std::map<NodeId, v1::DeviceInfo>>;

struct StatusPart {
  Named<std::map<NodeId, v1::Telemetry>> telemetry{"telemetry"};
  DeviceTable devices{"devices"};
  Named<std::map<NodeId, MeasuredLink>> links{"links"};
};

// A wake-up signal without payload. A raise while nobody waits is kept (at most one) and ends the
// next wait at once; several raises before the waiter runs wake it once.
class Announce {
 public:
  explicit Announce(boost::asio::any_io_executor executor);
  // Thread-safe.
  void raise();
  // Ends at the next raise (or at once for a kept one), or when the wait is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::service::status
