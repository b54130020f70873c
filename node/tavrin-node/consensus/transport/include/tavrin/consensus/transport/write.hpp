#pragma once
// Writing one command into the cluster log from any member: through the local core when this
// node leads, else as a Write call to the leader; tried again every 200 ms for 10 seconds while no
// leader is known or the leader cannot take it, and at once when the core names another leader
// (a call to a leader that went quiet is not waited out).
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/transport/service.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

// Why a write failed: a text of the write path (or of the leader), or the core's own error.
struct WriteCommandError {
  std::string text;
  std::optional<WriteError> raft;
  std::string message() const { return raft ? raft->message() : text; }
};

struct WriteLimits {
  std::chrono::milliseconds deadline{10'000};
  std::chrono::milliseconds pause{200};
};

network::Task<std::expected<void, WriteCommandError>> write_command(
    std::shared_ptr<RaftInstance> raft, consensus::state::Command command, WriteLimits limits = {});

}  // namespace tavrin::consensus::transport
