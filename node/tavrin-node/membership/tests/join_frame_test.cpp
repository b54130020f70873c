#include "tavrin/membership/join_frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <tavrin/v1/membership.hpp>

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
    if (in.size() - pos < b.size()) co_return fail("stream ended early");
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), b.size(), b.begin());
    pos += b.size();
    co_return Result<void>{};
  }
};

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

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
  ASSERT_TRUE(run(write_join_message(s, sent)));
  EXPECT_EQ(s.writes, 2u);
  EXPECT_EQ(s.out[0], s.out.size() - 4);
  EXPECT_EQ(s.out[1], 0);
  s.in = s.out;
  auto got = run(read_join_message<v1::JoinResponse>(s));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->accepted);
  EXPECT_EQ(got->cluster_name, "home");

  const Bytes le{0x10, 0, 0, 0};
  EXPECT_EQ(join_frame_length(std::span<const std::uint8_t, 4>(le.data(), 4)).value(), 16u);
}

TEST(JoinFrame, ReaderLimitsAndShortStreams) {
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{0, 0}, "reading a join message: stream ended early"},
      {frame(10, 3), "reading a join message: stream ended early"},
      {frame(65537, 0), "join message: too large"},
  };
  for (const auto& [bytes, error] : cases) {
    MemoryStream s{.in = bytes};
    auto r = run(read_join_message<v1::JoinResponse>(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, error);
  }
  // 64 KiB is allowed (the body below is not a valid message, so only the decode fails).
  MemoryStream big{.in = frame(65536, 65536)};
  auto r = run(read_join_message<v1::JoinRequest>(big));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("join message: failed to decode")) << r.error().message;
  // An empty body is a message with every field at its default.
  MemoryStream empty{.in = frame(0, 0)};
  auto e = run(read_join_message<v1::JoinResponse>(empty));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->accepted);
  EXPECT_TRUE(e->reason.empty());
}

}  // namespace
}  // namespace tavrin::membership
