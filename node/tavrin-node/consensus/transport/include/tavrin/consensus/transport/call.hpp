#pragma once
// The messages of the peer protocol "tavrin/raft/1": one `Call` from the calling member and one
// `Answer` back per stream, each in one frame (4-byte little-endian length, then compact JSON).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/raft/errors.hpp"
#include "tavrin/consensus/raft/types.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::consensus::transport {

using namespace raft; // the core's vocabulary

// The largest frame a member reads or writes.
inline constexpr std::uint64_t kMaxFrameBytes = 16u << 20;

struct Call;

namespace call {
struct Append { AppendEntriesRequest request; };
struct Vote { VoteRequest request; };
struct Snapshot { InstallSnapshotRequest request; };
struct Write { consensus::state::Command command; };
struct RemoveNode { std::string id; };  // the node id of the member to remove, 64 hex digits
struct Pass {
  std::string to;                     // the target's node id, 64 hex digits
  std::shared_ptr<const Call> call;   // never null
};
}  // namespace call

struct Call {
  std::variant<call::Append, call::Vote, call::Snapshot, call::Write, call::RemoveNode, call::Pass> v;
};

namespace answer {
struct Append { std::expected<AppendEntriesResponse, RaftError> result; };
struct Vote { std::expected<VoteResponse, RaftError> result; };
struct Snapshot { std::expected<InstallSnapshotResponse, SnapshotError> result; };
struct Write { std::optional<std::string> error; };       // none: the write succeeded
struct RemoveNode { std::optional<std::string> error; };  // none: the removal succeeded
struct Refused { std::string text; };
}  // namespace answer

struct Answer {
  std::variant<answer::Append, answer::Vote, answer::Snapshot, answer::Write, answer::RemoveNode,
               answer::Refused>
      v;
};

// The failure of one call as the calling member sees it. Shown, it is its text alone.
struct CallError {
  enum class Kind { Unreachable, Network };
  Kind kind = Kind::Network;
  std::string text;
  std::string debug() const { return "CallError(\"" + text + "\")"; }
};

std::string call_json(const Call& c);
std::string answer_json(const Answer& a);
// One whole JSON document (white space around it allowed).
Result<Call> parse_call(std::string_view text);
Result<Answer> parse_answer(std::string_view text);

// Writes one frame: the length, then the text. A text over the frame limit is refused before
// anything is written, so no member is ever sent a frame it must refuse.
network::Task<Result<void>> write_raft_frame(network::Stream& stream, std::string_view text);
// Reads one frame; a length over the frame limit is refused before its bytes are read.
network::Task<Result<std::string>> read_raft_frame(network::Stream& stream);

}  // namespace tavrin::consensus::transport
