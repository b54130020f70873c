/*
 * Keeps a table from request number to the sender of that request's frame channel, guarded by one
 * mutex. Opening a route hands its receiver to the caller with a guard that removes the entry and
 * finishes the request's work accounting. Delivery looks the sender up by the frame's request
 * number and sends outside the lock.
 */
#include "tavrin/ring/routes.hpp"

namespace tavrin::ring {

RouteReceiver RoutesMap::open(asio::any_io_executor executor, std::uint64_t request) {
  auto channel = make_channel<RoutedFrame>(std::move(executor), kRouteCapacity);
  RouteSender earlier;  // let go of after the lock
  {
    std::lock_guard lock(mutex_);
    auto& slot = routes_[request];
    earlier = std::move(slot);
    slot = std::move(channel.sender);
  }
  return std::move(channel.receiver);
}

void RoutesMap::close(std::uint64_t request) {
  // Declared before the lock, so the sender is destroyed after the mutex is released.
  RouteSender gone;
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find(request); it != routes_.end()) {
    gone = std::move(it->second);
    routes_.erase(it);
  }
}

std::optional<RouteSender> RoutesMap::find(std::uint64_t request) const {
  std::lock_guard lock(mutex_);
  if (routes_.empty()) return std::nullopt;
  auto it = routes_.find(request);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

std::size_t RoutesMap::size() const {
  std::lock_guard lock(mutex_);
  return routes_.size();
}

RouteGuard::RouteGuard(RouteGuard&& other) noexcept
    : map_(std::move(other.map_)), work_(std::move(other.work_)), request_(other.request_) {}

RouteGuard& RouteGuard::operator=(RouteGuard&& other) noexcept {
  if (this != &other) {
    // The route held so far is closed before its map and request number are overwritten.
    release();
    map_ = std::move(other.map_);
    work_ = std::move(other.work_);
    request_ = other.request_;
  }
  return *this;
}

void RouteGuard::release() {
  // A null map marks a guard that was moved from or already released, so the work is finished only
  // once.
  if (!map_) return;
  map_->close(request_);
  map_.reset();
  if (work_) (void)work_->finish_request_work(request_);
  work_.reset();
}

OpenedRoute open_route(const std::shared_ptr<RoutesMap>& map,
                       const std::shared_ptr<WorkAccounting>& work, asio::any_io_executor executor,
                       std::uint64_t request) {
  OpenedRoute out;
  out.receiver = map->open(std::move(executor), request);
  out.guard = RouteGuard(map, work, request);
  return out;
}

Task<bool> deliver_to_route(const RoutesMap& map, RoutedFrame frame) {
  auto sender = map.find(frame.header.request_id);
  // False also covers a frame that arrives after its route was closed.
  if (!sender) co_return false;
  co_return co_await sender->send(std::move(frame));
}

}  // namespace tavrin::ring
