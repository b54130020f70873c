// What a member holds for the calls of its peers stays bounded, whatever a peer sends.
#include <gtest/gtest.h>

#include <array>

#include "fixture.hpp"

namespace tavrin::consensus::transport::testing {

using namespace raft;  // the core's vocabulary
namespace {

using namespace std::chrono_literals;

// A frame's length announcing the largest frame, then `bytes` of it.
network::Task<Result<network::Stream>> start_frame(network::Connection& conn, std::size_t bytes) {
  auto s = co_await conn.open_stream();
  if (!s) co_return s;
  const std::array<std::uint8_t, 4> largest{0x00, 0x00, 0x00, 0x01};  // 16 MiB
  if (auto w = co_await s->write(largest); !w) co_return std::unexpected(w.error());
  if (bytes > 0) {
    const std::vector<std::uint8_t> part(bytes, '[');
    (void)co_await s->write(part);  // refused streams are reset: not an error here
  }
  co_return s;
}

TEST(RaftServerBounds, APeerSendingPartsOfFramesHoldsNoMoreThanItsShare) {
  asio::io_context io;
  LocalCluster cluster(io, 3);
  auto& served = *cluster.members[0];
  auto& fair = *cluster.members[1];
  auto& flood = *cluster.members[2];
  ServerLimits limits;
  limits.connection_bytes = 1u << 20;
  limits.peer_bytes = 3u << 19;
  limits.frame_time = 2000ms;
  served.handler->limits = limits;
  const auto& held = served.handler->call_bytes();

  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    network::NodeAddr to{served.endpoint->id(), {served.endpoint->local_addr()}, {}};
    auto lengths = co_await flood.endpoint->connect(to, std::string(network::kAlpnRaft));
    auto parts = co_await flood.endpoint->connect(to, std::string(network::kAlpnRaft));
    EXPECT_TRUE(lengths && parts);
    if (!lengths || !parts) co_return;
    // Streams that announce the largest frame and send nothing of it, on one connection; streams
    // that send a part of it, on another. A member that took in each announced length would hold
    // 4 GiB.
    std::vector<network::Stream> open;
    for (int i = 0; i < 200; ++i)
      if (auto s = co_await start_frame(*lengths, 0)) open.push_back(std::move(*s));
    for (int i = 0; i < 40; ++i)
      if (auto s = co_await start_frame(*parts, 100000)) open.push_back(std::move(*s));
    EXPECT_EQ(open.size(), 240u);
    co_await pause(300ms);
    EXPECT_GT(held.peak(), limits.connection_bytes / 2);  // the flood arrived
    EXPECT_LE(held.peak(), limits.peer_bytes);

    // Another member is served meanwhile.
    auto answer = co_await call_direct(fair.transport, served.endpoint->id(), vote_call());
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text);

    // At their deadline the incomplete frames are dropped with their streams.
    co_await pause(limits.frame_time + 500ms);
    EXPECT_EQ(held.held(), 0u);
    std::array<std::uint8_t, 16> buffer{};
    auto read = co_await open.front().read_some(buffer);
    EXPECT_FALSE(read);
    auto late = co_await open.back().read_some(buffer);
    EXPECT_FALSE(late);
    lengths->close(0, "done");
    parts->close(0, "done");
  }));
  EXPECT_LE(held.peak(), limits.peer_bytes);
}

TEST(RaftServerBounds, ASnapshotOverTheLimitIsRefused) {
  asio::io_context io;
  LocalCluster cluster(io, 1);
  auto& m = *cluster.members[0];
  struct Case {
    std::uint64_t offset;
    std::size_t bytes;
    bool refused;
  } cases[] = {
      {kMaxSnapshotBytes - 8, 8, false},
      {kMaxSnapshotBytes - 8, 9, true},
      {kMaxSnapshotBytes + 1, 0, true},
      {UINT64_MAX, 2, true},
  };
  ASSERT_TRUE(run_on(io, [&]() -> network::Task<void> {
    for (const auto& c : cases) {
      InstallSnapshotRequest request;
      request.vote = Vote{{1, 1}, true};
      request.meta.snapshot_id = "s";
      request.offset = c.offset;
      request.data = Bytes(c.bytes, 1);
      Call call{call::Snapshot{std::move(request)}};
      const NodeId caller = m.endpoint->id();
      Answer answer = co_await m.handler->serve_call(caller, std::move(call));
      EXPECT_EQ(std::holds_alternative<answer::Refused>(answer.v), c.refused)
          << c.offset << "+" << c.bytes;
    }
  }));
}

}  // namespace
}  // namespace tavrin::consensus::transport::testing
