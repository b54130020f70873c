// The start-up's protocol handlers: slots, the join handler and the not-served answer.
#include "tavrin/service/node/handlers.hpp"

#include <spdlog/spdlog.h>

#include "tavrin/common/time.hpp"
#include "tavrin/consensus/transport/write.hpp"
#include "tavrin/joining/invite.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

network::Task<Result<void>> NotServedHandler::accept(network::Connection connection) {
  connection.close(kCloseNotServed, reason());
  co_return Result<void>{};
}

network::Task<Result<void>> SlotHandler::accept(network::Connection connection) {
  std::shared_ptr<NodeService> service = slot_->get().lock();
  if (!service) {
    connection.close(kCloseStarting, kStartingReason);
    co_return Result<void>{};
  }
  co_return co_await serve(std::move(service), std::move(connection));
}

network::Task<Result<void>> SlotHandler::serve(std::shared_ptr<NodeService>, network::Connection connection) {
  connection.close(kCloseNotServed, alpn_ + " is not served by this node yet");
  co_return Result<void>{};
}

JoinHandler::JoinHandler(ServiceSlot slot) : SlotHandler(std::string(network::kAlpnJoin), std::move(slot)) {}

namespace {

std::string symbols_of(const v1::JoinAttempt& attempt) {
  std::array<v1::SasSymbol, 4> symbols{};
  for (std::size_t i = 0; i < symbols.size() && i < attempt.symbols.size(); ++i) symbols[i] = attempt.symbols[i];
  return membership::symbols_line(symbols);
}

// The owner's answer comes through the service: the question goes out as an event and waits in
// "answers" until `join_answers` takes it or the wait runs out.
joining::Owner service_owner(std::shared_ptr<NodeService> service) {
  return [service](const v1::JoinAttempt& attempt, std::chrono::milliseconds wait) -> network::Task<bool> {
    NodeId joiner;
    if (attempt.joiner && attempt.joiner->ed25519_public_key.size() == 32)
      std::copy(attempt.joiner->ed25519_public_key.begin(), attempt.joiner->ed25519_public_key.end(),
                joiner.bytes.begin());
    auto answer = std::make_shared<JoinAnswer>(service->executor());
    service->joining.answers.with([&](auto& m) { m[joiner] = answer; });
    event::JoinQuestion question;
    question.name = attempt.device ? joining::printable_name(attempt.device->name) : std::string();
    question.platform = attempt.device ? static_cast<std::uint32_t>(attempt.device->platform) : 0;
    question.id = joiner;
    question.symbols = symbols_of(attempt);
    question.attempt = attempt;
    service->events.send(question);
    auto got = co_await answer->wait(wait);
    service->joining.answers.with([&](auto& m) {
      if (auto it = m.find(joiner); it != m.end() && it->second == answer) m.erase(it);
    });
    co_return got.value_or(false);
  };
}

}  // namespace

network::Task<Result<void>> JoinHandler::serve(std::shared_ptr<NodeService> service, network::Connection connection) {
  auto invitation = service->joining.invitation.copy();
  if (!invitation) {
    connection.close(0, "no open invitation");
    co_return Result<void>{};
  }
  if (!service->identity.cluster_key) {
    connection.close(0, "this device holds no cluster key");
    co_return Result<void>{};
  }
  auto members = device::load_members(*service->stores.store);
  if (!members) co_return std::unexpected(members.error());
  joining::JoinContext context{*service->identity.cluster_key, service->identity.cluster.cluster_name, {},
                               service_owner(service), std::nullopt};
  for (const auto& m : *members) context.member_ids.push_back(m.id);
  auto outcome = co_await joining::accept_join(connection, *invitation, context);
  if (outcome.kind != joining::AcceptOutcome::Kind::accepted) {
    if (outcome.kind == joining::AcceptOutcome::Kind::failed) spdlog::info("join: {}", outcome.error);
    co_return Result<void>{};
  }
  device::MemberRecord record;
  record.id = outcome.joiner;
  record.device = outcome.device;
  record.membership_token = outcome.token;
  record.joined_unix_ms = now_unix_ms();
  record.direct_addresses.push_back(connection.remote_addr());
  if (auto saved = device::save_member(*service->stores.store, record); !saved) co_return std::unexpected(saved.error());
  service->peers.members->add(outcome.joiner);
  service->peers.lookup->set(network::NodeAddr{outcome.joiner, record.direct_addresses, {}});
  service->events.send(event::Joined{outcome.joiner});
  // The new member enters the cluster log, where the computers take it into Raft.
  if (service->log.consensus) {
    consensus::state::command::AddMember add{outcome.joiner.text(), outcome.token};
    auto failed = co_await service->log.consensus->cluster_log->write(consensus::state::Command{std::move(add)});
    if (failed) spdlog::warn("join: the new member is not in the cluster log yet: {}", *failed);
  }
  co_return Result<void>{};
}

}  // namespace tavrin::service::node
