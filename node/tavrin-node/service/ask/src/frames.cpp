// Writing and reading the frames of the ask protocol on a QUIC stream.
#include "tavrin/service/ask/frames.hpp"

#include <array>
#include <limits>
#include <string>

#include "tavrin/common/byte_order.hpp"

namespace tavrin::service::ask {

network::Task<Result<void>> write_ask_frame(network::Stream& stream, std::uint8_t kind,
                                            std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    co_return fail(ErrorKind::TooLarge, "a frame of " + std::to_string(payload.size()) +
                                            " bytes is longer than 32 bits can count");
  std::array<std::uint8_t, 5> header{kind};
  boost::endian::store_little_u32(header.data() + 1, static_cast<std::uint32_t>(payload.size()));
  if (auto written = co_await stream.write(header); !written) co_return written;
  if (payload.empty()) co_return Result<void>{};
  co_return co_await stream.write(payload);
}

network::Task<Result<std::optional<AskFrame>>> read_ask_frame(network::Stream& stream) {
  std::array<std::uint8_t, 1> kind{};
  auto first = co_await stream.read_some(kind);
  if (!first || *first == 0) co_return std::optional<AskFrame>{};  // the sender's side ended
  std::array<std::uint8_t, 4> length_bytes{};
  if (auto read = co_await stream.read_exact(length_bytes); !read) co_return std::unexpected(read.error());
  const std::uint32_t length = boost::endian::load_little_u32(length_bytes.data());
  if (length > kAskFrameLimit) co_return fail(ErrorKind::TooLarge, std::string(kFrameTooLarge));
  AskFrame frame{kind[0], Bytes(length)};
  if (length > 0)
    if (auto read = co_await stream.read_exact(frame.payload); !read) co_return std::unexpected(read.error());
  co_return std::optional<AskFrame>(std::move(frame));
}

}  // namespace tavrin::service::ask
