// The Raft calls and answers members send each other, and the stored snapshot record, from
// arbitrary text. The first byte picks the reader. What is read writes out as text that reads back
// to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavrin/consensus/state/raft_values.hpp"
#include "tavrin/consensus/transport/call.hpp"

using namespace tavrin::consensus;

namespace {

// Reads `text`; what is read must write out as a text that reads and writes back the same.
template <class Parse, class Write>
void round_trip(const std::string& text, Parse parse, Write write) {
  auto value = parse(text);
  if (!value) return;
  const auto again = write(*value);
  auto reread = parse(again);
  if (!reread || write(*reread) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1,
                         size - 1);  // exact-size heap copy
  switch (data[0] % 3) {
    case 0: round_trip(text, transport::parse_call, transport::call_json); break;
    case 1: round_trip(text, transport::parse_answer, transport::answer_json); break;
    default:
      round_trip(text, state::parse_stored_snapshot_json, state::stored_snapshot_to_json);
      break;
  }
  return 0;
}

// The frame reader and writer share the readers' source; the fuzzer never reaches a stream.
namespace tavrin::network {
Task<Result<void>> Stream::read_exact(std::span<std::uint8_t>) { std::abort(); }
Task<Result<void>> Stream::write(std::span<const std::uint8_t>) { std::abort(); }
Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t>) { std::abort(); }
void Stream::reset(std::uint64_t) { std::abort(); }
}  // namespace tavrin::network
