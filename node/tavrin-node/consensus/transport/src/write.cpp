#include "tavrin/consensus/transport/write.hpp"

#include <algorithm>

#include "async.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

namespace {

using Clock = std::chrono::steady_clock;

// How often a write that waits looks at the leader this node names. A leader that lost its power
// answers nothing until the call's own limits run out (seconds, twice over when the call is then
// passed through another member); the core names another leader, or none, once its election
// timeout passed, and the write is to follow it then.
constexpr std::chrono::milliseconds kLeaderLook{50};

bool leader_changed(const RaftInstance& raft, std::optional<RaftId> named) {
  return raft.stopped() || raft.status().leader != named;
}

// Waits until `until`, or until this node names another leader than `named`.
network::Task<void> pause_unless_leader_changes(std::shared_ptr<RaftInstance> raft,
                                                std::optional<RaftId> named,
                                                Clock::time_point until) {
  while (Clock::now() < until && !leader_changed(*raft, named))
    co_await detail::sleep_for(std::min<Clock::duration>(kLeaderLook, until - Clock::now()));
}

// The leader's answer to the forwarded call; nothing once this node names another leader than
// `named` (the call then goes on alone in the transport's group and its answer is dropped), or
// once the write's deadline passed. The old leader may still take a write left this way; trying
// it again is safe, for a signed change carries its number and a second copy changes nothing.
network::Task<std::optional<CallResult>> forward(std::shared_ptr<RaftInstance> raft,
                                                 std::optional<RaftId> named, RaftId leader,
                                                 const NodeAddr& node, Call call,
                                                 Clock::time_point deadline) {
  auto transport = raft->transport();
  auto client = client_for(transport, leader, node);
  auto h = std::make_shared<detail::Handoff<CallResult>>(co_await asio::this_coro::executor);
  if (!transport->late_calls.spawn(
          detail::run_into<CallResult>(call_member(client, std::move(call)), h)))
    co_return std::nullopt;
  for (;;) {
    auto answer = co_await h->wait(std::min(deadline, Clock::now() + kLeaderLook));
    if (answer) co_return answer;
    if (Clock::now() >= deadline || leader_changed(*raft, named)) co_return std::nullopt;
  }
}

}  // namespace

network::Task<std::expected<void, WriteCommandError>> write_command(
    std::shared_ptr<RaftInstance> raft, consensus::state::Command command, WriteLimits limits) {
  const auto deadline = Clock::now() + limits.deadline;
  for (;;) {
    WriteCommandError error;
    // Temporaries stay out of co_await expressions: g++ 12 may destroy them twice.
    std::string text = consensus::state::command_json(command);
    auto local = co_await raft->client_write(std::move(text));
    if (local) co_return std::expected<void, WriteCommandError>{};
    const WriteError& e = local.error();
    if (e.kind != WriteError::Kind::ForwardToLeader)
      co_return std::unexpected(WriteCommandError{{}, e});
    // The leader as the core names it now: the waits below end once it names another.
    const std::optional<RaftId> named = raft->status().leader;
    if (!e.leader_node || !e.leader_id) {
      error.text = "no leader is known yet";
    } else {
      Call call{call::Write{command}};
      auto answer =
          co_await forward(raft, named, *e.leader_id, *e.leader_node, std::move(call), deadline);
      if (!answer) {
        error.text = "the leader did not answer";
      } else if (!*answer) {
        error.text = answer->error().text;
      } else if (auto* w = std::get_if<answer::Write>(&(*answer)->v)) {
        if (!w->error) co_return std::expected<void, WriteCommandError>{};
        error.text = *w->error;
      } else {
        error.text = "the leader answered something else";
      }
    }
    if (Clock::now() >= deadline) co_return std::unexpected(std::move(error));
    // A leader that became known, or another one, is tried at once rather than after the pause.
    co_await pause_unless_leader_changes(raft, named,
                                         std::min(deadline, Clock::now() + limits.pause));
  }
}

}  // namespace tavrin::consensus::transport
