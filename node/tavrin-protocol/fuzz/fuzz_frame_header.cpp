// Frame headers and f8 payloads from arbitrary bytes: the parser refuses or accepts without
// reading past its input, an accepted header writes back to the same 32 bytes, and the f8 decoder
// takes any payload that follows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrin/protocol/f8.hpp"
#include "tavrin/protocol/frame.hpp"

using namespace tavrin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data,
                                 data + size);  // exact-size heap buffer: overreads are caught
  auto header = parse_frame_header(copy.data(), copy.size());
  if (!header) {
    (void)header.error().text();
    return 0;
  }
  const auto written = write_frame_header(*header);
  if (std::memcmp(written.data(), copy.data(), 32) != 0) std::abort();
  if (header->payload_len !=
      expected_payload_len(header->dtype, header->flags, header->token_count, header->hidden_dim)) {
    std::abort();
  }
  std::vector<std::uint8_t> payload(copy.begin() + 32, copy.end());
  auto rows = decode_f8_rows(payload, header->hidden_dim);
  if (rows) {
    const auto again = encode_f8_rows(*rows, header->hidden_dim);
    if (again.size() != payload.size()) std::abort();
  }
  return 0;
}
