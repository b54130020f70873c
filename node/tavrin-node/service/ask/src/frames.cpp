// Writing and reading the frames of the ask protocol on a QUIC stream.
#include "tavrin/service/ask/frames.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "tavrin/common/byte_order.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::service::ask {
namespace {

// The bytes come from the other side and need not be valid UTF-8, hence the lossy conversion.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// Layout: a zero, the kind's name, a zero, the message. The zeros let frame_failure split the two
// again.
Bytes failure_payload(const Error& failure) {
  const std::string_view name = kind_name(failure.kind);
  Bytes out;
  out.reserve(2 + name.size() + failure.message.size());
  out.push_back(0);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  out.insert(out.end(), failure.message.begin(), failure.message.end());
  return out;
}

// Undoes failure_payload. A payload without the leading zero is taken whole as the message of a
// Failed error, so the text still reaches the caller.
Error frame_failure(const AskFrame& frame) {
  const std::span<const std::uint8_t> payload(frame.payload);
  if (frame.kind != kFrameFailure) return Error(ErrorKind::Failed, text_of(payload));
  if (payload.empty() || payload[0] != 0) return Error(ErrorKind::Failed, text_of(payload));
  const auto end = std::find(payload.begin() + 1, payload.end(), std::uint8_t{0});
  if (end == payload.end()) return Error(ErrorKind::Failed, text_of(payload.subspan(1)));
  const std::string name(payload.begin() + 1, end);
  // A kind name this node does not know becomes Failed, and the message is kept.
  const ErrorKind kind = kind_named(name).value_or(ErrorKind::Failed);
  // If the second zero is at index 3, the message starts at 4; further zeros belong to the
  // message.
  return Error(kind, text_of(payload.subspan(static_cast<std::size_t>(end - payload.begin()) + 1)));
}

network::Task<Result<void>> write_ask_frame(network::Stream& stream, std::uint8_t kind,
                                            std::span<const std::uint8_t> payload) {
  // Checked before anything is written, so the cast below cannot truncate and no partial frame
  // goes out.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    co_return fail(ErrorKind::TooLarge, "a frame of " + std::to_string(payload.size()) +
                                            " bytes is longer than 32 bits can count");
  // The kind, then the length in little-endian order: 258 bytes gives 2, 1, 0, 0. Header and
  // payload are separate writes, so two frames must not be written to one stream at once.
  std::array<std::uint8_t, 5> header{kind};
  boost::endian::store_little_u32(header.data() + 1, static_cast<std::uint32_t>(payload.size()));
  if (auto written = co_await stream.write(header); !written) co_return written;
  if (payload.empty()) co_return Result<void>{};
  co_return co_await stream.write(payload);
}

network::Task<Result<std::optional<AskFrame>>> read_ask_frame(network::Stream& stream) {
  std::array<std::uint8_t, 1> kind{};
  auto first = co_await stream.read_some(kind);
  // A read error here also counts as the end; once the kind has arrived, a cut-off frame is an
  // error.
  if (!first || *first == 0) co_return std::optional<AskFrame>{};  // the sender's side ended
  std::array<std::uint8_t, 4> length_bytes{};
  if (auto read = co_await stream.read_exact(length_bytes); !read)
    co_return std::unexpected(read.error());
  const std::uint32_t length = boost::endian::load_little_u32(length_bytes.data());
  // Tested before the payload is allocated, so a peer's length cannot claim more memory than the
  // limit. The payload stays unread, so the stream cannot be read for another frame afterwards.
  if (length > kAskFrameLimit) co_return fail(ErrorKind::TooLarge, std::string(kFrameTooLarge));
  AskFrame frame{kind[0], Bytes(length)};
  if (length > 0)
    if (auto read = co_await stream.read_exact(frame.payload); !read)
      co_return std::unexpected(read.error());
  co_return std::optional<AskFrame>(std::move(frame));
}

}  // namespace tavrin::service::ask
