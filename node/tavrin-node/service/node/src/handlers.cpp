// The start-up's protocol handlers: slots, the join handler and the not-served answer.
#include "tavrin/service/node/handlers.hpp"

#include <algorithm>
#include <utility>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/joining/invite.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/gossip/apply.hpp"
#include "tavrin/service/gossip/receiver.hpp"
#include "tavrin/service/node/gossip_parts.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/node/tasks.hpp"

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

network::Task<Result<void>> SlotHandler::serve(std::shared_ptr<NodeService>,
                                               network::Connection connection) {
  connection.close(kCloseNotServed, alpn_ + " is not served by this node yet");
  co_return Result<void>{};
}

JoinHandler::JoinHandler(ServiceSlot slot)
    : SlotHandler(std::string(network::kAlpnJoin), std::move(slot)) {}

namespace {

using namespace std::chrono;

v1::NodeId node_id_message(const NodeId& id) {
  return v1::NodeId{.ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end())};
}

std::string symbols_of(const v1::JoinAttempt& attempt) {
  std::array<v1::SasSymbol, 4> symbols{};
  for (std::size_t i = 0; i < symbols.size() && i < attempt.symbols.size(); ++i)
    symbols[i] = attempt.symbols[i];
  return membership::symbols_line(symbols);
}

// Puts the join question to the owner: the question goes out as an event and its answer slot
// waits in "answers" (replacing, and so ending as not confirmed, an earlier question of the same
// device) until `AnswerJoin` takes it or the window runs out.
network::Task<bool> ask_owner(std::shared_ptr<NodeService> service, v1::JoinAttempt attempt,
                              milliseconds window) {
  NodeId joiner;
  if (attempt.joiner && attempt.joiner->ed25519_public_key.size() == joiner.bytes.size())
    std::ranges::copy(attempt.joiner->ed25519_public_key, joiner.bytes.begin());
  auto answer = std::make_shared<JoinAnswer>(service->executor());
  auto replaced = service->joining.answers.with(
      [&](auto& waiting) { return std::exchange(waiting[joiner], answer); });
  if (replaced) replaced->answer(false);
  event::JoinQuestion question;
  const v1::DeviceInfo device = attempt.device ? *attempt.device : v1::DeviceInfo{};
  question.name = joining::printable_name(device.name);
  question.platform = static_cast<std::uint32_t>(device.platform);
  question.id = joiner;
  question.symbols = symbols_of(attempt);
  question.attempt = std::move(attempt);
  service->events.send(std::move(question));
  auto got = co_await answer->wait(window);
  service->joining.answers.with([&](auto& waiting) {
    if (auto it = waiting.find(joiner); it != waiting.end() && it->second == answer)
      waiting.erase(it);
  });
  co_return got.value_or(false);
}

// The new member in the cluster log, where the computers take it into Raft; nobody waits for it.
network::Task<void> write_new_member(std::shared_ptr<tavrin::service::log::ClusterLog> log,
                                     consensus::state::command::AddMember add) {
  consensus::state::Command command{std::move(add)};
  (void)co_await log->write(std::move(command));
}

}  // namespace

network::Task<Result<void>> JoinHandler::serve(std::shared_ptr<NodeService> service,
                                               network::Connection connection) {
  // Failures end the run silently: the joining device sees its stream end without an answer.
  auto invitation = service->joining.invitation.copy();
  auto door_tickets = service->joining.door_tickets;
  if ((!invitation && !door_tickets->any_open(now_unix_ms())) || !service->identity.cluster_key) {
    connection.close(kCloseNoInvitation, kNoInvitationReason);
    co_return Result<void>{};
  }
  joining::JoinContext context{
      *service->identity.cluster_key,
      cluster_name(*service),
      network::list_member_set(*service->peers.members),
      [service](const v1::JoinAttempt& attempt, milliseconds window) {
        return ask_owner(service, attempt, window);
      },
      std::nullopt,
      [door_tickets](const NodeId& joiner, std::span<const std::uint8_t> proof, std::int64_t now) {
        return door_tickets->find(joiner, proof, now);
      }};
  auto outcome = co_await joining::accept_join(connection, invitation.get(), context);
  if (outcome.kind != joining::AcceptOutcome::Kind::accepted) co_return Result<void>{};

  // Recorded here first, then told to the others; the description's id is the one the
  // connection proved, whatever the request said.
  const NodeId joiner = outcome.joiner;
  outcome.device.id = node_id_message(joiner);
  v1::Member member;
  member.id = node_id_message(joiner);
  member.device = outcome.device;
  member.membership_token = outcome.token;
  member.joined_unix_ms = now_unix_ms();
  member.direct_addresses = outcome.device.direct_addresses;
  gossip::apply_member(gossip_parts(service), member);
  // A device that came through the door joins no batch's group.
  if (auto group = outcome.other ? std::string() : service->joining.invitation_group.copy();
      !group.empty())
    spawn_invitation_group(service, std::move(group), joiner);
  if (auto sender = service->peers.sender) {
    v1::GossipPayload payload;
    payload.set_member(member);
    co_await gossip::broadcast_gossip(*sender, service->identity.key, payload);
  }
  if (service->log.consensus) {
    consensus::state::command::AddMember add{to_hex(joiner.bytes), outcome.token};
    service->errands.spawn(write_new_member(service->log.consensus->cluster_log, std::move(add)));
  }
  co_return Result<void>{};
}

}  // namespace tavrin::service::node
