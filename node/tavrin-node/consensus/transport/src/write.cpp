#include "tavrin/consensus/transport/write.hpp"

#include "async.hpp"

namespace tavrin::consensus::transport {

using namespace raft; // the core's vocabulary

network::Task<std::expected<void, WriteCommandError>> write_command(std::shared_ptr<RaftInstance> raft,
                                                                consensus::state::Command command, WriteLimits limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  for (;;) {
    WriteCommandError error;
    // Temporaries stay out of co_await expressions: g++ 12 may destroy them twice.
    std::string text = consensus::state::command_json(command);
    auto local = co_await raft->client_write(std::move(text));
    if (local) co_return std::expected<void, WriteCommandError>{};
    const WriteError& e = local.error();
    if (e.kind != WriteError::Kind::ForwardToLeader) co_return std::unexpected(WriteCommandError{{}, e});
    if (!e.leader_node) {
      error.text = "no leader is known yet";
    } else {
      auto client = client_for(raft->transport(), 0, *e.leader_node);
      Call call{call::Write{command}};
      auto answer = co_await call_member(client, std::move(call));
      if (!answer) {
        error.text = answer.error().text;
      } else if (auto* w = std::get_if<answer::Write>(&answer->v)) {
        if (!w->error) co_return std::expected<void, WriteCommandError>{};
        error.text = *w->error;
      } else {
        error.text = "the leader answered something else";
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(std::move(error));
    co_await detail::sleep_for(limits.pause);
  }
}

}  // namespace tavrin::consensus::transport
