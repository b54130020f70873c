// Fetching the model's windows that this device lacks from the members that hold it.
#include "tavrin/service/node/fetch_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "tavrin/common/time.hpp"
#include "tavrin/device/fetch_order.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/node/blob_fetch.hpp"
#include "tavrin/service/node/protocols.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/plans/part.hpp"

namespace tavrin::service::node {

namespace {

// The test for a zero layer_count is needed because layers >= 0 would otherwise pass an entry that
// reports no layers. With a layer_count of 32, an entry with 31 layers is turned down and one with
// 32 passes.
bool holds_whole(const v1::Telemetry& t, const Bytes& hash) {
  return std::any_of(t.held.begin(), t.held.end(), [&](const v1::HeldModel& h) {
    return h.hash == hash && h.layer_count != 0 && h.layers >= h.layer_count;
  });
}

// The member's address: its device's direct addresses that read as socket addresses; the
// endpoint's address book and discovery fill in the rest.
network::NodeAddr source_address(const NodeService& service, const NodeId& id) {
  network::NodeAddr addr{id, {}, {}};
  service.status.devices.with([&](const auto& devices) {
    if (auto it = devices.find(id); it != devices.end())
      for (const auto& text : it->second.direct_addresses)
        if (auto a = network::parse_socket_addr(text)) addr.direct.push_back(*a);
  });
  // The lookup is asked only when no direct address could be parsed, and its answer replaces the
  // address whole. If it knows nothing either, the address goes out with the id alone.
  if (addr.direct.empty() && service.peers.lookup)
    if (auto known = service.peers.lookup->find(id)) return *known;
  return addr;
}

}  // namespace

// Candidates are other devices whose telemetry is at most kFreshTelemetryMs old and reports the
// whole model. The plan's source joins them even without such telemetry, but not twice and not
// when it is this device. The list may be empty.
std::vector<NodeId> fetch_sources(const NodeService& service, const v1::PlacementPlan& plan, const Bytes& model_hash) {
  const NodeId self = service.id();
  const std::int64_t now = now_unix_ms();
  std::vector<NodeId> out = service.status.telemetry.with([&](const auto& telemetry) {
    std::vector<NodeId> found;
    for (const auto& [id, t] : telemetry)
      if (id != self && now - t.unix_ms <= kFreshTelemetryMs && holds_whole(t, model_hash)) found.push_back(id);
    return found;
  });
  if (plan.source)
    if (auto source = plans::plan_node_id(*plan.source); source && *source != self &&
                                                         std::find(out.begin(), out.end(), *source) == out.end())
      out.push_back(*source);
  // Sorting comes last so that the plan's source is ranked along with the rest; the fetch below
  // uses the front entry only.
  service.status.links.with([&](const auto& links) { device::sort_fetch_sources(out, links); });
  return out;
}

boost::asio::awaitable<Result<store::WindowedModel>> fetch_model_from_member(std::shared_ptr<NodeService> service,
                                                                             Bytes model_hash,
                                                                             std::vector<LayerWindow> windows,
                                                                             v1::PlacementPlan plan) {
  auto models = service->stores.models;
  if (!models) co_return fail("this device has no model store");
  // The memcpy below reads exactly 32 bytes, so any other length has to be turned away first.
  if (model_hash.size() != 32) co_return fail("a model hash");
  store::Hash hash;
  std::memcpy(hash.bytes.data(), model_hash.data(), 32);
  std::optional<store::WindowedModel> known;
  // A header that cannot be read is no error here: known stays empty, and the first window is
  // fetched without a count of its missing bytes.
  if (auto found = store::read_model_header(*models, hash.hex())) known = std::move(*found);
  auto& fetching = service->plans.run.fetching;

  for (const auto& window : windows) {
    // Stays 0 while the header is unknown, so the progress record then shows a total of 0 bytes.
    std::uint64_t missing = 0;
    if (known) {
      auto count = store::window_missing_bytes(*models, *known, window);
      if (!count) co_return std::unexpected(count.error());
      if (*count == 0) continue;
      missing = *count;
    }
    // Worked out again for each window, so newer telemetry or links can send the next window to
    // another member. Within a window a failed connection or fetch ends the whole call; the second
    // source is not tried.
    const auto sources = fetch_sources(*service, plan, model_hash);
    if (sources.empty()) co_return fail(std::string(kNoHolder));
    const NodeId& from = sources.front();
    if (!service->peers.endpoint) co_return fail("this device has no peer endpoint");
    auto connecting = service->peers.endpoint->connect(source_address(*service, from), std::string(kAlpnBlobs));
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(connection.error());
    std::cerr << fmt::format("tavrin: fetching layers {} from {}\n", window.text(), from.short_text()) << std::flush;

    plans::ModelFetch record;
    record.model = plan.model && !plan.model->name.empty() ? plan.model->name : std::string("the model");
    record.total_bytes = missing;
    auto progress = [&fetching, record](std::uint64_t received) {
      plans::ModelFetch now = record;
      now.received_bytes = received;
      fetching.set(std::move(now));
    };
    auto fetch = fetch_window(*connection, *models, hash, window, std::nullopt, progress);
    auto got = co_await std::move(fetch);
    // Cleared before the result is looked at, so a failed fetch leaves no progress record behind.
    fetching.set(std::nullopt);
    connection->close(0, "done");
    if (!got) co_return std::unexpected(got.error());
    known = std::move(*got);
  }
  // Any window that gets through the loop leaves known set, so this is reached only with an empty
  // window list and no readable header.
  if (!known) co_return fail(std::string(kModelNotHere));
  co_return std::move(*known);
}

}  // namespace tavrin::service::node
