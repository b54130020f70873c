// The join protocol's side of the device that lets devices in.
#include "tavrin/service/joining/join_handler.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/joining/invite.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/network/members.hpp"

namespace tavrin::service::joining {

namespace {

using namespace std::chrono;
namespace event = status::event;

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
network::Task<bool> ask_owner(std::shared_ptr<JoiningPart> invitations,
                              std::shared_ptr<status::EventChannel> events,
                              boost::asio::any_io_executor executor, v1::JoinAttempt attempt,
                              milliseconds window) {
  NodeId joiner;
  if (attempt.joiner && attempt.joiner->ed25519_public_key.size() == joiner.bytes.size())
    std::ranges::copy(attempt.joiner->ed25519_public_key, joiner.bytes.begin());
  auto answer = std::make_shared<JoinAnswer>(executor);
  auto replaced = invitations->answers.with(
      [&](auto& waiting) { return std::exchange(waiting[joiner], answer); });
  if (replaced) replaced->answer(false);
  event::JoinQuestion question;
  const v1::DeviceInfo device = attempt.device ? *attempt.device : v1::DeviceInfo{};
  question.name = tavrin::joining::printable_name(device.name);
  question.platform = static_cast<std::uint32_t>(device.platform);
  question.id = joiner;
  question.symbols = symbols_of(attempt);
  question.attempt = std::move(attempt);
  events->send(std::move(question));
  auto got = co_await answer->wait(window);
  invitations->answers.with([&](auto& waiting) {
    if (auto it = waiting.find(joiner); it != waiting.end() && it->second == answer)
      waiting.erase(it);
  });
  co_return got.value_or(false);
}

// The new member in the cluster log, where the computers take it into Raft; nobody waits for it.
network::Task<void> write_new_member(std::shared_ptr<log::ClusterLog> log,
                                     consensus::state::command::AddMember add) {
  consensus::state::Command command{std::move(add)};
  (void)co_await log->write(std::move(command));
}

}  // namespace

network::Task<Result<void>> serve_join(JoinAcceptance parts, network::Connection connection) {
  auto& joining = parts.joining;
  auto invitation = joining.invitations->invitation.copy();
  auto door_tickets = joining.invitations->door_tickets;
  if ((!invitation && !door_tickets->any_open(now_unix_ms())) || !joining.cluster_key) {
    connection.close(kCloseNoInvitation, kNoInvitationReason);
    co_return Result<void>{};
  }
  tavrin::joining::JoinContext context{
      *joining.cluster_key,
      joining.cluster_name(),
      network::list_member_set(*joining.peers.members()),
      [invitations = joining.invitations, events = parts.events, executor = parts.executor](
          const v1::JoinAttempt& attempt, milliseconds window) {
        return ask_owner(invitations, events, executor, attempt, window);
      },
      std::nullopt,
      [door_tickets](const NodeId& joiner, std::span<const std::uint8_t> proof, std::int64_t now) {
        return door_tickets->find(joiner, proof, now);
      }};
  auto outcome = co_await tavrin::joining::accept_join(connection, invitation.get(), context);
  if (outcome.kind != tavrin::joining::AcceptOutcome::Kind::accepted) co_return Result<void>{};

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
  parts.let_in(member);
  // A device that came through the door joins no batch's group.
  if (auto group = outcome.other ? std::string() : joining.invitations->invitation_group.copy();
      !group.empty())
    parts.place_in_group(std::move(group), joiner);
  if (parts.tell) {
    v1::GossipPayload payload;
    payload.set_member(member);
    co_await parts.tell(payload);
  }
  if (parts.cluster_log) {
    consensus::state::command::AddMember add{to_hex(joiner.bytes), outcome.token};
    parts.spawn(write_new_member(parts.cluster_log, std::move(add)));
  }
  co_return Result<void>{};
}

}  // namespace tavrin::service::joining
