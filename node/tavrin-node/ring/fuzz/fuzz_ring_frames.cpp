// A ring link's byte stream from arbitrary bytes, taken as a node's frame reader takes it: the
// first four bytes set the model's hidden size and max tokens (the reader's limits), then frame
// after frame: a header, the receiver's limits, the payload, and the rows the engine would get.
// An accepted frame's payload is never larger than its limits allow, and its rows fit the header.
#include <boost/endian/conversion.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tavrin/protocol/f8.hpp"
#include "tavrin/protocol/frame.hpp"
#include "tavrin/ring/frames.hpp"

using namespace tavrin;
using namespace tavrin::ring;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto limits = FrameLimits::of(boost::endian::load_little_u16(data),
                                      boost::endian::load_little_u16(data + 2));
  std::size_t at = 4;
  while (size - at >= 32) {
    std::vector<std::uint8_t> raw(data + at, data + at + 32);  // exact-size heap copies
    at += 32;
    auto header = protocol::parse_frame_header(raw.data(), raw.size());
    if (!header) return 0;
    if (!check_frame_limits(limits, *header)) return 0;
    const std::uint64_t largest =
        (std::uint64_t{std::max(limits.hidden_width, limits.check_width)} * 4 + 4) *
        limits.max_tokens;
    if (header->payload_len > largest || header->token_count > limits.max_tokens) std::abort();
    if (header->payload_len > size - at) return 0;  // the link ends inside the payload
    const Bytes payload(data + at, data + at + header->payload_len);
    at += header->payload_len;
    (void)frame_kind_bits(*header);
    if (header->flags & (kTokens | kCacheLost | kControl)) continue;
    if (header->dtype == protocol::DType::F8E4M3) {
      auto rows = protocol::decode_f8_rows(payload, limits.hidden_width);
      if (rows && rows->size() % std::max<std::size_t>(limits.hidden_width, 1) != 0) std::abort();
    }
  }
  return 0;
}

// The frame reader's stream and connection calls share the source; the fuzzer never reaches them.
namespace tavrin::network {
Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t>) { std::abort(); }
Task<Result<void>> Stream::read_exact(std::span<std::uint8_t>) { std::abort(); }
Task<Result<void>> Stream::write(std::span<const std::uint8_t>) { std::abort(); }
Stream::Stream(Stream&&) noexcept { std::abort(); }
Stream::~Stream() = default;
Task<Result<Stream>> Connection::open_stream() { std::abort(); }
std::optional<CloseInfo> Connection::close_info() const { std::abort(); }
Task<void> Connection::wait_closed() const { std::abort(); }
}  // namespace tavrin::network
