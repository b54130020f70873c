// The Raft calls and answers members send each other, and the stored snapshot record, from
// arbitrary text. The first byte picks the reader. What is read writes out as text that reads back
// to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavrin/consensus/state/raft_values.hpp"
#include "tavrin/consensus/transport/call.hpp"

using namespace tavrin::consensus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);  // exact-size heap copy
  switch (data[0] % 3) {
    case 0: {
      auto call = transport::parse_call(text);
      if (!call) return 0;
      const auto again = transport::call_json(*call);
      auto reread = transport::parse_call(again);
      if (!reread || transport::call_json(*reread) != again) std::abort();
      break;
    }
    case 1: {
      auto answer = transport::parse_answer(text);
      if (!answer) return 0;
      const auto again = transport::answer_json(*answer);
      auto reread = transport::parse_answer(again);
      if (!reread || transport::answer_json(*reread) != again) std::abort();
      break;
    }
    default: {
      auto snapshot = state::parse_stored_snapshot_json(text);
      if (!snapshot) return 0;
      const auto again = state::stored_snapshot_to_json(*snapshot);
      auto reread = state::parse_stored_snapshot_json(again);
      if (!reread || !(*reread == *snapshot)) std::abort();
      break;
    }
  }
  return 0;
}

// The frame reader and writer share the readers' source; the fuzzer never reaches a stream.
namespace tavrin::network {
Task<Result<void>> Stream::read_exact(std::span<std::uint8_t>) { std::abort(); }
Task<Result<void>> Stream::write(std::span<const std::uint8_t>) { std::abort(); }
}  // namespace tavrin::network
