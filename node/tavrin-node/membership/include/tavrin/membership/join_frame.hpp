#pragma once
// Framing of the two messages of a join stream: a 4-byte little-endian length, then the protobuf
// body. A reader takes bodies of at most 64 KiB and allocates exactly the announced size.
//
// The stream is any object with
//   boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>);
//   boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t>);
// where read_exact fails when the stream ends early (the peer stream of the endpoint, or a test's).
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/endian/conversion.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::membership {

inline constexpr std::uint32_t kMaxJoinMessageBytes = 65536;

inline std::array<std::uint8_t, 4> join_frame_header(std::uint32_t length) {
  std::array<std::uint8_t, 4> header{};
  boost::endian::store_little_u32(header.data(), length);
  return header;
}

// The announced body length, refused above 64 KiB with "join message: too large" (kind TooLarge).
[[nodiscard]] inline Result<std::uint32_t> join_frame_length(
    std::span<const std::uint8_t, 4> header) {
  const std::uint32_t n = boost::endian::load_little_u32(header.data());
  if (n > kMaxJoinMessageBytes) return fail(ErrorKind::TooLarge, "join message: too large");
  return n;
}

template <class Stream, class Message>
boost::asio::awaitable<Result<void>> write_join_message(Stream& stream, const Message& message) {
  const Bytes body = message.encode_to_bytes();
  if (body.size() > std::numeric_limits<std::uint32_t>::max())
    co_return fail("join message: too large");
  const auto header = join_frame_header(static_cast<std::uint32_t>(body.size()));
  if (auto r = co_await stream.write_all(header); !r)
    co_return fail("writing a join message: " + r.error().message);
  if (auto r = co_await stream.write_all(body); !r)
    co_return fail("writing a join message: " + r.error().message);
  co_return Result<void>{};
}

template <class Message, class Stream>
boost::asio::awaitable<Result<Message>> read_join_message(Stream& stream) {
  std::array<std::uint8_t, 4> header{};
  if (auto r = co_await stream.read_exact(header); !r)
    co_return fail("reading a join message: " + r.error().message);
  auto n = join_frame_length(header);
  if (!n) co_return std::unexpected(n.error());
  Bytes body(*n);
  if (auto r = co_await stream.read_exact(body); !r)
    co_return fail("reading a join message: " + r.error().message);
  auto message = Message::decode(body);
  if (!message) co_return fail("join message: " + message.error().message());
  co_return std::move(*message);
}

}  // namespace tavrin::membership
