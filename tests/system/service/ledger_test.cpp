// Work receipts across two members on loopback: the second member's receipt reaches the plan's
// maker by gossip, and the maker settles the request of both in one signed ledger batch.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "members.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/ledger/receipts.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using system_test::confirm_every_join;
using system_test::eventually;
using system_test::stop;
namespace cs = consensus::state;
using network::Task;

// Follows one request from finished work to a signed ledger batch across two members. The second
// device joins the first, both publish the same two-stage plan, and each records its own share of
// the work. The plan's source then has to gather both receipts, which is why telemetry must be
// seen in both directions before any work is finished. The outcome is read from the first member's
// raw log, and its receipts are verified again there.
v1::DeviceInfo computer(std::string name) {
  v1::DeviceInfo d;
  d.name = std::move(name);
  d.platform = v1::PLATFORM_LINUX;
  d.cpu_model = "cpu";
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 32;
  d.ledger_version = 2;
  return d;
}

Bytes bytes_of(const NodeId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

// The ledger entries of the signed batches in a member's log, by request: the nodes of the
// stage receipts in their order.
std::map<std::uint64_t, std::vector<Bytes>> settled_in_log(const NodeService& service) {
  std::map<std::uint64_t, std::vector<Bytes>> out;
  auto store = service.log.consensus->store->store;
  // Covers the whole log, from index 0 to the largest index.
  auto entries = store.read_log_entries(0, std::numeric_limits<std::uint64_t>::max());
  // A failed read gives an empty map, which the polling caller treats as not settled yet and tries
  // again.
  if (!entries) return out;
  for (const auto& e : *entries) {
    const auto* normal = std::get_if<consensus::raft::Normal>(&e.payload);
    if (!normal) continue;
    auto command = cs::parse_command(normal->command);
    if (!command) continue;
    const auto* batch = std::get_if<cs::command::Batch>(&command->v);
    // Only batches signed in this member's own name count; one made by another member is passed
    // over.
    if (!batch || batch->by != service.id().text()) continue;
    auto decoded = v1::LedgerBatch::decode(batch->body);
    if (!decoded) continue;
    for (const auto& entry : decoded->entries) {
      std::vector<Bytes> nodes;
      std::uint64_t request = 0;
      for (const auto& r : entry.receipts) {
        auto checked = ledger::verify_receipt(r);
        // A receipt that doesn't verify is left out of the list, so the exact comparison in the
        // test would notice it.
        if (!checked) continue;
        request = checked->request;
        nodes.push_back(checked->node->ed25519_public_key);
      }
      // The log is read in order, so a later entry for the same request replaces an earlier one.
      out[request] = nodes;
    }
  }
  return out;
}

TEST(LedgerSystem, AMembersReceiptReachesThePlansMakerAndSettlesWithItsOwn) {
  test_support::TempFolder first_dir, second_dir;
  auto id_of = [](const fs::path& dir) -> Result<NodeId> {
    auto key = network::load_or_create_node_key(dir / "node.key");
    if (!key) return std::unexpected(key.error());
    return key->id();
  };
  ASSERT_TRUE(device::create_home_cluster(first_dir.path, "Home", computer("first"), {}, id_of));
  // Division binds tighter than the stream operator, so whole seconds are written:
  // 1'700'000'000'123 ms becomes 1'700'000'000.
  std::ofstream(first_dir.path / "presence") << now_unix_ms() / 1000;
  boost::asio::thread_pool blocking(2);
  test_support::run_async(
      [&]() -> Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto start = [&](const fs::path& data, v1::DeviceInfo device) {
          // Uses the device before the next statement moves it away.
          test_support::keep_device_profile(data, device);
          return start_service(ServiceOptions{data, std::move(device), test_support::loopback(),
                                              false, milliseconds(1000)},
                               blocking.get_executor());
        };
        auto first = co_await start(first_dir.path, computer("first"));
        CO_ASSERT_TRUE(first.has_value());
        auto& a = *first->service;
        auto api = node_api_ports(first->service);
        TaskGroup owner(executor);
        // The join below needs the owner's yes, so the answering task is started first.
        owner.spawn(confirm_every_join(a.events.subscribe(executor), api.joining));
        CO_ASSERT_TRUE(co_await eventually(
            [&] { return a.log.consensus->agreed().members.contains(a.id().text()); }));

        v1::CreateTicketRequest ask;
        ask.ttl_seconds = 600;
        auto made = api.joining->create_ticket(ask);
        CO_ASSERT_TRUE(made.has_value());
        auto ticket = membership::decode_join_ticket(made->qr_payload);
        CO_ASSERT_TRUE(ticket.has_value());
        tavrin::joining::SymbolsReporter quiet;
        // Prepares the second folder; the service is started on it only once this has succeeded.
        auto joined = co_await tavrin::joining::join_with_ticket(
            second_dir.path, *ticket, computer("second"), std::move(quiet));
        CO_ASSERT_TRUE(joined.has_value());
        auto second = co_await start(second_dir.path, computer("second"));
        CO_ASSERT_TRUE(second.has_value());
        auto& b = *second->service;
        // Gossip flows both ways once each hears the other's telemetry.
        CO_ASSERT_TRUE(co_await eventually([&] {
          return a.status.telemetry.with([&](const auto& t) { return t.contains(b.id()); }) &&
                 b.status.telemetry.with([&](const auto& t) { return t.contains(a.id()); });
        }));

        // The first member made a plan of two stages; both follow it.
        v1::PlacementPlan plan;
        plan.version = 9;
        plan.model.emplace().layer_count = 8;
        // A fixed filler of 32 bytes; the test adds no model, and the work is recorded by hand.
        plan.model->blake3 = Bytes(32, 3);
        // Layer ranges are half open: 0 to 4 and 4 to 8 meet without overlap and cover all 8
        // layers.
        for (auto [node, begin, end] : {std::tuple{a.id(), 0u, 4u}, std::tuple{b.id(), 4u, 8u}}) {
          // The reference is used only within this turn of the loop, since the next emplace_back
          // may move the stages.
          auto& stage = plan.stages.emplace_back();
          stage.node.emplace().ed25519_public_key = bytes_of(node);
          stage.layer_begin = begin;
          stage.layer_end = end;
        }
        // Naming the first member as source makes it the one expected to write the batch.
        plan.source.emplace().ed25519_public_key = bytes_of(a.id());
        // Each member is handed the plan directly, so the test doesn't depend on the plan
        // travelling between them.
        CO_ASSERT_TRUE(a.plans.publish_plan(plan));
        CO_ASSERT_TRUE(b.plans.publish_plan(plan));

        // Each finishes its share of request 500: what one sent, the other received.
        const ring::WorkCounts share{.layer_tokens = 24, .tokens_received = 6, .tokens_sent = 6};
        // Work is added before the request is finished, on each member. The second member goes
        // first here, so the order of finishing differs from the order of stages.
        b.plans.run.work->add_work(500, share);
        b.plans.run.work->finish_request_work(500);
        a.plans.run.work->add_work(500, share);
        a.plans.run.work->finish_request_work(500);
        std::map<std::uint64_t, std::vector<Bytes>> settled;
        CO_ASSERT_TRUE(co_await eventually([&] {
          // Kept outside the lambda so that the map that ended the wait is the one checked below.
          settled = settled_in_log(a);
          return settled.contains(500);
        }));
        // Expects stage order, first member then second, although the second finished its work
        // earlier.
        EXPECT_EQ(settled.at(500), (std::vector<Bytes>{bytes_of(a.id()), bytes_of(b.id())}));
        // The second member keeps its own receipt: only the plan's maker makes batches.
        EXPECT_TRUE(b.ledger->receipts().with([&](const auto& store) {
          return std::ranges::any_of(store, [&](const auto& r) {
            return r.receipt.request == 500 &&
                   r.receipt.node->ed25519_public_key == bytes_of(b.id());
          });
        }));

        // The members are stopped before the group that answers joins is closed.
        co_await stop(*second);
        co_await stop(*first);
        co_await owner.close();
      },
      seconds(300), milliseconds(300));
  // Waits for the pool's remaining work once the coroutine has ended.
  blocking.join();
}

}  // namespace
}  // namespace tavrin::service::root
