// Fetching the model's windows that this device lacks from the members that hold it.
#include "tavrin/service/fetch/fetch_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/device/fetch_order.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/refusal.hpp"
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

// Whether the task was told to stop (its race was decided by the other side).
boost::asio::awaitable<bool> told_to_stop() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Ends true once every one of `addresses` refuses, that is once the process that held their
// port is gone; false when told to stop first. Asked again every kGoneCheckEvery; no addresses,
// nothing to ask: it waits to be told to stop.
network::Task<bool> until_gone(std::vector<network::SocketAddr> addresses) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (co_await told_to_stop()) co_return false;
    if (!addresses.empty() && co_await network::all_ports_refuse(executor, addresses))
      co_return true;
    if (co_await told_to_stop()) co_return false;
    co_await network::sleep_for(kGoneCheckEvery);
  }
}

// Closes the connection once its member's port refuses, so that the fetch on it ends at once
// (keeping what it stored) instead of waiting out its stall; then waits to be told to stop.
network::Task<void> close_when_gone(network::Connection connection, std::shared_ptr<bool> gone) {
  std::vector<network::SocketAddr> addresses;
  if (!connection.via_relay()) addresses.push_back(connection.remote_addr());
  if (co_await until_gone(std::move(addresses))) {
    *gone = true;
    connection.close(0, "gone");
  }
  while (!co_await told_to_stop()) co_await network::sleep_for(std::chrono::hours(1));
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
  // A data file deleted from under the store is this device's loss, said as such: what the store
  // held of it is fetched again.
  const auto notice_lost = [&]() -> Result<void> {
    auto lost = models->store->recover_lost_data(hash);
    if (!lost) return std::unexpected(lost.error());
    if (*lost) parts.output.to_errors(fmt::format("tavrin: {}\n", **lost));
    return {};
  };
  if (auto noticed = notice_lost(); !noticed) co_return std::unexpected(noticed.error());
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
    using namespace boost::asio::experimental::awaitable_operators;
    // A member whose process is gone leaves its port refusing: it is passed over at once rather
    // than dialled until the handshake gives up.
    const network::NodeAddr address = source_address(parts, from);
    auto connecting = endpoint->connect(address, std::string(kAlpnBlobs));
    auto watching = until_gone(address.direct);
    auto dialled = co_await (std::move(connecting) || std::move(watching));
    if (dialled.index() == 1) co_return fail(ErrorKind::Unavailable, std::string(kHolderGone));
    auto connection = std::move(std::get<0>(dialled));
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
    auto gone = std::make_shared<bool>(false);
    auto watch = close_when_gone(*connection, gone);
    auto raced = co_await (std::move(fetch) || std::move(watch));
    fetching.set(std::nullopt);
    Result<store::WindowedModel> got = fail(std::string(kFetchStopped));
    if (raced.index() == 0) got = std::move(std::get<0>(raced));
    // What it sent before it went stays in the store, and the fetch says why it ended.
    if (!got && *gone) got = fail(ErrorKind::Unavailable, std::string(kHolderGone));
    connection->close(0, "done");
    co_return got;
  };

  // Members found gone during this fetch: not dialled again, whatever the plan or an older
  // telemetry still says of them.
  std::set<NodeId> gone;
  for (const auto& window : windows) {
    std::optional<store::WindowedModel> fetched;
    // `pause` counts the rounds that ended in a pause of `retry`; a round whose every holder was
    // found gone ends in a short look for the others instead, which the telemetry of a second
    // holder may not have named yet.
    for (std::size_t round = 0, pause = 0; !fetched; ++round) {
      if (round > 0)
        if (auto noticed = notice_lost(); !noticed) co_return std::unexpected(noticed.error());
      std::uint64_t missing = 0;
      if (known) {
        auto count = store::window_missing_bytes(*models, *known, window);
        if (!count) co_return std::unexpected(count.error());
        if (*count == 0) break;
        missing = *count;
      }
      // The holders are read afresh each round: one that left is no longer among them.
      Error last{std::string(kNoHolder)};
      bool only_gone = false;
      for (const auto& from : fetch_sources(parts, plan, model_hash)) {
        if (gone.contains(from)) continue;
        auto trying = fetch_from(from, window, missing);
        auto got = co_await std::move(trying);
        if (got) {
          fetched = std::move(*got);
          break;
        }
        parts.output.to_errors(fmt::format("tavrin: the layers {} did not come from {}: {}\n",
                                           window.text(), from.short_text(), got.error().message));
        const bool went = got.error().message == kHolderGone;
        if (went) gone.insert(from);
        only_gone = (last.message == kNoHolder || only_gone) && went;
        last = got.error();
      }
      if (fetched) break;
      if (only_gone) {
        co_await network::sleep_for(kGoneCheckEvery);
        continue;
      }
      // The holders all failed this round: a pause, then the next, while a newer plan does not
      // replace this one. Once the pauses are spent the last failure is the application's, marked
      // as one that trying later may mend.
      const auto stands = [&] {
        auto current = parts.board.current();
        return current && current->version == plan.version;
      };
      if (pause >= retry.pauses.size() || !stands())
        co_return std::unexpected(Error(ErrorKind::Unavailable, last.message));
      auto changes = parts.board.changes();
      using namespace boost::asio::experimental::awaitable_operators;
      const std::uint64_t seen = changes.version();
      auto waited =
          co_await (network::sleep_for(retry.pauses[pause++]) || changes.changed_since(seen));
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
