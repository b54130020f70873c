// Taking ring links: the acceptor loop, its sessions' frame readers, and the head's frame router.
#include "tavrin/ring/acceptor.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "tavrin/ring/say.hpp"
#include "tavrin/ring/take_over.hpp"

namespace tavrin::ring {

// Wraps the receiving end together with a lock in one shared object, so that more than one taker
// can draw connections from it through take_ring_connection. The sender goes to
// accept_ring_connections.
ConnectionQueueEnds make_connection_queue(asio::any_io_executor ex, std::size_t capacity) {
  auto ch = make_channel<network::Connection>(ex, capacity);
  return ConnectionQueueEnds{std::move(ch.sender),
                             std::make_shared<ConnectionQueue>(ex, std::move(ch.receiver))};
}

// Runs until the endpoint yields no more connections. Once the queue's receiving end is gone, a
// failed send does not end the loop: every further connection is accepted and closed at once, so
// the node that dialled is told instead of left waiting.
Task<void> accept_ring_connections(std::shared_ptr<network::Endpoint> endpoint,
                                   Sender<network::Connection> queue) {
  for (;;) {
    auto conn = co_await endpoint->accept();  // handshake already confirmed
    if (!conn) co_return;
    if (!co_await queue.send(*conn)) conn->close(0, "session over");
  }
}

// A window that begins at layer 0 takes no link from a previous node, so it is not counted.
// Windows beginning at 0 and 16 give 1; a single window beginning at 0 gives 0, which
// open_ring_session treats as a session without links.
std::size_t expected_links(const std::vector<WindowSpec>& windows) {
  return static_cast<std::size_t>(std::count_if(
      windows.begin(), windows.end(), [](const WindowSpec& w) { return w.window.begin != 0; }));
}

namespace {

// Reports the end of a session whose readers can no longer do it. The departure travels in the
// same queue as the frames, so the reader of that queue sees it after the frames queued before it.
Task<void> send_departure(network::Connection connection, NodeId peer, std::uint64_t session,
                          FrameQueueSender frames) {
  const bool clean = co_await departure_is_clean(connection);
  LinkEvent departure(Departure{session, peer, clean});
  (void)co_await frames.send(std::move(departure));
}

}  // namespace

Task<void> watch_linkless_session(network::Connection connection, NodeId peer,
                                  std::uint64_t session, FrameQueueSender frames) {
  // The frame queue's closing is seen by polling: it has no waiter of its own for senders.
  while (!connection.is_closed()) {
    if (frames.closed()) co_return;
    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first, the closing or the tick, cancels the other, and the loop then
    // looks at both conditions again. A closed frame queue is therefore noticed within about 200
    // ms. The error code keeps the cancelled timer from throwing.
    asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    boost::system::error_code ec;
    co_await (connection.wait_closed() ||
              tick.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  }
  if (frames.closed()) co_return;
  LinkEvent departure(Departure{session, peer, is_clean_close(connection.close_info())});
  (void)co_await frames.send(std::move(departure));
}

// Returns nothing only when the queue has ended. Refused connections are closed here and the wait
// goes on, so a stranger cannot end the caller's loop. With an empty `prev` every connection is
// refused.
Task<std::optional<network::Connection>> take_ring_connection(ConnectionQueue& queue,
                                                              const std::vector<NodeId>& prev) {
  for (;;) {
    std::optional<network::Connection> next;
    {
      // The lock covers the receive alone, so one taker at a time waits on the receiver, and it is
      // free again before the connection is examined.
      auto guard = co_await queue.lock.lock();
      next = co_await queue.receiver.receive();
    }
    if (!next) co_return std::nullopt;
    if (std::find(prev.begin(), prev.end(), next->remote_id()) == prev.end()) {
      say(fmt::format("refused a connection from {}, not the previous node",
                      next->remote_id().text()));
      next->close(kCloseNotPrevious, "not the previous node");
      continue;
    }
    co_return *next;
  }
}

namespace {

// Closes a connection whose links are still being set up when the timer fires; cancelling the
// timer ends it.
struct SetupWatch {
  explicit SetupWatch(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  // Set only when the timer really fired. It lets open_ring_session tell a setup that took too
  // long from a previous node that left, since both show up as a failed accept or read.
  bool late = false;
};

Task<void> close_when_late(std::shared_ptr<SetupWatch> watch, network::Connection conn) {
  boost::system::error_code ec;
  co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // An error here means the timer was cancelled, because the setup finished or failed by itself:
  // the connection is then left alone.
  if (ec) co_return;
  // Set before the close, because the close makes the pending accept or read fail and the failure
  // path reads this flag to choose its text.
  watch->late = true;
  if (!conn.is_closed()) conn.close(1, kLinkSetupLate);
}

}  // namespace

// Takes the expected links one after another: accept a stream, read its header, find the window
// that begins at the header's layer, start a reader for it. The links may come in any order, since
// the header and not the position picks the window. On return the readers run on in `links`, which
// the caller must wait for.
Task<Result<void>> open_ring_session(std::uint64_t number, network::Connection conn,
                                     RingContextPtr context, FrameQueueSender frames,
                                     TaskGroup& links, std::chrono::milliseconds limit) {
  const NodeId peer = conn.remote_id();
  const std::size_t expected = expected_links(context->windows);
  auto ex = co_await asio::this_coro::executor;
  auto readers = std::make_shared<SessionLinks>(ex, std::max<std::size_t>(expected, 1));
  if (expected == 0) {
    links.spawn(watch_linkless_session(conn, peer, number, frames));
    co_return Result<void>{};
  }
  auto watch = std::make_shared<SetupWatch>(ex);
  // The limit covers the setup of all the links together, not each one: the timer is not set again
  // between streams.
  watch->timer.expires_after(limit);
  links.spawn(close_when_late(watch, conn));
  const auto limits = FrameLimits::of(context->hidden_size, context->max_tokens);
  std::size_t started = 0;
  // A session that fails part-way still reports its end: the readers that did start count alone.
  auto failed = [&](std::string text) -> Result<void> {
    // The watch runs in `links` as well, so without the cancel whoever waits for that group would
    // wait until the limit had passed.
    watch->timer.cancel();
    if (watch->late) text = fmt::format("{} within {} ms", kLinkSetupLate, limit.count());
    const std::size_t missing = expected - started;
    // Readers that were never started cannot count themselves out, so they are taken off here.
    // With three links expected and one started, two are taken off and the running reader is the
    // last one. The minimum keeps the unsigned count from wrapping below zero.
    readers->live_readers -= std::min(readers->live_readers, missing);
    if (started > 0 && readers->live_readers == 0 && !frames.closed())
      links.spawn(send_departure(conn, peer, number, frames));
    return fail(std::move(text));
  };
  for (std::size_t i = 0; i < expected; ++i) {
    auto stream = co_await conn.accept_stream();
    if (!stream) co_return failed("the previous node left");
    std::array<std::uint8_t, network::kLinkHeaderSize> raw{};
    if (auto r = co_await stream->read_exact(raw); !r)
      co_return failed("reading a link header: " + r.error().message);
    auto layer = network::decode_link_header(raw);
    if (!layer) co_return failed("a link starts with an unknown magic");
    auto w = std::find_if(context->windows.begin(), context->windows.end(),
                          [&](const WindowSpec& s) { return s.window.begin == *layer; });
    if (w == context->windows.end())
      co_return failed(
          fmt::format("the previous node feeds layer {}, which this node does not hold", *layer));
    const auto index = static_cast<std::size_t>(w - context->windows.begin());
    links.spawn(read_link_frames(std::move(*stream), conn, peer, number, index, frames, readers,
                                 context->work, limits));
    ++started;
  }
  watch->timer.cancel();
  // The timer can fire while the last link is being set up; the connection is closed by then, so
  // the session counts as failed. The empty text is replaced inside `failed` because `late` is
  // set.
  if (watch->late) co_return failed("");
  co_return Result<void>{};
}

namespace {

// The link of a session that is cancelled while it is open (the ring on this node stopped): it is
// closed so that the previous node, and in the end the head, ends the answers it carries now. A
// link dropped without a close would stay open, and those answers would wait for the ring's
// silence limit.
struct CloseUnlessEnded {
  explicit CloseUnlessEnded(network::Connection c) : conn(std::move(c)) {}
  // A copy would bring a second destructor that closes the link, so copying is ruled out.
  CloseUnlessEnded(const CloseUnlessEnded&) = delete;
  CloseUnlessEnded& operator=(const CloseUnlessEnded&) = delete;
  ~CloseUnlessEnded() {
    if (!ended && conn.valid() && !conn.is_closed()) conn.close(kCloseRingBroken, kRingStopped);
  }
  network::Connection conn;
  bool ended = false;
};

// One session from its setup until its frame readers have ended; cancelling it cancels them and
// closes its link.
Task<void> ring_session(std::uint64_t number, network::Connection conn, RingContextPtr context,
                        FrameQueueSender frames, bool quiet) {
  // Declared before the task group and so destroyed after it: on cancellation the readers go
  // first, then the link is closed. It takes its own handle to the connection before `conn` is
  // moved away below.
  CloseUnlessEnded link(conn);
  TaskGroup links(co_await asio::this_coro::executor, on_ring_task_failure);
  auto r = co_await open_ring_session(number, std::move(conn), std::move(context),
                                      std::move(frames), links);
  if (!quiet)
    say(r ? std::string("ring session started")
          : fmt::format("a session did not open ({})", r.error().message));
  co_await links.wait();
  // Reached only when the wait returned normally. A cancelled session is unwound before this line,
  // and the destructor then closes the link.
  link.ended = true;
}

// Each connection gets a session of its own and the loop goes straight back to the queue, so
// sessions may overlap. Numbers rise from 1 in the order of arrival, and route_head_frames relies
// on that order to tell an old session from a newer one.
Task<void> acceptor_loop(std::shared_ptr<ConnectionQueue> queue, std::vector<NodeId> prev,
                         RingContextPtr context, FrameQueueSender frames, bool quiet) {
  TaskGroup sessions(co_await asio::this_coro::executor, on_ring_task_failure);
  for (std::uint64_t number = 1;; ++number) {
    auto conn = co_await take_ring_connection(*queue, prev);
    if (!conn) {
      if (!quiet) say("no more sessions (the endpoint closed)");
      break;
    }
    sessions.spawn(ring_session(number, std::move(*conn), context, frames, quiet));
  }
  // No new session can come, but the open ones are still served to their end.
  co_await sessions.wait();
}

}  // namespace

Task<void> accept_sessions(std::shared_ptr<ConnectionQueue> queue, std::vector<NodeId> prev,
                           RingContextPtr context, FrameQueueSender frames) {
  return acceptor_loop(std::move(queue), std::move(prev), std::move(context), std::move(frames),
                       false);
}

Task<void> accept_head_sessions(std::shared_ptr<ConnectionQueue> queue, std::vector<NodeId> prev,
                                RingContextPtr context, FrameQueueSender frames) {
  return acceptor_loop(std::move(queue), std::move(prev), std::move(context), std::move(frames),
                       true);
}

Task<void> route_head_frames(FrameQueueReceiver frames, RouteLookup routes,
                             std::shared_ptr<WatchSender<std::optional<NodeId>>> departures) {
  // The highest session number from which a frame was seen, for each previous node. Only frames
  // raise it, not the mere opening of a session.
  std::map<NodeId, std::uint64_t> latest_sessions;
  for (;;) {
    auto event = co_await frames.receive();
    if (!event) co_return;
    if (auto* f = std::get_if<ReceivedFrame>(&*event)) {
      auto& latest = latest_sessions[f->peer];
      latest = std::max(latest, f->session);
      auto route = routes ? routes(f->header.request_id) : std::nullopt;
      // No route means that nobody here waits for this request's frames, so the frame is dropped.
      // A missing lookup drops them all.
      if (!route) continue;
      // The result of the send is ignored: a request that no longer listens loses its frame, and
      // the loop goes on for the others.
      RoutedFrame routed{std::move(f->payload), f->header, f->window};
      (void)co_await route->send(std::move(routed));
      continue;
    }
    const auto* d = std::get_if<Departure>(&*event);
    if (!d || d->clean) continue;
    // An older link that breaks after the node has already delivered frames through a newer one is
    // no loss. If frames of session 5 were seen, an unclean end of session 3 is skipped, while an
    // unclean end of session 5 is published.
    if (auto it = latest_sessions.find(d->peer);
        it != latest_sessions.end() && it->second > d->session)
      continue;
    if (departures) (void)departures->send(d->peer);
  }
}

}  // namespace tavrin::ring
