// Fetching the model's windows that this device lacks from the members that hold it.
#include "tavrin/service/fetch/fetch_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/device/fetch_order.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/fetch/blob_fetch.hpp"
#include "tavrin/service/runs/part.hpp"

namespace tavrin::service::fetch {

namespace {

bool holds_whole(const v1::Telemetry& t, const Bytes& hash) {
  return std::any_of(t.held.begin(), t.held.end(), [&](const v1::HeldModel& h) {
    return h.hash == hash && h.layer_count != 0 && h.layers >= h.layer_count;
  });
}

// Its telemetry names the model with some of its layers missing. A device whose list of held
// models is not counted yet names nothing, which says nothing against it.
bool holds_part(const v1::Telemetry& t, const Bytes& hash) {
  return std::any_of(t.held.begin(), t.held.end(), [&](const v1::HeldModel& h) {
    return h.hash == hash && (h.layer_count == 0 || h.layers < h.layer_count);
  });
}

// The member's address: its device's direct addresses that read as socket addresses; the
// endpoint's address book and discovery fill in the rest.
network::NodeAddr source_address(const FetchParts& parts, const NodeId& id) {
  network::NodeAddr addr{id, {}, {}};
  parts.members->devices.with([&](const auto& devices) {
    if (auto it = devices.find(id); it != devices.end())
      for (const auto& text : it->second.direct_addresses)
        if (auto a = network::parse_socket_addr(text)) addr.direct.push_back(*a);
  });
  if (addr.direct.empty() && parts.peers.addresses())
    if (auto known = parts.peers.addresses()->find(id)) return *known;
  return addr;
}

}  // namespace

std::vector<NodeId> fetch_sources(const FetchParts& parts, const v1::PlacementPlan& plan,
                                  const Bytes& model_hash) {
  const NodeId& self = parts.self;
  const std::int64_t now = now_unix_ms();
  std::optional<NodeId> source;
  if (plan.source) source = runs::plan_node_id(*plan.source);
  bool source_lacks = false;  // its fresh telemetry shows a part only: asking it would be refused
  std::vector<NodeId> out = parts.members->telemetry.with([&](const auto& telemetry) {
    std::vector<NodeId> found;
    for (const auto& [id, t] : telemetry) {
      if (id == self || now - t.unix_ms > kFreshTelemetryMs) continue;
      if (holds_whole(t, model_hash))
        found.push_back(id);
      else if (source && id == *source && holds_part(t, model_hash))
        source_lacks = true;
    }
    return found;
  });
  if (source && *source != self && !source_lacks &&
      std::find(out.begin(), out.end(), *source) == out.end())
    out.push_back(*source);
  parts.members->links.with([&](const auto& links) { device::sort_fetch_sources(out, links); });
  return out;
}

boost::asio::awaitable<Result<store::WindowedModel>> fetch_model_from_member(
    FetchParts parts, Bytes model_hash, std::vector<LayerWindow> windows, v1::PlacementPlan plan,
    FetchRetry retry) {
  auto models = parts.models;
  if (!models) co_return fail("this device has no model store");
  if (model_hash.size() != 32) co_return fail("a model hash");
  store::Hash hash;
  std::memcpy(hash.bytes.data(), model_hash.data(), 32);
  std::optional<store::WindowedModel> known;
  if (auto found = store::read_model_header(*models, hash.hex())) known = std::move(*found);
  auto& fetching = *parts.fetching;
  const std::string model_name =
      plan.model && !plan.model->name.empty() ? plan.model->name : std::string("the model");

  // One try from one member: what it sent stays in the store for the next.
  auto fetch_from =
      [&](const NodeId& from, const LayerWindow& window,
          std::uint64_t missing) -> boost::asio::awaitable<Result<store::WindowedModel>> {
    // Asked only when something must be fetched: a store that holds the windows needs no peer.
    const auto& endpoint = parts.peers.endpoint();
    if (!endpoint) co_return fail("this device has no peer endpoint");
    auto connecting = endpoint->connect(source_address(parts, from), std::string(kAlpnBlobs));
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(connection.error());
    parts.output.to_errors(
        fmt::format("tavrin: fetching layers {} from {}\n", window.text(), from.short_text()));
    runs::ModelFetch record;
    record.model = model_name;
    record.total_bytes = missing;
    auto progress = [&fetching, record](std::uint64_t received) {
      runs::ModelFetch now = record;
      now.received_bytes = received;
      fetching.set(std::move(now));
    };
    auto fetch = fetch_window(*connection, *models, hash, window, std::nullopt, progress);
    auto got = co_await std::move(fetch);
    fetching.set(std::nullopt);
    connection->close(0, "done");
    co_return got;
  };

  for (const auto& window : windows) {
    std::optional<store::WindowedModel> fetched;
    for (std::size_t round = 0; !fetched; ++round) {
      std::uint64_t missing = 0;
      if (known) {
        auto count = store::window_missing_bytes(*models, *known, window);
        if (!count) co_return std::unexpected(count.error());
        if (*count == 0) break;
        missing = *count;
      }
      // The holders are read afresh each round: one that left is no longer among them.
      Error last{std::string(kNoHolder)};
      for (const auto& from : fetch_sources(parts, plan, model_hash)) {
        auto trying = fetch_from(from, window, missing);
        auto got = co_await std::move(trying);
        if (got) {
          fetched = std::move(*got);
          break;
        }
        parts.output.to_errors(fmt::format("tavrin: the layers {} did not come from {}: {}\n",
                                           window.text(), from.short_text(), got.error().message));
        last = got.error();
      }
      if (fetched) break;
      // The holders all failed this round: a pause, then the next, while a newer plan does not
      // replace this one. Once the pauses are spent the last failure is the application's, marked
      // as one that trying later may mend.
      const auto stands = [&] {
        auto current = parts.board.current();
        return current && current->version == plan.version;
      };
      if (round >= retry.pauses.size() || !stands())
        co_return std::unexpected(Error(ErrorKind::Unavailable, last.message));
      auto changes = parts.board.changes();
      using namespace boost::asio::experimental::awaitable_operators;
      const std::uint64_t seen = changes.version();
      auto waited =
          co_await (network::sleep_for(retry.pauses[round]) || changes.changed_since(seen));
      const bool service_gone = waited.index() == 1 && !std::get<1>(waited);
      if (service_gone || !stands())
        co_return std::unexpected(Error(ErrorKind::Unavailable, last.message));
    }
    if (fetched) known = std::move(*fetched);
  }
  if (!known) co_return fail(std::string(kModelNotHere));
  co_return std::move(*known);
}

}  // namespace tavrin::service::fetch
