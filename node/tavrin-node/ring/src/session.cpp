#include "tavrin/ring/session.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "tavrin/proto/f8.hpp"

namespace tavrin::ring {

namespace {

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      exp = 127 - 15 + 1;
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

float bf16_to_float(std::uint16_t h) { return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16); }

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
float get_f32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return std::bit_cast<float>(v);
}

}  // namespace

std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool frame_sampled(DType wire, std::uint64_t request, std::uint32_t generated, std::uint32_t position) {
  if (wire == DType::I8) return false;
  const std::uint64_t x = (static_cast<std::uint64_t>(generated) << 32) ^ request ^ position;
  return (splitmix64(x) & 63) == 0;
}

std::optional<ResultSignature> result_signature(std::span<const std::uint8_t> payload, DType dtype,
                                                std::uint32_t hidden_size) {
  std::vector<float> values;
  switch (dtype) {
    case DType::F32:
      values.resize(payload.size() / 4);
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = get_f32(payload.data() + 4 * i);
      break;
    case DType::F16:
    case DType::Bf16:
      values.resize(payload.size() / 2);
      for (std::size_t i = 0; i < values.size(); ++i) {
        const auto h = get_u16(payload.data() + 2 * i);
        values[i] = dtype == DType::F16 ? half_to_float(h) : bf16_to_float(h);
      }
      break;
    case DType::F8E4M3: {
      auto decoded = proto::decode_f8_rows(payload, hidden_size);
      if (!decoded) return std::nullopt;
      values = std::move(*decoded);
      break;
    }
    default:
      return std::nullopt;
  }
  std::array<double, 16> acc{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const std::uint64_t h = splitmix64(i);
    for (int j = 0; j < 16; ++j) acc[j] += (h >> j & 1) ? v : -v;
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(values.size(), 1)));
  ResultSignature s;
  for (int j = 0; j < 16; ++j) s.values[j] = static_cast<float>(acc[j] * scale);
  return s;
}

bool signatures_match(const ResultSignature& own, const ResultSignature& received) {
  double d = 0, r = 0;
  for (int j = 0; j < 16; ++j) {
    const double diff = static_cast<double>(own.values[j]) - received.values[j];
    d += diff * diff;
    r += static_cast<double>(received.values[j]) * received.values[j];
  }
  return std::sqrt(d) <= std::max(std::sqrt(r), 1.1920928955078125e-7) * 0.05;
}

bool has_kept_cache(const RingContext& context) {
  std::lock_guard lock(context.kept_lock);
  return !context.kept.empty();
}

Task<void> send_spot_check(std::map<std::uint32_t, net::Stream>& streams, std::uint32_t layer,
                           const HiddenFrameHeader& frame, std::span<const std::uint8_t> result,
                           const RingContext& context) {
  if (streams.empty()) co_return;
  if (!context.check_all && !frame_sampled(context.wire, frame.request_id, frame.step, frame.position)) co_return;
  auto sig = result_signature(result, context.wire, context.hidden_size);
  if (!sig) co_return;
  auto header = make_frame_header(DType::F32, kSpotCheckFlags, frame.request_id, frame.step, frame.position, 1,
                                  kSpotCheckWidth);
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

// Runs a step again while the engine has no room and a kept conversation can go.
template <class Step>
Task<Result<Bytes>> with_capacity(RingContextPtr context, Step step) {
  for (;;) {
    auto r = co_await step();
    if (r || !mentions_engine_capacity(r.error().message)) co_return r;
    if (!co_await evict_oldest_kept(context)) co_return r;
  }
}

void store_signature(SessionState& session, const RingContext& context, const HiddenFrameHeader& header,
                     std::span<const std::uint8_t> result) {
  if (!context.check_all && !frame_sampled(context.wire, header.request_id, header.step, header.position)) return;
  if (session.signatures.size() >= kSignatureLimit) return;
  if (auto sig = result_signature(result, context.wire, context.hidden_size))
    session.signatures[FrameKey{header.request_id, header.step, header.position}] = *sig;
}

Result<void> check_spot(SessionState& session, const RingContext& context, const HiddenFrameHeader& header,
                        std::span<const std::uint8_t> payload) {
  auto it = session.signatures.find(FrameKey{header.request_id, header.step, header.position});
  std::optional<ResultSignature> own;
  if (it != session.signatures.end()) {
    own = it->second;
    session.signatures.erase(it);
  }
  if (payload.size() != 64 || !own) return {};
  ResultSignature received;
  for (int j = 0; j < 16; ++j) received.values[j] = get_f32(payload.data() + 4 * j);
  const bool match = signatures_match(*own, received);
  if (!match) say(fmt::format("a spot check of request {} found the live device's result wrong", header.request_id));
  if (context.work) {
    WorkCounts d;
    d.checks = 1;
    d.failed_checks = match ? 0 : 1;
    context.work->add_work(header.request_id, d);
  }
  return {};
}

Task<Result<void>> connect_if_needed(net::Endpoint& endpoint, const RingPeers& peers, const RingContext& context,
                                     SessionState& session, bool announce) {
  if (!session.next.streams.empty()) co_return Result<void>{};
  auto link = co_await connect_next_node(endpoint, peers, context.windows);
  if (!link) co_return std::unexpected(link.error());
  session.next = std::move(*link);
  if (announce && peers.mirror_only) say("this replica is now the live node for its windows");
  co_return Result<void>{};
}

Task<Result<void>> handle_control(Bytes payload, HiddenFrameHeader header, std::size_t window, net::Endpoint& endpoint,
                                  const RingPeers& peers, RingContextPtr context, LiveRequests& live,
                                  SessionState& session) {
  if (payload.size() < 8) co_return fail("a control frame without the request to fork");
  std::uint64_t source = 0;
  for (int i = 0; i < 8; ++i) source |= static_cast<std::uint64_t>(payload[i]) << (8 * i);
  const bool copy = header.flags & kCopy;
  const bool forked =
      co_await fork_cached(context, window, source, header.request_id, static_cast<std::int32_t>(header.position));
  if (copy) co_return Result<void>{};
  const WindowSpec& w = context->windows[window];
  if (!session.mirror_opened) {
    session.mirror_opened = true;
    session.mirror = co_await open_replica_links(endpoint, peers, context->windows);
  }
  if (!forked) co_return co_await send_marker_to_next(window, endpoint, peers, *context, session.next, header);
  live.insert(header.request_id);
  session.ran_live = true;
  HiddenFrameHeader copy_header = header;
  copy_header.flags = static_cast<std::uint16_t>(header.flags | kCopy);
  co_await send_to_replica(session.mirror.streams, w.first_layer, copy_header, payload);
  if (auto c = co_await connect_if_needed(endpoint, peers, *context, session, false); !c) co_return c;
  co_return co_await send_to_next_node(endpoint, peers, *context, session.next, header, payload, w.end_layer);
}

}  // namespace

Task<Result<void>> handle_ring_frame(Bytes payload, HiddenFrameHeader header, std::size_t window,
                                     net::Endpoint& endpoint, const RingPeers& peers, RingContextPtr context,
                                     LiveRequests& live, SessionState& session) {
  if (window >= context->windows.size()) co_return fail("no such window on this node");
  const std::uint64_t request = header.request_id;
  session.seen.insert(request);
  const bool copy = header.flags & kCopy;
  if (header.flags & kSpotCheck) co_return check_spot(session, *context, header, payload);
  if (header.flags & kCacheLost) {
    if (copy) co_return Result<void>{};
    co_return co_await send_marker_to_next(window, endpoint, peers, *context, session.next, header);
  }
  if (header.flags & kControl)
    co_return co_await handle_control(std::move(payload), header, window, endpoint, peers, context, live, session);
  if (copy && live.contains(request)) co_return Result<void>{};
  if (!co_await ensure_cache(context, window, header)) {
    if (copy) co_return Result<void>{};
    co_return co_await send_marker_to_next(window, endpoint, peers, *context, session.next, header);
  }
  if (header.flags & kKeep) session.keep_flagged.insert(request);
  const WindowSpec& w = context->windows[window];
  if (!session.mirror_opened) {
    session.mirror_opened = true;
    if (!copy) session.mirror = co_await open_replica_links(endpoint, peers, context->windows);
  }
  if (!copy) {
    live.insert(request);
    session.ran_live = true;
    HiddenFrameHeader copy_header = header;
    copy_header.flags = static_cast<std::uint16_t>(header.flags | kCopy);
    co_await send_to_replica(session.mirror.streams, w.first_layer, copy_header, payload);
  }

  if (header.flags & kTokens) {
    std::vector<std::int32_t> tokens(payload.size() / 4);
    std::memcpy(tokens.data(), payload.data(), tokens.size() * 4);
    const auto position = static_cast<std::int32_t>(header.position);
    if (header.flags & kAllRows) co_await cut_cache_quietly(context, window, request, position);
    auto step = [&]() { return run_engine_step(context, window, tokens, request, position, copy); };
    auto out = co_await with_capacity(context, std::move(step));
    if (!out) co_return std::unexpected(out.error());
    if (copy) store_signature(session, *context, header, *out);
    co_return Result<void>{};
  }

  Result<Bytes> out;
  if (!has_kept_cache(*context)) {
    out = co_await run_received_frame(std::move(payload), context, header, window);
  } else {
    auto step = [&]() { return run_received_frame(payload, context, header, window); };
    out = co_await with_capacity(context, std::move(step));
  }
  if (!out) co_return std::unexpected(out.error());
  if (copy) {
    store_signature(session, *context, header, *out);
    co_return Result<void>{};
  }
  const std::uint16_t flags =
      static_cast<std::uint16_t>((w.ends_at_last_layer() ? kToOutputHead : 0) | (header.flags & (kAllRows | kKeep | kCutBack)));
  auto result_header = make_frame_header(context->wire, flags, request, header.step, header.position,
                                         header.token_count, context->hidden_size);
  if (!result_header) co_return std::unexpected(result_header.error());
  co_await await_copy_confirmation(session.mirror, request, header.position + header.token_count);
  if (auto c = co_await connect_if_needed(endpoint, peers, *context, session, true); !c) co_return c;
  if (auto s = co_await send_to_next_node(endpoint, peers, *context, session.next, *result_header, *out, w.end_layer); !s)
    co_return s;
  co_await send_spot_check(session.mirror.streams, w.first_layer, header, *out, *context);
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------------
// The node loop.

bool stats_wanted() { return std::getenv("TAVRIN_STATS") != nullptr; }

std::optional<std::string> stats_line(std::uint64_t calls, std::uint64_t steps, std::uint64_t compute_us) {
  if (calls == 0) return std::nullopt;
  return fmt::format("stats: {} frames in {} engine calls ({:.2f} per call), busy {:.0f} % of 10 s", steps, calls,
                     static_cast<double>(steps) / static_cast<double>(calls), static_cast<double>(compute_us) / 100000.0);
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

constexpr std::uint16_t kUnbatchable = kAllRows | kResent | kCopy | kTokens | kCutBack | kCacheLost | kControl;

struct NodeLoop {
  NodeLoopSettings s;
  std::map<std::uint64_t, SessionState> sessions;
  LiveRequests live;

  SessionState& state(std::uint64_t session) { return sessions[session]; }

  void fail_session(std::uint64_t session, const std::string& text) {
    say(fmt::format("session {} stopped: {}", session, text));
    auto it = sessions.find(session);
    if (it == sessions.end()) return;
    SessionState st = std::move(it->second);
    sessions.erase(it);
    close_session(std::move(st));
  }

  Task<void> run_single(ReceivedFrame f) {
    auto& st = state(f.session);
    auto r = co_await handle_ring_frame(std::move(f.payload), f.header, f.window, *s.endpoint, s.peers, s.context, live, st);
    if (!r) fail_session(f.session, r.error().message);
  }

  Task<void> run_standby(ReceivedFrame f) {
    auto& st = state(f.session);
    auto r = co_await handle_ring_frame(std::move(f.payload), f.header, f.window, *s.endpoint, s.peers, s.context, live, st);
    if (!r) say(fmt::format("a standby's copy did not run: {}", r.error().message));
  }

  bool batchable(const ReceivedFrame& f) const {
    return s.context->gather && !s.peers.replica && !(f.header.flags & kUnbatchable);
  }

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
      auto& st = state(f.session);
      if (!st.mirror_opened) {
        st.mirror_opened = true;
        st.mirror = co_await open_replica_links(*s.endpoint, s.peers, ctx.windows);
      }
      st.seen.insert(f.header.request_id);
      if (!co_await ensure_cache(s.context, index, f.header)) {
        if (auto m = co_await send_marker_to_next(index, *s.endpoint, s.peers, ctx, st.next, f.header); !m)
          failures.emplace_back(f.session, m.error().message);
        continue;
      }
      if (f.header.flags & kKeep) st.keep_flagged.insert(f.header.request_id);
      st.ran_live = true;
      live.insert(f.header.request_id);
      runs.push_back(&f);
    }
    if (!runs.empty()) {
      Result<std::vector<Bytes>> out;
      for (;;) {
        std::vector<HiddenStep> steps;
        std::uint32_t total = 0, largest = 0;
        bool bad = false;
        for (auto* f : runs) {
          HiddenStep step{f->header.request_id, static_cast<std::int32_t>(f->header.position),
                          HiddenRows{f->header.dtype, f->header.token_count, {}}};
          if (f->header.dtype == DType::F8E4M3) {
            auto values = proto::decode_f8_rows(f->payload, ctx.hidden_size);
            if (!values) {
              bad = true;
              break;
            }
            step.rows.dtype = DType::F32;
            step.rows.bytes.resize(values->size() * 4);
            std::memcpy(step.rows.bytes.data(), values->data(), step.rows.bytes.size());
          } else {
            step.rows.bytes = f->payload;
          }
          total += f->header.token_count;
          largest = std::max<std::uint32_t>(largest, f->header.token_count);
          steps.push_back(std::move(step));
        }
        if (bad) {
          out = fail("an f8 frame of the wrong length");
          break;
        }
        const auto start = Clock::now();
        const DType output = ctx.wire == DType::F8E4M3 ? DType::F32 : ctx.wire;
        out = co_await hidden_steps_run_call(ctx.engine, w, w.ends_with_output_head(), output, std::move(steps));
        if (out) {
          record_run(total, largest, runs.size(), start);
          break;
        }
        if (!mentions_engine_capacity(out.error().message) || !co_await evict_oldest_kept(s.context)) break;
      }
      if (!out) {
        for (auto* f : runs) failures.emplace_back(f->session, out.error().message);
      } else {
        for (std::size_t i = 0; i < runs.size(); ++i) {
          auto* f = runs[i];
          if (ctx.work) {
            WorkCounts d;
            d.layer_tokens = w.layers() * f->header.token_count;
            ctx.work->add_work(f->header.request_id, d);
          }
          Bytes rows = w.ends_with_output_head() ? std::move((*out)[i]) : encode_rows(ctx, std::move((*out)[i]));
          auto header = hidden_frame_header(ctx, f->header.request_id, f->header.step, f->header.position,
                                            f->header.token_count, w.ends_at_last_layer());
          if (!header) {
            failures.emplace_back(f->session, header.error().message);
            continue;
          }
          header->flags = static_cast<std::uint16_t>(header->flags | (f->header.flags & kKeep));
          auto it = sessions.find(f->session);
          if (it == sessions.end()) continue;  // failed earlier in this batch
          auto& st = it->second;
          co_await await_copy_confirmation(st.mirror, f->header.request_id, f->header.position + f->header.token_count);
          if (st.next.streams.empty()) {
            auto link = co_await connect_next_node(*s.endpoint, s.peers, ctx.windows);
            if (!link) {
              failures.emplace_back(f->session, link.error().message);
              continue;
            }
            st.next = std::move(*link);
          }
          if (auto r = co_await send_to_next_node(*s.endpoint, s.peers, ctx, st.next, *header, rows, w.end_layer); !r)
            failures.emplace_back(f->session, r.error().message);
        }
      }
    }
    for (auto& [session, text] : failures) fail_session(session, text);
  }

  Task<void> end_session(const Departure& d) {
    auto it = sessions.find(d.session);
    if (it == sessions.end()) co_return;
    SessionState st = std::move(it->second);
    sessions.erase(it);
    auto& ctx = *s.context;
    if (ctx.check_all && d.clean && ctx.work) {
      for (const auto& [key, sig] : st.signatures) {
        WorkCounts c;
        c.checks = 1;
        c.failed_checks = 1;
        ctx.work->add_work(key.request, c);
      }
    }
    if (st.ran_live || d.clean) {
      std::vector<std::uint64_t> kept;
      std::set<std::uint64_t> others;
      for (auto id : st.seen) {
        if (st.keep_flagged.contains(id))
          kept.push_back(id);
        else
          others.insert(id);
      }
      if (!others.empty()) co_await forget_requests(s.context, std::move(others));
      co_await keep_conversations(s.context, kept);
    }
    close_session(std::move(st));
    say("ring session ended");
  }
};

}  // namespace

Task<void> run_ring_session(NodeLoopSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto queue = make_channel<LinkEvent>(ex, kFrameQueueCapacity);
  FrameQueueReceiver rx = std::move(queue.receiver);
  // The acceptor ends with the connection queue; the frame queue closes once it and every frame
  // reader have ended, which is what ends this loop.
  asio::co_spawn(ex, accept_sessions(settings.connections, settings.prev, settings.context, std::move(queue.sender)),
                 asio::detached);
  const bool stats = stats_wanted();
  auto stop_stats = std::make_shared<asio::cancellation_signal>();
  if (stats)
    asio::co_spawn(ex, report_engine_stats(),
                   asio::bind_cancellation_slot(stop_stats->slot(), [stop_stats](std::exception_ptr) {}));

  NodeLoop loop{std::move(settings), {}, {}};
  std::deque<ReceivedFrame> standby;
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
        auto f = std::move(standby.front());
        standby.pop_front();
        co_await loop.run_standby(std::move(f));
        continue;
      }
    } else {
      item = co_await rx.receive();
      if (!item) break;
    }

    if (loop.s.peers.waiting_standby) {
      if (auto* f = std::get_if<ReceivedFrame>(&*item); f && is_plain_copy(f->header)) {
        standby.push_back(std::move(*f));
        continue;
      }
      if (!standby.empty()) {
        const auto start = Clock::now();
        const std::size_t n = standby.size();
        while (!standby.empty()) {
          auto f = std::move(standby.front());
          standby.pop_front();
          co_await loop.run_standby(std::move(f));
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        say(fmt::format("a waiting standby caught up {} frames in {} ms", n, ms));
      }
    }

    if (auto* d = std::get_if<Departure>(&*item)) {
      co_await loop.end_session(*d);
      continue;
    }
    auto& first = std::get<ReceivedFrame>(*item);
    if (!loop.batchable(first)) {
      co_await loop.run_single(std::move(first));
      continue;
    }
    std::vector<ReceivedFrame> batch;
    std::uint32_t tokens = first.header.token_count;
    batch.push_back(std::move(first));
    while (batch.size() < kBatchSteps) {
      auto next = rx.try_receive();
      if (!next) break;
      auto* f = std::get_if<ReceivedFrame>(&*next);
      const auto& lead = batch.front();
      const bool joins =
          f && f->window == lead.window && f->header.dtype == lead.header.dtype && !(f->header.flags & kUnbatchable) &&
          std::none_of(batch.begin(), batch.end(),
                       [&](const ReceivedFrame& b) { return b.header.request_id == f->header.request_id; }) &&
          tokens + f->header.token_count <= kBatchTokens;
      if (!joins) {
        held = std::move(next);
        break;
      }
      tokens += f->header.token_count;
      batch.push_back(std::move(*f));
    }
    if (batch.size() == 1) {
      co_await loop.run_single(std::move(batch.front()));
    } else {
      co_await loop.run_batch(std::move(batch));
    }
  }
  if (stats) stop_stats->emit(asio::cancellation_type::terminal);
}

}  // namespace tavrin::ring
