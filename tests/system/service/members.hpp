#pragma once
// What the multi-member tests of the service share: waiting for a condition, stopping a started
// service, and saying yes to every join question as the owner at the panel would.
#include <chrono>
#include <memory>
#include <variant>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/node/backend.hpp"
#include "tavrin/service/node/service.hpp"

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

}  // namespace tavrin::service::node::system_test
