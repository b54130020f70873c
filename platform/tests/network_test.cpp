// Datagram runs over loopback, interface addresses, and reading the start of a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "tavrin/platform/file_head.hpp"
#include "tavrin/platform/network_interfaces.hpp"
#include "tavrin/platform/udp.hpp"

using namespace tavrin;
using namespace tavrin::platform;
namespace asio = boost::asio;

// A run sent in one call arrives as its datagrams, whether or not the system batched it.
TEST(Udp, ARunOfDatagramsArrivesSplitAtItsSegmentSize) {
  asio::io_context io;
  // Port 0 lets the system pick a free port for each socket, so the sends below ask b for its real
  // one.
  asio::ip::udp::endpoint lo(asio::ip::make_address("127.0.0.1"), 0);
  asio::ip::udp::socket a(io, lo), b(io, lo);
  set_udp_buffer_sizes(b.native_handle(), 1 << 20);
  enable_udp_receive_batching(b.native_handle());
  std::vector<std::uint8_t> run(2500);
  // The bytes count up and wrap at 256, so the pieces at 0, 1000 and 2000 start with 0, 232 and
  // 208, and a swapped order would show in the final comparison.
  std::iota(run.begin(), run.end(), 0);
  auto sent = send_udp(a.native_handle(), b.local_endpoint(), run, 1000);
  if (sent.status == UdpSendStatus::no_segmentation) {
    // Without segmentation the same run goes out in three calls, from offsets 0, 1000 and 2000,
    // the last cut to the 500 bytes left.
    for (std::size_t off = 0; off < run.size(); off += 1000)
      sent =
          send_udp(a.native_handle(), b.local_endpoint(),
                   std::span(run).subspan(off, std::min<std::size_t>(1000, run.size() - off)), 0);
  }
  ASSERT_EQ(sent.status, UdpSendStatus::sent) << sent.os_error;

  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(65536);
  // Blocks until the first datagram is there, so that no tries are used up before it.
  b.wait(asio::ip::udp::socket::wait_read);
  // One receive may bring one datagram or several, so the loop counts bytes; the limit on tries
  // ends it if a datagram never comes.
  for (int tries = 0; tries < 1000 && got.size() < run.size(); ++tries) {
    asio::ip::udp::endpoint from;
    auto r = receive_udp(b.native_handle(), buffer, from);
    if (!r) continue;
    EXPECT_EQ(from, a.local_endpoint());
    // Cuts a batch back into its datagrams: size 2500 with segment 1000 counts as 1000, 1000 and
    // 500.
    for (std::size_t off = 0; off < r->size; off += r->segment)
      sizes.push_back(std::min(r->segment, r->size - off));
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->size));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(got, run);
  asio::ip::udp::endpoint from;
  EXPECT_FALSE(receive_udp(b.native_handle(), buffer, from));  // nothing waits: no blocking
}

TEST(NetworkInterfaces, LoopbackIsListed) {
  auto listed = up_interface_addresses();
  ASSERT_TRUE(listed);
  EXPECT_NE(std::find(listed->begin(), listed->end(), asio::ip::make_address("127.0.0.1")),
            listed->end());
}

TEST(FileHead, ReadsAtMostTheStartAndTellsAMissingFile) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tavrin-head-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "long", std::ios::binary) << "0123456789";
  std::ofstream(dir / "short", std::ios::binary) << "01";
  auto long_head = read_file_head(dir / "long", 4);
  ASSERT_TRUE(long_head);
  EXPECT_EQ(std::string(long_head->begin(), long_head->end()), "0123");
  // A file shorter than the limit is no error: the result shrinks to the 2 bytes there are.
  auto short_head = read_file_head(dir / "short", 4);
  ASSERT_TRUE(short_head);
  EXPECT_EQ(short_head->size(), 2u);

  auto missing = read_file_head(dir / "none", 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  auto folder = read_file_head(dir, 4);  // opens, but cannot be read
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::Io);
  // Linux opens a folder for reading but fails the read with EISDIR, so the error is Io with that
  // text, unlike the NotFound of a failed open.
  EXPECT_EQ(folder.error().message, std::strerror(EISDIR));
  std::filesystem::remove_all(dir);
}
