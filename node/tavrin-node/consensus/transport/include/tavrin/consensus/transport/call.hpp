#pragma once
// The messages of the peer protocol "tavrin/raft/1": one `Call` from the calling member and one
// `Answer` back per stream, each in one frame (4-byte little-endian length, then compact JSON).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/raft/errors.hpp"
#include "tavrin/consensus/raft/types.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

// The largest frame a member reads or writes.
inline constexpr std::uint64_t kMaxFrameBytes = 16u << 20;
// The time a frame may take to arrive, its length included; a frame still incomplete then is
// dropped with its stream.
inline constexpr std::chrono::milliseconds kFrameReadLimit{10000};
// The largest snapshot a member takes in (the chunks of one snapshot, together).
inline constexpr std::uint64_t kMaxSnapshotBytes = 64u << 20;
// The stream code of a frame dropped at its deadline or for want of room.
inline constexpr std::uint64_t kResetFrameDropped = 408;

struct Call;

namespace call {
struct Append {
  AppendEntriesRequest request;
};
struct Vote {
  VoteRequest request;
};
struct Snapshot {
  InstallSnapshotRequest request;
};
struct Write {
  consensus::state::Command command;
};
struct RemoveNode {
  std::string id;
};  // the node id of the member to remove, 64 hex digits
struct Pass {
  std::string to;                    // the target's node id, 64 hex digits
  std::shared_ptr<const Call> call;  // never null
};
}  // namespace call

struct Call {
  std::variant<call::Append, call::Vote, call::Snapshot, call::Write, call::RemoveNode, call::Pass>
      v;
};

namespace answer {
struct Append {
  std::expected<AppendEntriesResponse, RaftError> result;
};
struct Vote {
  std::expected<VoteResponse, RaftError> result;
};
struct Snapshot {
  std::expected<InstallSnapshotResponse, SnapshotError> result;
};
struct Write {
  std::optional<std::string> error;
};  // none: the write succeeded
struct RemoveNode {
  std::optional<std::string> error;
};  // none: the removal succeeded
struct Refused {
  std::string text;
};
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

// A number of bytes that frames being received may hold at once (those of one connection, or of
// one peer). Everything here runs on one executor.
class FrameBudget {
 public:
  explicit FrameBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes n bytes; false, taking nothing, when that would pass the limit.
  bool take(std::uint64_t n);
  void give(std::uint64_t n) { held_ -= n; }
  std::uint64_t held() const { return held_; }
  std::uint64_t peak() const { return peak_; }  // the most held at once
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
};

// The bytes one frame holds, taken from every budget it counts against; given back when it goes.
class FrameHold {
 public:
  explicit FrameHold(std::vector<std::shared_ptr<FrameBudget>> budgets)
      : budgets_(std::move(budgets)) {}
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;
  ~FrameHold() { release(); }
  // Takes n more bytes from every budget, or from none when one lacks the room.
  bool grow(std::uint64_t n);
  void release();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::vector<std::shared_ptr<FrameBudget>> budgets_;
  std::uint64_t bytes_ = 0;
};

// Writes one frame: the length, then the text. A text over the frame limit is refused before
// anything is written, so no member is ever sent a frame it must refuse.
network::Task<Result<void>> write_raft_frame(network::Stream& stream, std::string_view text);
// Reads one frame; a length over the frame limit is refused before its bytes are read. The text
// grows as its bytes arrive (never to the announced length at once), each growth taken from `hold`
// when one is given (the frame is refused when a budget lacks the room). A frame not whole within
// `limit` is refused with ErrorKind::TimedOut. Either refusal resets the stream.
network::Task<Result<std::string>> read_raft_frame(
    network::Stream& stream, std::chrono::milliseconds limit = kFrameReadLimit,
    FrameHold* hold = nullptr);

}  // namespace tavrin::consensus::transport
