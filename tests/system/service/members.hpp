#pragma once
// What the multi-member tests of the service share: waiting for a condition, stopping a started
// service, and saying yes to every join question as the owner at the panel would.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::root::system_test {

// True once `holds()` does, false when `limit` passed first; looks every 100 ms.
template <class Holds>
network::Task<bool> eventually(Holds holds, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await network::sleep_for(std::chrono::milliseconds(100));
  }
  co_return true;
}

// Ends the service's tasks, its Raft and its router.
inline network::Task<void> stop(StartedService& started) {
  for (auto& t : started.tasks) co_await t->abort();
  if (started.service->log.consensus) started.service->log.consensus->raft->stop();
  co_await started.router->shutdown();
}

// Says yes to every join question of the service, through its joining port.
inline network::Task<void> confirm_every_join(std::shared_ptr<status::EventReceiver> events,
                                              std::shared_ptr<api::JoiningPort> api) {
  while (auto e = co_await events->next()) {
    auto* question = std::get_if<event::JoinQuestion>(&*e);
    if (!question) continue;
    v1::AnswerJoinRequest answer;
    answer.joiner.emplace().ed25519_public_key =
        Bytes(question->id.bytes.begin(), question->id.bytes.end());
    answer.matches = true;
    (void)api->answer_join(answer);
  }
}

// A computer as the test members describe themselves: Linux, 2 cores, ledger and ring version 2,
// a processor that reads 10 GB/s. They all run on this computer and say so, as `serve` members do:
// its other programs are one owner's load, which moves no layer among them.
inline v1::DeviceInfo test_device(std::string name) {
  v1::DeviceInfo d;
  d.name = std::move(name);
  d.computer = platform::boot_id();
  d.platform = v1::PLATFORM_LINUX;
  d.cpu_model = "cpu";
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 34;
  d.ledger_version = 2;
  d.ring_version = 2;
  v1::Accelerator cpu;
  cpu.backend = v1::BACKEND_CPU;
  cpu.name = "cpu";
  cpu.memory_bytes = 1ull << 34;
  cpu.measured_bandwidth_gbps = 10;
  d.accelerators.push_back(std::move(cpu));
  return d;
}

// The node id of a data folder (its key is made when it has none).
inline Result<NodeId> node_id_of(const std::filesystem::path& data) {
  auto key = network::load_or_create_node_key(data / "node.key");
  if (!key) return std::unexpected(key.error());
  return key->id();
}

// A new home cluster in `data` with this device as its first member, present from now on.
inline Result<void> create_test_cluster(const std::filesystem::path& data, v1::DeviceInfo device) {
  auto made = device::create_home_cluster(data, "Home", std::move(device), {}, node_id_of);
  if (!made) return std::unexpected(made.error());
  std::ofstream(data / "presence") << now_unix_ms() / 1000;
  return {};
}

inline v1::NodeId wire_id(const NodeId& id) {
  v1::NodeId w;
  w.ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end());
  return w;
}

// Plan version 1 of the fixture model (`layers` layers, 64 wide) over `ring` in ring order, the
// layers shared evenly (the last takes the rest), the head holding the first ones and the output
// head; `source` made it.
inline v1::PlacementPlan even_plan(const store::Hash& hash, const std::string& name,
                                   std::uint32_t layers, const std::vector<NodeId>& ring,
                                   const NodeId& source) {
  v1::PlacementPlan plan;
  plan.version = 1;
  auto& model = plan.model.emplace();
  model.name = name;
  model.blake3 = Bytes(hash.bytes.begin(), hash.bytes.end());
  model.layer_count = layers;
  model.hidden_dim = 64;
  const std::uint32_t per = layers / static_cast<std::uint32_t>(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) {
    v1::Stage s;
    s.node = wire_id(ring[i]);
    s.layer_begin = static_cast<std::uint32_t>(i) * per;
    s.layer_end = i + 1 == ring.size() ? layers : s.layer_begin + per;
    plan.stages.push_back(std::move(s));
  }
  plan.source = wire_id(source);
  plan.mode = v1::PLAN_MODE_LATENCY;
  plan.context = 2048;
  plan.kv_cache = "f16";
  plan.conversations = 1;
  return plan;
}

// Adds a model file to the store of a data folder that no service holds, tagged `name`; gives its
// hash, none when the store refused it.
inline std::optional<store::Hash> add_model(const std::filesystem::path& data,
                                            const std::filesystem::path& model,
                                            const std::string& name) {
  auto models = models::open_model_store(data);
  if (!models) return std::nullopt;
  auto added = store::import_model_file(*models, model, nullptr);
  std::optional<store::Hash> hash;
  if (added && store::tag_model(*models, added->hash, name, name)) hash = added->hash;
  store::close_model_store(*models);
  return hash;
}

// A new device joins with a ticket that `owner` makes (the owner says yes through
// confirm_every_join); its data folder is `data`.
inline network::Task<Result<void>> join_by_ticket(api::JoiningPort& owner,
                                                  std::filesystem::path data, std::string name) {
  v1::CreateTicketRequest ask_ticket;
  ask_ticket.ttl_seconds = 600;
  auto made = owner.create_ticket(ask_ticket);
  if (!made) co_return fail("no ticket: " + made.error().message);
  auto ticket = membership::decode_join_ticket(made->qr_payload);
  if (!ticket) co_return std::unexpected(ticket.error());
  tavrin::joining::SymbolsReporter quiet;
  v1::DeviceInfo device = test_device(std::move(name));
  auto joined = co_await tavrin::joining::join_with_ticket(data, *ticket, std::move(device),
                                                           std::move(quiet));
  if (!joined) co_return std::unexpected(joined.error());
  co_return Result<void>{};
}

// Local discovery is off in these tests: each member is told where the others listen.
inline void tell_each_other(const std::vector<StartedService*>& all) {
  for (auto* a : all)
    for (auto* b : all)
      if (a != b)
        a->service->peers.lookup->set(
            network::NodeAddr{b->service->id(), {b->service->peers.endpoint->local_addr()}, {}});
}

}  // namespace tavrin::service::root::system_test
