// The node loop of a ring member that is not the head, and the handling of one frame of a window.
#include "tavrin/ring/session.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include <boost/endian/conversion.hpp>

#include <fmt/format.h>

#include "tavrin/ring/say.hpp"
#include "tavrin/ring/session_core.hpp"
#include "tavrin/ring/step_counters.hpp"

namespace tavrin::ring {

bool has_kept_cache(const RingContext& context) {
  std::lock_guard lock(context.kept_lock);
  return !context.kept.empty();
}

Task<void> send_spot_check(std::map<std::uint32_t, network::Stream>& streams, std::uint32_t layer,
                           const HiddenFrameHeader& frame, std::span<const std::uint8_t> result,
                           const RingContext& context) {
  if (streams.empty()) co_return;
  if (!context.check_all &&
      !frame_sampled(context.wire, frame.request_id, frame.step, frame.position))
    co_return;
  auto sig = result_signature(result, context.wire, context.hidden_size);
  if (!sig) co_return;
  auto header = make_frame_header(DType::F32, kSpotCheckFlags, frame.request_id, frame.step,
                                  frame.position, 1, kSpotCheckWidth);
  if (!header) co_return;
  Bytes payload(64);
  std::memcpy(payload.data(), sig->values.data(), 64);
  co_await send_to_replica(streams, layer, *header, payload);
}

void close_session(SessionState&& session) {
  if (session.mirror.connection.valid()) session.mirror.connection.close(0, "session over");
  if (session.next.connection.valid()) session.next.connection.close(0, "session over");
  SessionState gone = std::move(session);
}

namespace {

// The live node's check of a frame arrived: a result found wrong is said, and the check counted.
void check_spot(SessionCore& core, const SessionState& session, const RingContext& context,
                const HiddenFrameHeader& header, std::span<const std::uint8_t> payload) {
  const auto match = core.spot_check(session.number, header, payload);
  if (!match) return;
  if (!*match)
    say(fmt::format("a spot check of request {} found the live device's result wrong",
                    header.request_id));
  if (context.work) {
    WorkCounts d;
    d.checks = 1;
    d.failed_checks = *match ? 0 : 1;
    context.work->add_work(header.request_id, d);
  }
}

// Waits for the end of the next link. When the next node's replica is to take the link over, the
// node loop is told (the frames the link may have lost go again there); when the ring broke beyond
// this node with nothing to stand in, closes the link from the previous node so that the answer
// ends there too.
Task<void> watch_next_link(network::Connection next, network::Connection prev,
                           bool has_next_replica, NextLinkEnded ended,
                           WeakSender<LinkEvent> events) {
  co_await next.wait_closed();
  const auto info = next.close_info();
  const NextLinkEnd end = next_link_end(info);
  const OnNextEnd what = on_next_end(end, has_next_replica);
  if (what == OnNextEnd::take_over) {
    if (auto loop = events.lock(); loop.valid()) (void)co_await loop.send(LinkEvent(ended));
    co_return;
  }
  if (what != OnNextEnd::end_answers) co_return;
  if (!prev.valid() || prev.is_closed()) co_return;
  const std::string reason = broken_reason(info);
  // A next node that stopped on purpose is no news: a head stops once its answer is done.
  if (end != NextLinkEnd::left)
    say(fmt::format("the ring broke beyond this node, so its answers end ({})", reason));
  prev.close(kCloseRingBroken, reason);
}

// Starts the watch of the session's next link when the link is new (connected or taken over).
void watch_next(network::Endpoint& endpoint, const RingPeers& peers, SessionState& session) {
  if (!session.next.connection.valid() || session.watched_takeovers == session.next.takeovers)
    return;
  session.watched_takeovers = session.next.takeovers;
  if (!session.next_watch)
    session.next_watch = std::make_unique<TaskGroup>(endpoint.executor(), on_ring_task_failure);
  session.next_watch->spawn(
      watch_next_link(session.next.connection, session.prev, peers.next_replica.has_value(),
                      NextLinkEnded{session.number, session.next.takeovers}, session.events));
}

// Sends frames passed on again (flagged resent, so not counted as sent twice): a link without
// streams is taken over by the next node's replica first, as any send to it is.
Task<Result<void>> send_forwarded_again(network::Endpoint& endpoint, const RingPeers& peers,
                                        const RingContext& context, SessionState& session,
                                        std::vector<ForwardedFrame> frames) {
  for (const auto& f : frames) {
    auto sent = co_await send_to_next_node(endpoint, peers, context, session.next, f.header,
                                           f.payload, f.layer);
    if (!sent) co_return sent;
  }
  watch_next(endpoint, peers, session);
  co_return Result<void>{};
}

// Sends one frame (rows, a marker or a control frame) on to the next node. With the next node's
// replica named, a link known to have ended, or a write to it that fails, is taken over first, and
// the session's kept frames go again before this one, so that the replica gets every request's
// frames in order; a frame whose write failed goes flagged resent, as the old link may have taken
// it.
Task<Result<void>> send_on(network::Endpoint& endpoint, const RingPeers& peers,
                           const RingContext& context, const SessionCore& core,
                           SessionState& session, const HiddenFrameHeader& header,
                           std::span<const std::uint8_t> payload, std::uint32_t layer) {
  NextLink& next = session.next;
  const bool ended = peers.next_replica && next.connection.valid() && next.connection.is_closed();
  bool written = false;
  if (!ended) written = co_await write_to_next(context, next, header, payload, layer);
  if (!written) {
    if (auto taken = co_await take_over_next_link(endpoint, peers, context, next); !taken) {
      watch_next(endpoint, peers, session);
      co_return taken;
    }
    if (auto again = co_await send_forwarded_again(endpoint, peers, context, session,
                                                   core.to_send_again(session.number));
        !again)
      co_return again;
    auto sent =
        ended ? co_await send_to_next_node(endpoint, peers, context, next, header, payload, layer)
              : co_await write_again_to_next(context, next, header, payload, layer);
    if (!sent) co_return sent;
  }
  watch_next(endpoint, peers, session);
  co_return Result<void>{};
}

Task<Result<void>> connect_if_needed(network::Endpoint& endpoint, const RingPeers& peers,
                                     const RingContext& context, SessionState& session,
                                     bool announce);

// Sends a cache-lost marker on in a frame's place. With the next node's replica named it is kept
// as the frames passed on are: a next node that goes before passing it on would leave the head
// waiting for an answer until its silence limit.
Task<Result<void>> pass_marker_on(std::size_t window, network::Endpoint& endpoint,
                                  const RingPeers& peers, const RingContext& context,
                                  SessionCore& core, SessionState& session,
                                  const HiddenFrameHeader& header) {
  if (window >= context.windows.size()) co_return fail("no such window on this node");
  const HiddenFrameHeader marker = cache_lost_marker(header);
  const std::uint32_t layer = context.windows[window].window.end;
  if (auto c = co_await connect_if_needed(endpoint, peers, context, session, false); !c)
    co_return c;
  auto sent = co_await send_on(endpoint, peers, context, core, session, marker, {}, layer);
  if (sent) core.passed_on(session.number, marker, {}, layer);
  co_return sent;
}

Task<Result<void>> connect_if_needed(network::Endpoint& endpoint, const RingPeers& peers,
                                     const RingContext& context, SessionState& session,
                                     bool announce) {
  if (!session.next.streams.empty()) co_return Result<void>{};
  // The dial is made for a frame of a question, which its asker waits for: a next node with no
  // process behind its port ends the session's answers now, not when a new plan stops the ring.
  auto link = co_await connect_next_node(endpoint, peers, context.windows, WhenNextGone::GiveUp);
  if (!link) co_return std::unexpected(link.error());
  session.next = std::move(*link);
  session.watched_takeovers.reset();
  watch_next(endpoint, peers, session);
  if (announce && peers.mirror_only) say("this replica is now the live node for its windows");
  co_return Result<void>{};
}

Task<Result<void>> handle_control(Bytes payload, HiddenFrameHeader header, std::size_t window,
                                  network::Endpoint& endpoint, const RingPeers& peers,
                                  RingContextPtr context, SessionCore& core,
                                  SessionState& session) {
  if (payload.size() < 8) co_return fail("a control frame without the request to fork");
  const std::uint64_t source = boost::endian::load_little_u64(payload.data());
  const bool copy = header.flags & kCopy;
  // A fork sent again after a take-over, to a node that had run it already (or had its copy),
  // stands as done: the request's cache holds the forked part, and what ran on it since comes
  // again too, cut back to its position.
  const bool again = (header.flags & kResent) && context->is_cached(header.request_id);
  const bool forked = again || co_await fork_cached(context, window, source, header.request_id,
                                                    static_cast<std::int32_t>(header.position));
  const auto ran = core.fork_ran(session.number, header, forked);
  if (copy) co_return Result<void>{};
  const WindowSpec& w = context->windows[window];
  if (ran.open_mirror)
    session.mirror = co_await open_replica_links(endpoint, peers, context->windows);
  if (!forked)
    co_return co_await pass_marker_on(window, endpoint, peers, *context, core, session, header);
  co_await send_copy_to_replica(session.mirror.streams, w.window.begin, header, payload);
  if (auto c = co_await connect_if_needed(endpoint, peers, *context, session, false); !c)
    co_return c;
  auto sent =
      co_await send_on(endpoint, peers, *context, core, session, header, payload, w.window.end);
  // Kept with the request's frames: a next node that goes before running the fork would leave the
  // replica without it, and the frames after it without their cache.
  if (sent) core.passed_on(session.number, header, std::move(payload), w.window.end);
  co_return sent;
}

// One engine call for frames of several conversations on one window.
Task<Result<std::vector<Bytes>>> run_frames_together(RingContextPtr context, std::size_t window,
                                                     const std::vector<ReceivedFrame*>& frames) {
  const RingContext& ctx = *context;
  const WindowSpec& w = ctx.windows[window];
  std::vector<HiddenStep> steps;
  std::uint32_t total = 0, largest = 0;
  for (const auto* f : frames) {
    auto rows = engine_rows(f->header, f->payload, ctx.hidden_size);
    if (!rows) co_return std::unexpected(rows.error());
    total += f->header.token_count;
    largest = std::max<std::uint32_t>(largest, f->header.token_count);
    steps.push_back(HiddenStep{f->header.request_id, static_cast<std::int32_t>(f->header.position),
                               std::move(*rows)});
  }
  const auto start = Clock::now();
  auto out = co_await ctx.calls->hidden_steps_run(w, w.ends_with_output_head(),
                                                  asked_output(ctx.wire), std::move(steps));
  if (out) record_run(total, largest, frames.size(), start);
  co_return out;
}

// Before a frame of hidden rows or tokens runs: its conversation's cache (without it, a cache-lost
// marker goes on in the frame's place), the keep flag, and on the live node the mirror (opened with
// the session's first frame) and the frame's copy to the replica. True when the frame is to run.
Task<Result<bool>> admit_frame(const Bytes& payload, const HiddenFrameHeader& header,
                               std::size_t window, network::Endpoint& endpoint,
                               const RingPeers& peers, RingContextPtr context, SessionCore& core,
                               SessionState& session) {
  const bool copy = header.flags & kCopy;
  if (!co_await ensure_cache(context, window, header)) {
    if (copy) co_return false;
    auto marker = co_await pass_marker_on(window, endpoint, peers, *context, core, session, header);
    if (!marker) co_return std::unexpected(marker.error());
    co_return false;
  }
  const auto admitted = core.frame_admitted(session.number, header);
  if (admitted.open_mirror)
    session.mirror = co_await open_replica_links(endpoint, peers, context->windows);
  if (admitted.live) {
    co_await send_copy_to_replica(session.mirror.streams, context->windows[window].window.begin,
                                  header, payload);
  }
  co_return true;
}

// After the live node ran a frame: its rows go on to the next node (connected first when needed)
// once the replica confirms the frame's copy, then the replica gets the result's spot check. With
// the next node's replica named, the frame is kept with the others of its request's step (a
// take-over sends them again, see send_on).
Task<Result<void>> pass_on(Bytes rows, const HiddenFrameHeader& header, std::size_t window,
                           network::Endpoint& endpoint, const RingPeers& peers,
                           const RingContext& context, SessionCore& core, SessionState& session,
                           bool announce) {
  const WindowSpec& w = context.windows[window];
  const std::uint16_t flags =
      static_cast<std::uint16_t>((w.ends_at_last_layer() ? kToOutputHead : 0) |
                                 (header.flags & (kAllRows | kKeep | kCutBack)));
  auto result_header = make_frame_header(context.wire, flags, header.request_id, header.step,
                                         header.position, header.token_count, context.hidden_size);
  if (!result_header) co_return std::unexpected(result_header.error());
  co_await await_copy_confirmation(session.mirror, header.request_id,
                                   header.position + header.token_count);
  if (auto c = co_await connect_if_needed(endpoint, peers, context, session, announce); !c)
    co_return c;
  if (auto sent = co_await send_on(endpoint, peers, context, core, session, *result_header, rows,
                                   w.window.end);
      !sent)
    co_return sent;
  co_await send_spot_check(session.mirror.streams, w.window.begin, header, rows, context);
  core.passed_on(session.number, *result_header, std::move(rows), w.window.end);
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> handle_ring_frame(Bytes payload, HiddenFrameHeader header, std::size_t window,
                                     network::Endpoint& endpoint, const RingPeers& peers,
                                     RingContextPtr context, SessionCore& core,
                                     SessionState& session) {
  const std::uint64_t request = header.request_id;
  const FrameTask task = core.frame_arrived(session.number, header, window);
  if (task == FrameTask::no_window) co_return fail("no such window on this node");
  const bool copy = header.flags & kCopy;
  switch (task) {
    case FrameTask::check_spot:
      check_spot(core, session, *context, header, payload);
      co_return Result<void>{};
    case FrameTask::ignore: co_return Result<void>{};
    case FrameTask::pass_marker:
      co_return co_await pass_marker_on(window, endpoint, peers, *context, core, session, header);
    case FrameTask::control:
      co_return co_await handle_control(std::move(payload), header, window, endpoint, peers,
                                        context, core, session);
    case FrameTask::no_window:
    case FrameTask::run_tokens:
    case FrameTask::run_rows: break;
  }
  auto admitted =
      co_await admit_frame(payload, header, window, endpoint, peers, context, core, session);
  if (!admitted) co_return std::unexpected(admitted.error());
  if (!*admitted) co_return Result<void>{};

  if (task == FrameTask::run_tokens) {
    std::vector<std::int32_t> tokens(payload.size() / 4);
    std::memcpy(tokens.data(), payload.data(), tokens.size() * 4);
    const auto position = static_cast<std::int32_t>(header.position);
    if (header.flags & kAllRows) co_await cut_cache_quietly(context, window, request, position);
    auto step = [&]() { return run_engine_step(context, window, tokens, request, position, copy); };
    auto out = co_await retry_on_capacity(context, std::move(step));
    if (!out) co_return std::unexpected(out.error());
    if (copy) core.copy_ran(session.number, header, *out);
    co_return Result<void>{};
  }

  Result<Bytes> out;
  if (!has_kept_cache(*context)) {
    out = co_await run_received_frame(std::move(payload), context, header, window);
  } else {
    auto step = [&]() { return run_received_frame(payload, context, header, window); };
    out = co_await retry_on_capacity(context, std::move(step));
  }
  if (!out) co_return std::unexpected(out.error());
  if (copy) {
    core.copy_ran(session.number, header, *out);
    co_return Result<void>{};
  }
  co_return co_await pass_on(std::move(*out), header, window, endpoint, peers, *context, core,
                             session, true);
}

// ---------------------------------------------------------------------------------------------
// The node loop.

bool stats_wanted() { return std::getenv("TAVRIN_STATS") != nullptr; }

std::optional<std::string> stats_line(std::uint64_t calls, std::uint64_t steps,
                                      std::uint64_t compute_us) {
  if (calls == 0) return std::nullopt;
  return fmt::format("stats: {} frames in {} engine calls ({:.2f} per call), busy {:.0f} % of 10 s",
                     steps, calls, static_cast<double>(steps) / static_cast<double>(calls),
                     static_cast<double>(compute_us) / 100000.0);
}

Task<void> report_engine_stats() {
  std::uint64_t calls = 0, steps = 0, us = 0;
  for (;;) {
    co_await sleep_for(std::chrono::seconds(10));
    auto& c = step_counters();
    const std::uint64_t nc = c.engine_calls, ns = c.engine_steps, nu = c.compute_us;
    if (nc > calls)
      if (auto line = stats_line(nc - calls, ns - steps, nu - us)) say(*line);
    calls = nc;
    steps = ns;
    us = nu;
  }
}

namespace {

constexpr std::uint16_t kUnbatchable =
    kAllRows | kResent | kCopy | kTokens | kCutBack | kCacheLost | kControl;

}  // namespace

bool joins_batch(const std::vector<ReceivedFrame>& batch, const ReceivedFrame& f) {
  if (batch.empty()) return true;
  if (batch.size() >= kBatchSteps) return false;
  const auto& lead = batch.front();
  if (f.window != lead.window || f.header.dtype != lead.header.dtype ||
      (f.header.flags & kUnbatchable))
    return false;
  std::uint32_t tokens = f.header.token_count;
  for (const auto& b : batch) {
    if (b.header.request_id == f.header.request_id) return false;
    tokens += b.header.token_count;
  }
  return tokens <= kBatchTokens;
}

namespace {

struct NodeLoop {
  NodeLoopSettings s;
  WeakSender<LinkEvent> events;  // the loop's own queue, for the watches of next links
  std::map<std::uint64_t, SessionState> sessions;
  SessionCore core;

  SessionState& state(std::uint64_t session) {
    auto& st = sessions[session];
    st.number = session;
    st.events = events;
    return st;
  }

  // The session of a frame, which now answers for the frame's conversation.
  SessionState& state_of(const ReceivedFrame& f) {
    auto& st = state(f.session);
    if (!st.prev.valid()) st.prev = f.link;
    return st;
  }

  // Forgets the conversations that are done and keeps those flagged for a follow-up.
  Task<void> settle(SessionCore::Settle settled) {
    if (!settled.forget.empty()) co_await forget_requests(s.context, std::move(settled.forget));
    co_await keep_conversations(s.context, settled.keep);
  }

  // Conversations held for a replica that never came are settled after all.
  Task<void> settle_stranded() {
    auto expired = core.time_passed(Clock::now());
    if (expired.forget.empty() && expired.keep.empty()) co_return;
    co_await settle(std::move(expired));
  }

  void fail_session(std::uint64_t session, const std::string& text) {
    say(fmt::format("session {} stopped: {}", session, text));
    core.session_failed(session);
    auto it = sessions.find(session);
    if (it == sessions.end()) return;
    SessionState st = std::move(it->second);
    sessions.erase(it);
    // The session's answers cannot go on: the previous node (in the end the head) ends them with
    // the reason now, rather than at its silence limit.
    if (st.prev.valid() && !st.prev.is_closed()) st.prev.close(kCloseRingBroken, text);
    close_session(std::move(st));
  }

  // A frame on its own; a standby's held copy that fails is reported without ending its session.
  Task<void> run_single(ReceivedFrame f, bool standby = false) {
    auto& st = state_of(f);
    auto r = co_await handle_ring_frame(std::move(f.payload), f.header, f.window, *s.endpoint,
                                        s.peers, s.context, core, st);
    if (r) co_return;
    if (standby)
      say(fmt::format("a standby's copy did not run: {}", r.error().message));
    else
      fail_session(f.session, r.error().message);
  }

  bool batchable(const ReceivedFrame& f) const {
    return s.context->gather && !s.peers.replica && !(f.header.flags & kUnbatchable);
  }

  // Frames of several conversations on one window, run in one engine call; each then goes on as
  // a single frame would.
  Task<void> run_batch(std::vector<ReceivedFrame> batch) {
    auto& ctx = *s.context;
    const std::size_t index = batch.front().window;
    if (index >= ctx.windows.size()) {
      for (auto& f : batch) fail_session(f.session, "no such window on this node");
      co_return;
    }
    const WindowSpec& w = ctx.windows[index];
    std::vector<std::pair<std::uint64_t, std::string>> failures;
    std::vector<ReceivedFrame*> runs;
    for (auto& f : batch) {
      auto& st = state_of(f);
      (void)core.frame_arrived(f.session, f.header, index);
      auto admitted = co_await admit_frame(f.payload, f.header, index, *s.endpoint, s.peers,
                                           s.context, core, st);
      if (!admitted)
        failures.emplace_back(f.session, admitted.error().message);
      else if (*admitted)
        runs.push_back(&f);
    }
    if (!runs.empty()) {
      auto together = [&]() { return run_frames_together(s.context, index, runs); };
      auto out = co_await retry_on_capacity(s.context, std::move(together));
      if (!out) {
        for (auto* f : runs) failures.emplace_back(f->session, out.error().message);
      } else {
        for (std::size_t i = 0; i < runs.size(); ++i) {
          auto* f = runs[i];
          count_layer_work(ctx, w, f->header.request_id, f->header.token_count, false);
          Bytes rows = w.ends_with_output_head() ? std::move((*out)[i])
                                                 : encode_rows(ctx, std::move((*out)[i]));
          auto it = sessions.find(f->session);
          if (it == sessions.end()) continue;
          auto sent = co_await pass_on(std::move(rows), f->header, index, *s.endpoint, s.peers, ctx,
                                       core, it->second, false);
          if (!sent) failures.emplace_back(f->session, sent.error().message);
        }
      }
    }
    for (auto& [session, text] : failures) fail_session(session, text);
  }

  // A session's next link ended while the next node's replica is to take it over: the frames it
  // passed on that have not come round again go to the replica now, since no later frame of their
  // requests would reach this node to take the link over. A link replaced or connected anew since
  // is not this one's business.
  Task<void> next_link_ended(const NextLinkEnded& e) {
    auto it = sessions.find(e.session);
    if (it == sessions.end()) co_return;
    auto& st = it->second;
    const bool closed = st.next.connection.valid() && st.next.connection.is_closed();
    auto again = core.next_link_ended(e.session, e.takeovers, st.next.takeovers, closed);
    if (again.empty()) co_return;
    st.next.streams.clear();
    auto r = co_await send_forwarded_again(*s.endpoint, s.peers, *s.context, st, std::move(again));
    if (!r) fail_session(e.session, r.error().message);
  }

  Task<void> end_session(const Departure& d) {
    auto it = sessions.find(d.session);
    if (it == sessions.end()) co_return;
    SessionState st = std::move(it->second);
    sessions.erase(it);
    auto& ctx = *s.context;
    auto settled = core.session_ended(d.session, d.clean, Clock::now());
    if (settled) {
      if (ctx.work) {
        for (auto request : settled->unchecked) {
          WorkCounts c;
          c.checks = 1;
          c.failed_checks = 1;
          ctx.work->add_work(request, c);
        }
      }
      co_await settle(std::move(*settled));
    }
    close_session(std::move(st));
    say("ring session ended");
  }

  // The loop stopped from outside (the ring on this node ends) with sessions still open: their
  // answers cannot go on, so the previous nodes are told as a failed session tells them, and the
  // links to the next node and the replica are closed rather than left open without a reader.
  void stop_sessions() {
    for (auto& [number, st] : sessions) {
      if (st.prev.valid() && !st.prev.is_closed()) st.prev.close(kCloseRingBroken, kRingStopped);
      close_session(std::move(st));
    }
    sessions.clear();
    core.clear();
  }
};

// Stops the loop's sessions unless the loop ended by itself (its frame queue closed).
struct StopUnlessEnded {
  explicit StopUnlessEnded(NodeLoop& l) : loop(l) {}
  StopUnlessEnded(const StopUnlessEnded&) = delete;
  StopUnlessEnded& operator=(const StopUnlessEnded&) = delete;
  ~StopUnlessEnded() {
    if (!ended) loop.stop_sessions();
  }
  NodeLoop& loop;
  bool ended = false;
};

}  // namespace

Task<void> run_ring_session(NodeLoopSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto queue = make_frame_queue(ex);
  FrameQueueReceiver rx = std::move(queue.receiver);
  auto events = queue.sender.weak();
  // The acceptor ends with the connection queue and the frame readers it started; the frame queue
  // closes once they have all ended, which is what ends this loop.
  TaskGroup tasks(ex, on_ring_task_failure);
  tasks.spawn(accept_sessions(settings.connections, settings.prev, settings.context,
                              std::move(queue.sender)));
  if (stats_wanted()) tasks.spawn(report_engine_stats());

  SessionCore::Setup setup;
  setup.windows = settings.context->windows.size();
  setup.next_replica = settings.peers.next_replica.has_value();
  setup.several_previous = settings.prev.size() > 1;
  setup.check_all = settings.context->check_all;
  setup.wire = settings.context->wire;
  setup.hidden_size = settings.context->hidden_size;
  NodeLoop loop{std::move(settings), std::move(events), {}, SessionCore(setup)};
  StopUnlessEnded stopping(loop);
  // A waiting standby's copies, held until it is idle: at most kFrameQueueBytes of payload, beyond
  // which the oldest run at once.
  std::deque<ReceivedFrame> standby;
  std::size_t standby_bytes = 0;
  auto run_oldest_standby = [&]() -> Task<void> {
    auto f = std::move(standby.front());
    standby.pop_front();
    standby_bytes -= std::min(standby_bytes, f.payload.size());
    co_await loop.run_single(std::move(f), true);
  };
  std::optional<LinkEvent> held;
  for (;;) {
    std::optional<LinkEvent> item;
    if (held) {
      item = std::move(held);
      held.reset();
    } else if (!standby.empty()) {
      item = co_await rx.receive_for(std::chrono::milliseconds(50));
      if (!item) {
        if (rx.closed()) break;
        co_await run_oldest_standby();
        continue;
      }
    } else {
      item = co_await rx.receive();
      if (!item) break;
    }

    if (loop.s.peers.waiting_standby) {
      if (auto* f = std::get_if<ReceivedFrame>(&*item); f && is_plain_copy(f->header)) {
        standby_bytes += f->payload.size();
        standby.push_back(std::move(*f));
        while (standby_bytes > kFrameQueueBytes && standby.size() > 1)
          co_await run_oldest_standby();
        continue;
      }
      if (!standby.empty()) {
        const auto start = Clock::now();
        const std::size_t n = standby.size();
        while (!standby.empty()) co_await run_oldest_standby();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        say(fmt::format("a waiting standby caught up {} frames in {} ms", n, ms));
      }
    }

    co_await loop.settle_stranded();
    if (auto* d = std::get_if<Departure>(&*item)) {
      co_await loop.end_session(*d);
      continue;
    }
    if (auto* e = std::get_if<NextLinkEnded>(&*item)) {
      co_await loop.next_link_ended(*e);
      continue;
    }
    auto& first = std::get<ReceivedFrame>(*item);
    if (!loop.batchable(first)) {
      co_await loop.run_single(std::move(first));
      continue;
    }
    std::vector<ReceivedFrame> batch;
    batch.push_back(std::move(first));
    while (batch.size() < kBatchSteps) {
      auto next = rx.try_receive();
      if (!next) break;
      auto* f = std::get_if<ReceivedFrame>(&*next);
      if (!f || !joins_batch(batch, *f)) {
        held = std::move(next);
        break;
      }
      batch.push_back(std::move(*f));
    }
    if (batch.size() == 1) {
      co_await loop.run_single(std::move(batch.front()));
    } else {
      co_await loop.run_batch(std::move(batch));
    }
  }
  stopping.ended = true;
  co_await tasks.close();
}

}  // namespace tavrin::ring
