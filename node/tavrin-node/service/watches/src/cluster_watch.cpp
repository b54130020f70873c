// The cluster watch stream: the service's events as the control API's responses.
#include "tavrin/service/watches/cluster_watch.hpp"

#include <type_traits>
#include <utility>

namespace tavrin::service::watches {
namespace event = status::event;

namespace {

v1::NodeId node_id_message(const NodeId& id) {
  v1::NodeId out;
  out.ed25519_public_key.assign(id.bytes.begin(), id.bytes.end());
  return out;
}

// Falls back to a description that carries just the id, so a join is still told when the table
// holds no entry for the device.
v1::DeviceInfo device_of(const status::DeviceTable& devices, const NodeId& id) {
  auto held = devices.with([&](const auto& table) -> std::optional<v1::DeviceInfo> {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
  if (held) return std::move(*held);
  v1::DeviceInfo bare;
  bare.id = node_id_message(id);
  return bare;
}

}  // namespace

// Each branch fills one response. An event type without a branch would leave `told` true and yield
// an empty response, so a new event needs either a branch that sets a field or one that clears
// `told`.
std::optional<v1::WatchClusterResponse> watch_response(const ClusterWatchParts& parts,
                                                       const status::ServiceEvent& event) {
  v1::WatchClusterResponse out;
  bool told = true;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Telemetry>) {
          out.set_telemetry(e.telemetry);
        } else if constexpr (std::is_same_v<E, event::Device>) {
          // Joined events also become `device_joined`, so that response alone does not tell a
          // client that the device is new.
          out.set_device_joined(e.device);
        } else if constexpr (std::is_same_v<E, event::Joined>) {
          out.set_device_joined(device_of(*parts.devices, e.id));
        } else if constexpr (std::is_same_v<E, event::Left>) {
          out.set_device_left(node_id_message(e.id));
        } else if constexpr (std::is_same_v<E, event::Neighbour>) {
          told = false;
        } else if constexpr (std::is_same_v<E, event::Removed>) {
          out.set_device_removed(node_id_message(e.id));
        } else if constexpr (std::is_same_v<E, event::ClusterChanged>) {
          // Taken when the event is converted, not when it was raised, so it may already include
          // later changes.
          out.set_snapshot(parts.snapshot());
        } else if constexpr (std::is_same_v<E, event::Plan>) {
          out.set_plan_changed(e.plan);
        } else if constexpr (std::is_same_v<E, event::JoinQuestion>) {
          v1::JoinAttempt& attempt = out.set_join_attempt(e.attempt);
          // Written through the reference into `out`, replacing whatever joiner the attempt
          // carried.
          attempt.joiner = node_id_message(e.id);
        }
      },
      event);
  if (!told) return std::nullopt;
  return out;
}

// `events_` is built from `parts_`, so the class must declare `parts_` first, whatever the order
// written here.
ClusterWatch::ClusterWatch(ClusterWatchParts parts, boost::asio::any_io_executor reader)
    : parts_(std::move(parts)), events_(parts_->events->subscribe(std::move(reader))) {}

// Waits through events that clients are not told of: a Neighbour followed by a Left gives one
// result, `device_left`. An empty result therefore means that the events ended.
boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> ClusterWatch::next() {
  for (;;) {
    auto e = co_await events_->next();
    if (!e) co_return std::nullopt;
    (void)events_->take_lost();  // the missed events are not replaced
    if (!parts_) continue;
    if (auto response = watch_response(*parts_, *e)) co_return response;
  }
}

ClusterWatch watch_cluster(ClusterWatchParts parts, boost::asio::any_io_executor reader) {
  return ClusterWatch(std::move(parts), std::move(reader));
}

}  // namespace tavrin::service::watches
