// Links that leave a node: to the next node, to the replica (with its confirmations), and frame
// sends.
#include "tavrin/ring/links.hpp"

#include <fmt/format.h>

#include "tavrin/network/refusal.hpp"
#include "tavrin/ring/say.hpp"
#include "tavrin/ring/take_over.hpp"

namespace tavrin::ring {

// Carries frames out of a node, forward to the next one and as copies to its own replica. Both
// kinds of link are maps from a layer to a stream: forward streams are keyed by a window's end
// layer, replica streams by its begin layer, and a send looks its stream up there.
// connect_next_node and open_replica_links fill the maps. When a forward write fails,
// send_to_next_node moves the same NextLink over to the next node's replica and writes the frame
// again. Trouble with the own replica is only reported: its map is emptied, and later sends to it
// return at once.
Task<Result<void>> write_ring_frame(network::Stream& stream, const HiddenFrameHeader& header,
                                    std::span<const std::uint8_t> payload) {
  auto encoded = protocol::write_frame_header(header);
  co_return co_await network::write_frame(stream, encoded, header.payload_len, payload);
}

namespace {

// Opens one forward stream per window that does not end with the output head, at its end layer.
Task<Result<std::map<std::uint32_t, network::Stream>>> open_forward_streams(
    network::Connection& connection, const std::vector<WindowSpec>& windows) {
  std::map<std::uint32_t, network::Stream> streams;
  for (const auto& w : windows) {
    // An end beyond layer_count takes in the output head, so no hidden state leaves that window.
    // With 32 layers, a window ending at 32 gets a stream and one ending at 33 gets none.
    if (w.window.end > w.layer_count) continue;
    auto s = co_await network::open_link(connection, w.window.end);
    // One refused stream fails the whole set, so a caller never gets a link that lacks some of its
    // windows.
    if (!s) co_return std::unexpected(s.error());
    streams.insert_or_assign(w.window.end, std::move(*s));
  }
  co_return streams;
}

// Reads the replica's copy confirmations into the cell until the stream or the cell goes.
Task<void> read_confirmations(network::Connection connection, WatchSender<CopyConfirmation> cell) {
  // The replica opens this stream itself, and each confirmation on it is exactly 12 bytes. A short
  // read therefore ends the loop instead of decoding half a record.
  auto stream = co_await connection.accept_stream();
  if (stream) {
    for (;;) {
      std::array<std::uint8_t, 12> buf{};
      if (!co_await stream->read_exact(buf)) break;
      if (!cell.send(CopyConfirmation::decode(buf))) break;
    }
  }
  // Each way out passes here, also when no stream was accepted, so the sending end does not
  // outlive the reading.
  cell.reset();
}

}  // namespace

// Dials until a connection has all its forward streams. Unless when_gone is GiveUp, failed dials
// are retried without a bound; a link that is refused for another reason than not being ready ends
// the call in either mode.
Task<Result<NextLink>> connect_next_node(network::Endpoint& endpoint, const RingPeers& peers,
                                         const std::vector<WindowSpec>& windows,
                                         WhenNextGone when_gone,
                                         std::optional<Clock::time_point> not_ready_since) {
  bool replica_turn = false;
  bool said_not_ready = false;
  // With GiveUp: whether the next node, and its replica, failed a dial.
  bool next_failed = false, replica_failed = !peers.next_replica;
  for (;;) {
    const bool to_replica = replica_turn && peers.next_replica;
    const PeerAddress& candidate = to_replica ? *peers.next_replica : peers.next;
    // The turn changes on every pass, also after a "not ready" answer: with a replica the dials go
    // next, replica, next; without one they all go to the next node.
    replica_turn = !replica_turn;
    auto conn = co_await network::connect_link(endpoint, peers.relay, candidate);
    if (!conn) {
      // A node that has just answered "not ready" is alive and starting (its loop busy, a
      // handshake late): it is waited for within the not-ready wait, unless its port refuses.
      const bool starting = not_ready_since && Clock::now() - *not_ready_since < kNotReadyWait;
      if (when_gone == WhenNextGone::GiveUp) {
        (to_replica ? replica_failed : next_failed) = true;
        if (next_failed && replica_failed) {
          // Only the next node's own port is probed. A refusal ends the call even within the
          // not-ready wait, while silence ends it only once that wait is over or never began.
          if (co_await network::port_refuses(endpoint.executor(), peers.next.addr))
            co_return fail(ErrorKind::Unavailable, std::string(kNextGone));
          if (!starting) co_return fail(ErrorKind::Unavailable, std::string(kNextSilent));
        }
      }
      say(fmt::format("waiting for the next node ({})", conn.error().message));
      if (starting)
        co_await sleep_for(kNotReadyPause);
      else
        co_await sleep_for(std::chrono::seconds(1));
      continue;
    }
    auto streams = co_await open_forward_streams(*conn, windows);
    if (streams) co_return NextLink{*conn, std::move(*streams)};
    // A device whose ring is still starting answers, and closes the link: it is dialled again.
    if (closed_as_not_ready(conn->close_info())) {
      // Set once and kept, so the wait runs from the first "not ready" and further answers of that
      // kind do not extend it. A time handed in by the caller counts in the same way.
      if (!not_ready_since) not_ready_since = Clock::now();
      if (Clock::now() - *not_ready_since < kNotReadyWait) {
        if (!said_not_ready)
          say(fmt::format("waiting for the next node to run its ring ({})",
                          streams.error().message));
        said_not_ready = true;
        co_await sleep_for(kNotReadyPause);
        continue;
      }
    }
    // The next node would not take the link (it follows another plan, or its ring went
    // meanwhile): nothing can go through it now, and a question asked again meets the ring placed
    // anew.
    const auto info = conn->close_info();
    conn->close(0, "session over");
    if (info && info->by_peer && info->kind == network::CloseInfo::Kind::application &&
        info->code == kCloseNotPrevious)
      co_return fail(ErrorKind::Unavailable, std::string(kNextFollowsAnother));
    co_return fail(ErrorKind::Unavailable, streams.error().message);
  }
}

// Never fails towards the caller: with no replica, a failed dial or a refused stream it returns
// empty links, and the node works on without a mirror.
Task<ReplicaLinks> open_replica_links(network::Endpoint& endpoint, const RingPeers& peers,
                                      const std::vector<WindowSpec>& windows) {
  if (!peers.replica) co_return ReplicaLinks{};
  auto conn = co_await network::connect_link(endpoint, peers.relay, *peers.replica);
  if (!conn) {
    say(fmt::format("no replica for these windows ({})", conn.error().message));
    co_return ReplicaLinks{};
  }
  ReplicaLinks links;
  for (const auto& w : windows) {
    auto s = co_await network::open_link(*conn, w.window.begin);
    if (!s) {
      say(fmt::format("the replica refused the link for layer {} ({})", w.window.begin,
                      s.error().message));
      // Windows are mirrored all or none; the streams already opened are given up with the refused
      // one.
      links.streams.clear();
      conn->close(0, "session over");
      co_return ReplicaLinks{};
    }
    links.streams.insert_or_assign(w.window.begin, std::move(*s));
  }
  say(fmt::format("mirroring {} window(s) to the replica", links.streams.size()));
  // The reader task gets the sending end and the links keep the receiving end, where
  // await_copy_confirmation waits. The cell starts with a default confirmation.
  auto [sender, receiver] = make_watch<CopyConfirmation>(endpoint.executor(), CopyConfirmation{});
  links.connection = *conn;
  links.confirmations = std::move(receiver);
  // The links own the task group, which ties the reader's life to theirs. It is started only after
  // all streams are open, so the early returns above leave no task behind.
  links.confirmation_reader =
      std::make_unique<TaskGroup>(endpoint.executor(), on_ring_task_failure);
  links.confirmation_reader->spawn(read_confirmations(*conn, std::move(sender)));
  co_return links;
}

Task<void> send_to_replica(std::map<std::uint32_t, network::Stream>& streams, std::uint32_t layer,
                           const HiddenFrameHeader& header, std::span<const std::uint8_t> payload) {
  auto it = streams.find(layer);
  // A layer without a stream is skipped silently, which is also how a dropped replica is passed
  // over.
  if (it == streams.end()) co_return;
  if (auto w = co_await write_ring_frame(it->second, header, payload); !w) {
    say(fmt::format("the replica fell behind and was dropped ({})", w.error().message));
    // Clears every layer, not just the failed one, because a replica that misses frames of one
    // window is no longer a full copy. This also invalidates the iterator, so nothing may use it
    // afterwards.
    streams.clear();
  }
}

Task<void> send_copy_to_replica(std::map<std::uint32_t, network::Stream>& streams,
                                std::uint32_t layer, HiddenFrameHeader header,
                                std::span<const std::uint8_t> payload) {
  // The header came by value, so the caller's own stays without the copy flag and can still be
  // sent forward.
  header.flags = static_cast<std::uint16_t>(header.flags | kCopy);
  co_await send_to_replica(streams, layer, header, payload);
}

Task<void> await_copy_confirmation(ReplicaLinks& mirror, std::uint64_t request,
                                   std::uint32_t position) {
  if (!mirror.confirmations || mirror.streams.empty()) co_return;
  const auto deadline = Clock::now() + kConfirmationWait;
  // A later position covers the earlier ones: a confirmation for position 12 satisfies a wait for
  // 10, but only for the same request.
  const bool confirmed = co_await mirror.confirmations->wait_for(
      [&](const CopyConfirmation& c) { return c.request_id == request && c.position >= position; },
      deadline);
  if (confirmed) co_return;
  say("the replica did not confirm a copy in time and was dropped");
  // Dropping both makes the next call return at its first check, so a silent replica costs the
  // full wait only once.
  mirror.streams.clear();
  mirror.confirmations.reset();
}

namespace {

void count_sent(const RingContext& context, const HiddenFrameHeader& header, bool after_take_over) {
  if (!context.work || !counts_as_sent(header.flags, after_take_over)) return;
  WorkCounts d;
  d.tokens_sent = header.token_count;
  context.work->add_work(header.request_id, d);
}

// Dials the next node's replica, pausing between failed dials, at most kReplicaRetries + 1 times.
Task<Result<network::Connection>> dial_next_replica(network::Endpoint& endpoint,
                                                    const RingPeers& peers) {
  ReplicaDials dials;
  for (;;) {
    auto conn = co_await network::connect_link(endpoint, peers.relay, *peers.next_replica);
    if (conn) co_return conn;
    // When the tries are used up, the error of the last dial is the one returned.
    if (!dials.again()) co_return std::unexpected(conn.error());
    say(fmt::format("the replica does not answer yet ({}), again", conn.error().message));
    co_await sleep_for(kReplicaRetryPause);
  }
}

}  // namespace

// False covers both a missing stream and a failed write, and in either case send_to_next_node
// turns to the replica. Tokens are counted only after a write that succeeded.
Task<bool> write_to_next(const RingContext& context, NextLink& next,
                         const HiddenFrameHeader& header, std::span<const std::uint8_t> payload,
                         std::uint32_t layer) {
  auto it = next.streams.find(layer);
  if (it == next.streams.end()) co_return false;
  auto w = co_await write_ring_frame(it->second, header, payload);
  if (w) {
    count_sent(context, header, false);
    co_return true;
  }
  say(fmt::format("the next node stopped answering ({})", w.error().message));
  co_return false;
}

Task<Result<void>> take_over_next_link(network::Endpoint& endpoint, const RingPeers& peers,
                                       const RingContext& context, NextLink& next) {
  // Has to come first, since dial_next_replica dereferences next_replica without a check of its
  // own.
  if (!peers.next_replica) co_return fail(ErrorKind::Unavailable, std::string(kNoStandIn));
  auto conn = co_await dial_next_replica(endpoint, peers);
  if (!conn) co_return std::unexpected(conn.error());
  auto streams = co_await open_forward_streams(*conn, context.windows);
  if (!streams) {
    conn->close(0, "session over");
    co_return std::unexpected(streams.error());
  }
  // The old link is touched only now that the replica's streams are open, so a failed take-over
  // leaves next as it was. Its streams go before the connection that carries them is closed.
  next.streams.clear();
  if (next.connection.valid() && !next.connection.is_closed())
    next.connection.close(0, "replaced by the replica");
  next.connection = *conn;
  next.streams = std::move(*streams);
  ++next.takeovers;
  say("the replica of the next window took over");
  co_return Result<void>{};
}

Task<Result<void>> write_again_to_next(const RingContext& context, NextLink& next,
                                       const HiddenFrameHeader& header,
                                       std::span<const std::uint8_t> payload, std::uint32_t layer) {
  auto it = next.streams.find(layer);
  if (it == next.streams.end()) co_return fail("the replica holds no link for this window");
  HiddenFrameHeader resent = header;
  resent.flags = static_cast<std::uint16_t>(header.flags | kResent);
  if (auto w = co_await write_ring_frame(it->second, resent, payload); !w) co_return w;
  // Counting gets the header without kResent; the true argument is what tells it that a take-over
  // came before.
  count_sent(context, header, true);
  co_return Result<void>{};
}

// Makes one take-over and one second write at most; if that write fails too, its error goes to the
// caller.
Task<Result<void>> send_to_next_node(network::Endpoint& endpoint, const RingPeers& peers,
                                     const RingContext& context, NextLink& next,
                                     const HiddenFrameHeader& header,
                                     std::span<const std::uint8_t> payload, std::uint32_t layer) {
  if (co_await write_to_next(context, next, header, payload, layer)) co_return Result<void>{};
  if (auto taken = co_await take_over_next_link(endpoint, peers, context, next); !taken)
    co_return taken;
  co_return co_await write_again_to_next(context, next, header, payload, layer);
}

HiddenFrameHeader cache_lost_marker(const HiddenFrameHeader& header) {
  HiddenFrameHeader marker = header;
  marker.flags = static_cast<std::uint16_t>(header.flags | kCacheLost);
  // The marker goes without a payload, so its length must be zero or it would announce bytes that
  // do not follow. The request and the other flags stay as they were.
  marker.payload_len = 0;
  return marker;
}

}  // namespace tavrin::ring
