/*
 * Checks the framing of join messages, a four-byte little-endian length and then the encoded
 * message, by running the real reader and writer over an in-memory stream. What a test writes
 * lands in one buffer and is copied to the other to be read back, while hand-made frames exercise
 * the size limit and streams that stop early.
 */
#include "tavrin/membership/join_frame.hpp"

#include <gtest/gtest.h>

#include "tavrin/v1/membership.hpp"

#include "tavrin/test_support/run.hpp"

namespace tavrin::membership {
namespace {

// A stream over a byte buffer: reads fail once the buffer runs out.
struct MemoryStream {
  Bytes in{};
  std::size_t pos = 0;
  Bytes out{};
  std::size_t writes = 0;

  boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    ++writes;
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> b) {
    // A short read fails without moving pos or handing out part of the data, and pos never passes
    // the end, so the subtraction cannot wrap.
    if (in.size() - pos < b.size()) co_return fail("stream ended early");
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), b.size(), b.begin());
    pos += b.size();
    co_return Result<void>{};
  }
};

using test_support::run_to_value;

// The header announces n bytes while body zero bytes follow, so the two can be made to disagree:
// frame(10, 3) promises ten bytes and delivers three.
Bytes frame(std::uint32_t n, std::size_t body) {
  auto h = join_frame_header(n);
  Bytes b(h.begin(), h.end());
  b.resize(4 + body);
  return b;
}

TEST(JoinFrame, RoundTripAndLittleEndian) {
  MemoryStream s;
  v1::JoinResponse sent;
  sent.accepted = true;
  sent.cluster_name = "home";
  ASSERT_TRUE(run_to_value(write_join_message(s, sent)));
  EXPECT_EQ(s.writes, 2u);
  // The low byte comes first, so for a message under 256 bytes it holds the whole length and the
  // next byte is 0.
  EXPECT_EQ(s.out[0], s.out.size() - 4);
  EXPECT_EQ(s.out[1], 0);
  s.in = s.out;
  auto got = run_to_value(read_join_message<v1::JoinResponse>(s));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->accepted);
  EXPECT_EQ(got->cluster_name, "home");

  const Bytes le{0x10, 0, 0, 0};
  // Read as big-endian, these bytes would be 268435456 instead of 16.
  EXPECT_EQ(join_frame_length(std::span<const std::uint8_t, 4>(le.data(), 4)).value(), 16u);
}

TEST(JoinFrame, ReaderLimitsAndShortStreams) {
  // The first stream ends inside the header, the second inside the body. The third has no body at
  // all, so its error shows that the length is refused before any body is read.
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{0, 0}, "reading a join message: stream ended early"},
      {frame(10, 3), "reading a join message: stream ended early"},
      {frame(65537, 0), "join message: too large"},
  };
  for (const auto& [bytes, error] : cases) {
    MemoryStream s{.in = bytes};
    auto r = run_to_value(read_join_message<v1::JoinResponse>(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, error);
  }
  // 64 KiB is allowed (the body below is not a valid message, so only the decode fails).
  MemoryStream big{.in = frame(65536, 65536)};
  auto r = run_to_value(read_join_message<v1::JoinRequest>(big));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("join message: failed to decode")) << r.error().message;
  // An empty body is a message with every field at its default.
  MemoryStream empty{.in = frame(0, 0)};
  auto e = run_to_value(read_join_message<v1::JoinResponse>(empty));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->accepted);
  EXPECT_TRUE(e->reason.empty());
}

}  // namespace
}  // namespace tavrin::membership
