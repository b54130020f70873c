#pragma once
// What the multi-member tests of the service share: waiting for a condition, stopping a started
// service, and saying yes to every join question as the owner at the panel would.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/joining/join.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/node/backend.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::node::system_test {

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

// Says yes to every join question of the service, through its backend.
inline network::Task<void> confirm_every_join(std::shared_ptr<status::EventReceiver> events,
                                              std::shared_ptr<ClusterBackend> api) {
  while (auto e = co_await events->next()) {
    auto* question = std::get_if<event::JoinQuestion>(&*e);
    if (!question) continue;
    v1::AnswerJoinRequest answer;
    answer.joiner.emplace().ed25519_public_key = Bytes(question->id.bytes.begin(), question->id.bytes.end());
    answer.matches = true;
    (void)api->answer_join(answer);
  }
}

// A computer as the test members describe themselves: Linux, 2 cores, ledger and ring version 2,
// a processor that reads 10 GB/s.
inline v1::DeviceInfo test_device(std::string name) {
  v1::DeviceInfo d;
  d.name = std::move(name);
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

// Adds a model file to the store of a data folder that no service holds, tagged `name`; gives its
// hash, none when the store refused it.
inline std::optional<store::Hash> add_model(const std::filesystem::path& data, const std::filesystem::path& model,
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
inline network::Task<Result<void>> join_by_ticket(ClusterBackend& owner, std::filesystem::path data, std::string name) {
  v1::CreateTicketRequest ask_ticket;
  ask_ticket.ttl_seconds = 600;
  auto made = owner.create_ticket(ask_ticket);
  if (!made) co_return fail("no ticket: " + made.error().message);
  auto ticket = membership::decode_join_ticket(made->qr_payload);
  if (!ticket) co_return std::unexpected(ticket.error());
  joining::SymbolsReporter quiet;
  v1::DeviceInfo device = test_device(std::move(name));
  auto joined = co_await joining::join_with_ticket(data, *ticket, std::move(device), std::move(quiet));
  if (!joined) co_return std::unexpected(joined.error());
  co_return Result<void>{};
}

// Local discovery is off in these tests: each member is told where the others listen.
inline void tell_each_other(const std::vector<StartedService*>& all) {
  for (auto* a : all)
    for (auto* b : all)
      if (a != b)
        a->service->peers.lookup->set(network::NodeAddr{b->service->id(), {b->service->peers.endpoint->local_addr()}, {}});
}

}  // namespace tavrin::service::node::system_test
