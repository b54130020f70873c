#pragma once
// The head's request routes: which waiting request a frame that came back around the ring
// belongs to. One map per head, from request id to the sending end of that request's queue.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tavrin/common/channel.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/task.hpp"
#include "tavrin/ring/work.hpp"

namespace tavrin::ring {

inline constexpr std::size_t kRouteCapacity = 256;

using RouteSender = Sender<RoutedFrame>;
using RouteReceiver = Receiver<RoutedFrame>;

class RoutesMap {
 public:
  // Registers a new route under the id, replacing (and so letting go of) an earlier one; gives
  // the route's receiving end.
  RouteReceiver open(asio::any_io_executor executor, std::uint64_t request);
  // Removes whatever route is registered under the id.
  void close(std::uint64_t request);
  // A further sending end of the id's route, or none.
  std::optional<RouteSender> find(std::uint64_t request) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // "routes"
  std::unordered_map<std::uint64_t, RouteSender> routes_;
};

// Held by a head request for as long as it runs; releasing it closes the route, then the
// request's work record (after the routes lock is let go).
class RouteGuard {
 public:
  RouteGuard() = default;
  RouteGuard(std::shared_ptr<RoutesMap> map, std::shared_ptr<WorkAccounting> work,
             std::uint64_t request)
      : map_(std::move(map)), work_(std::move(work)), request_(request) {}
  RouteGuard(RouteGuard&& other) noexcept;
  RouteGuard& operator=(RouteGuard&& other) noexcept;
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;
  ~RouteGuard() { release(); }
  void release();

 private:
  std::shared_ptr<RoutesMap> map_;
  std::shared_ptr<WorkAccounting> work_;
  std::uint64_t request_ = 0;
};

struct OpenedRoute {
  RouteReceiver receiver;
  RouteGuard guard;
};
OpenedRoute open_route(const std::shared_ptr<RoutesMap>& map,
                       const std::shared_ptr<WorkAccounting>& work, asio::any_io_executor executor,
                       std::uint64_t request);

// The router's side: hands the frame to its request's route, waiting while the route is full;
// a frame without a route, or for a request that stopped listening, is dropped. True when the
// frame was delivered.
Task<bool> deliver_to_route(const RoutesMap& map, RoutedFrame frame);

}  // namespace tavrin::ring
