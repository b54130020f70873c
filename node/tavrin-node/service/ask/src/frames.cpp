#include "tavrin/service/ask/frames.hpp"

#include <array>
#include <limits>
#include <string>

namespace tavrin::service::ask {

network::Task<Result<void>> write_ask_frame(network::Stream& stream, std::uint8_t kind,
                                            std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    co_return fail(ErrorKind::TooLarge, "a frame of " + std::to_string(payload.size()) +
                                            " bytes is longer than 32 bits can count");
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 5> header{kind,
                                           static_cast<std::uint8_t>(length),
                                           static_cast<std::uint8_t>(length >> 8),
                                           static_cast<std::uint8_t>(length >> 16),
                                           static_cast<std::uint8_t>(length >> 24)};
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
  const std::uint32_t length = static_cast<std::uint32_t>(length_bytes[0]) |
                               static_cast<std::uint32_t>(length_bytes[1]) << 8 |
                               static_cast<std::uint32_t>(length_bytes[2]) << 16 |
                               static_cast<std::uint32_t>(length_bytes[3]) << 24;
  if (length > kAskFrameLimit) co_return fail(ErrorKind::TooLarge, std::string(kFrameTooLarge));
  AskFrame frame{kind[0], Bytes(length)};
  if (length > 0)
    if (auto read = co_await stream.read_exact(frame.payload); !read) co_return std::unexpected(read.error());
  co_return std::optional<AskFrame>(std::move(frame));
}

}  // namespace tavrin::service::ask
