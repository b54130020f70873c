// The ring's engine calls under the engine lock, on the calling task or on the blocking pool, and
// the engine's errors as the ring's.
#include "tavrin/ring/engine.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavrin/ring/context.hpp"

namespace tavrin::ring {

namespace eh = engine_host;

// Coarser than EngineError::to_error() on purpose: the ring evicts kept conversations on Capacity,
// which an engine out of memory must not cause, and the ring command's exit status tells NotBuilt
// apart, which an engine's unsupported call must not become.
Error engine_error(const eh::EngineError& e) {
  ErrorKind kind = ErrorKind::Failed;
  switch (e.kind) {
    case eh::EngineError::Kind::Engine:
      if (e.status == eh::EngineStatus::Capacity) kind = ErrorKind::Capacity;
      break;
    case eh::EngineError::Kind::Process: kind = ErrorKind::Unavailable; break;
    case eh::EngineError::Kind::Protocol: kind = ErrorKind::Corrupt; break;
  }
  return Error(kind, e.display());
}

bool CacheEnds::overlaps(std::uint32_t shard, std::uint64_t request, std::int32_t position) const {
  auto it = ends_.find({shard, request});
  return it != ends_.end() && it->second > position;
}

void CacheEnds::wrote(std::uint32_t shard, std::uint64_t request, std::int32_t position,
                      std::uint32_t tokens) {
  auto& end = ends_[{shard, request}];
  end = std::max<std::int64_t>(end, std::int64_t{position} + tokens);
}

void CacheEnds::cut(std::uint32_t shard, std::uint64_t request, std::int32_t position) {
  auto it = ends_.find({shard, request});
  if (it != ends_.end()) it->second = std::min<std::int64_t>(it->second, position);
}

void CacheEnds::forked(std::uint32_t shard, std::uint64_t target, std::int32_t position) {
  ends_[{shard, target}] = std::max(position, 0);
}

void CacheEnds::dropped(std::uint32_t shard, std::uint64_t request) {
  ends_.erase({shard, request});
}

WindowSpec WindowSpec::from_shard(const eh::EngineShard& shard) {
  WindowSpec w;
  w.shard = shard.id;
  w.window.begin = static_cast<std::uint32_t>(std::max(shard.layer_start, 0));
  w.window.end = static_cast<std::uint32_t>(std::max(shard.layer_end, 0));
  w.layer_count = shard.info.n_layer;
  w.hidden_size = shard.info.embedding_length;
  w.cache_can_be_cut = shard.cache_can_be_cut;
  w.record = shard;
  return w;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::clamp<unsigned>(std::thread::hardware_concurrency(), 4, 16));
  return pool;
}

bool EngineLock::try_hold() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void EngineLock::hold() {
  std::unique_lock lock(mutex_);
  free_.wait(lock, [&] { return !held_; });
  held_ = true;
}

void EngineLock::let_go() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  free_.notify_one();
}

Result<EngineWatch> EngineWatch::open(const EngineLock& engine) {
  auto process = platform::ProcessWatch::open(engine.pid());
  if (!process) return std::unexpected(process.error());
  EngineWatch watch;
  watch.process_ = std::move(*process);
  watch.end_ = engine.end_record();
  return watch;
}

Task<std::string> EngineWatch::ended() {
  auto ex = co_await asio::this_coro::executor;
  if (process_.fd() >= 0) {
    // The descriptor stays the watch's: the loop borrows it for the wait.
    struct Borrowed {
      asio::posix::stream_descriptor descriptor;
      ~Borrowed() {
        if (descriptor.is_open()) (void)descriptor.release();
      }
    } borrowed{asio::posix::stream_descriptor(ex, process_.fd())};
    co_await borrowed.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::use_awaitable);
  } else {
    asio::steady_timer tick(ex);
    while (!process_.ended()) {
      tick.expires_after(std::chrono::seconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
  // An engine stopped by its handle has its reason; one that ended by itself, or was killed from
  // outside, says how while its handle has not reaped it yet; once reaped for its failed pipes,
  // the handle gives the reason a moment later.
  asio::steady_timer pause(ex);
  for (int i = 0; i < 10; ++i) {
    if (auto reason = end_->reason()) co_return *reason;
    if (auto status = process_.status()) {
      if (status->code) co_return fmt::format("the engine stopped (exit status {})", *status->code);
      co_return fmt::format("the engine stopped (killed by signal {})", status->signal);
    }
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return "the engine stopped";
}

Task<Result<EngineLock::Hold>> hold_engine(EngineRef engine) {
  std::optional<EngineLock::Hold> held;
  if (engine->try_hold()) {
    held.emplace(engine);
  } else {
    // A thread of the pool waits for the lock; should this task be gone by the time it has it,
    // the hold is dropped with the answer and lets go.
    auto waited = co_await run_on_engine([engine]() -> Result<EngineLock::Hold> {
      engine->hold();
      return EngineLock::Hold(engine);
    });
    if (!waited) co_return std::unexpected(waited.error());
    held.emplace(std::move(*waited));
  }
  if (engine->poisoned()) co_return fail(std::string(kPoisonedEngine));
  co_return std::move(*held);
}

namespace {

eh::DType engine_type(DType t) { return static_cast<eh::DType>(t); }

std::size_t element_size(eh::DType t) {
  switch (t) {
    case eh::DType::F32: return 4;
    case eh::DType::F16:
    case eh::DType::Bf16: return 2;
    default: return 1;
  }
}

eh::EngineInput input_of(const StepInput& input) {
  if (auto* t = std::get_if<std::vector<std::int32_t>>(&input))
    return std::span<const std::int32_t>(*t);
  const auto& h = std::get<HiddenRows>(input);
  return eh::HiddenInput{engine_type(h.dtype), h.tokens, std::span<const std::uint8_t>(h.bytes)};
}

// Splits a run's output view into one byte string per step.
Result<std::vector<Bytes>> split_outputs(const eh::EngineOutput& out, bool ends_with_head,
                                         const std::vector<std::pair<std::uint32_t, bool>>& steps) {
  const std::uint64_t row = static_cast<std::uint64_t>(out.width) * element_size(out.dtype);
  std::vector<Bytes> outputs;
  outputs.reserve(steps.size());
  std::uint64_t offset = 0;
  for (auto [tokens, all] : steps) {
    const std::uint64_t rows = ends_with_head && !all ? 1 : tokens;
    const std::uint64_t n = rows * row;
    if (offset + n > out.bytes)
      return fail(ErrorKind::Corrupt,
                  "engine protocol: the engine answered fewer rows than the steps asked for");
    outputs.emplace_back(out.data + offset, out.data + offset + n);
    offset += n;
  }
  return outputs;
}

Bytes copy_view(const eh::EngineOutput& out) { return Bytes(out.data, out.data + out.bytes); }

// Waits on the calling task's loop until the engine's output can be read, so that no thread
// sleeps on the engine on the task's behalf; `send` (when given) runs once the wait has begun, so
// that a reply cannot come before it, and its failure ends the wait. The wait is not cancelled
// with the task: a reply left unread by a task that is gone is read before the next call (settle).
// It lasts no longer than the time the oldest unanswered request gives its reply: the timer of
// that time races the descriptor's wait, and an engine that lets it pass is stopped.
Task<eh::EngineResult<void>> wait_for_reply(EngineHandle& h,
                                            std::function<eh::EngineResult<void>()> send = {}) {
  const auto sent_now = [&]() -> eh::EngineResult<void> {
    return send ? send() : eh::EngineResult<void>{};
  };
  // A reply read ahead, or an engine whose output is closed, is read (or fails) without waiting.
  if (h.reply_buffered() || h.reply_fd() < 0) co_return sent_now();
  auto ex = co_await asio::this_coro::executor;
  // The loop's wait makes the descriptor non-blocking; the reply is read blocking, as the
  // engine's other calls read theirs, so that mode is undone before it is read.
  struct ReplyWait {
    asio::posix::stream_descriptor descriptor;
    void finish() {
      if (!descriptor.is_open()) return;
      boost::system::error_code ignored;
      descriptor.native_non_blocking(false, ignored);
      (void)descriptor.release();
    }
    ~ReplyWait() { finish(); }
  } wait{asio::posix::stream_descriptor(ex)};
  boost::system::error_code registered;
  wait.descriptor.assign(h.reply_fd(), registered);
  if (registered) co_return sent_now();
  asio::steady_timer timer(ex);
  std::chrono::milliseconds limit{};
  bool late = false;
  eh::EngineResult<void> sent;
  auto token = asio::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        // The awaiting task goes on once both waits have ended: whichever ends first cancels the
        // other, so that neither completes into a frame that has gone.
        struct Race {
          decltype(handler) resume;
          int waits = 2;
          bool decided = false;
          void ended() {
            if (--waits == 0) std::move(resume)(boost::system::error_code{});
          }
        };
        auto race = std::make_shared<Race>(Race{std::move(handler)});
        wait.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [race, &timer](boost::system::error_code) {
                                     race->decided = true;
                                     timer.cancel();
                                     race->ended();
                                   });
        sent = sent_now();
        const auto owed = h.reply_limit();
        if (!sent || !owed) {
          wait.descriptor.cancel();
          race->ended();
          return;
        }
        limit = *owed;
        timer.expires_after(limit);
        timer.async_wait([race, &late, &wait](boost::system::error_code ec) {
          if (!ec && !race->decided) {
            race->decided = true;
            late = true;
            wait.descriptor.cancel();
          }
          race->ended();
        });
      },
      token);
  wait.finish();
  if (late) {
    eh::stop_engine(h, eh::no_answer_text(limit));
    co_return eh::engine_fail(eh::EngineError::process(eh::no_answer_text(limit)));
  }
  co_return sent;
}

// One request and its reply.
Task<eh::EngineResult<eh::ResponseBody>> ask(EngineHandle& h, const eh::EngineRequest& request) {
  if (auto settled = eh::settle(h); !settled) co_return std::unexpected(settled.error());
  auto sent = co_await wait_for_reply(h, [&] {
    return eh::send_request(h, static_cast<std::uint16_t>(request.kind), request.payload,
                            request.limit);
  });
  if (!sent) co_return std::unexpected(sent.error());
  co_return eh::receive_reply(h);
}

// Two requests sent together, the second waiting in the engine's input while the first runs, so
// that the engine goes on to it without a round trip; their replies, in order.
Task<std::pair<eh::EngineResult<eh::ResponseBody>, eh::EngineResult<eh::ResponseBody>>> ask_both(
    EngineHandle& h, const eh::EngineRequest& first, const eh::EngineRequest& second) {
  using Reply = eh::EngineResult<eh::ResponseBody>;
  if (auto settled = eh::settle(h); !settled)
    co_return std::pair<Reply, Reply>{std::unexpected(settled.error()),
                                      std::unexpected(settled.error())};
  eh::EngineResult<void> second_sent;
  auto sent = co_await wait_for_reply(h, [&] {
    auto one =
        eh::send_request(h, static_cast<std::uint16_t>(first.kind), first.payload, first.limit);
    if (one)
      second_sent = eh::send_request(h, static_cast<std::uint16_t>(second.kind), second.payload,
                                     second.limit);
    return one;
  });
  if (!sent)
    co_return std::pair<Reply, Reply>{std::unexpected(sent.error()), std::unexpected(sent.error())};
  Reply one = eh::receive_reply(h);
  if (!second_sent)
    co_return std::pair<Reply, Reply>{std::move(one), std::unexpected(second_sent.error())};
  if (auto waited = co_await wait_for_reply(h); !waited)
    co_return std::pair<Reply, Reply>{std::move(one), std::unexpected(waited.error())};
  co_return std::pair<Reply, Reply>{std::move(one), eh::receive_reply(h)};
}

template <class T>
Task<eh::EngineResult<T>> perform_on_task(EngineHandle& h, eh::Staged<T> staged) {
  auto reply = co_await ask(h, staged.request);
  if (!reply) co_return std::unexpected(reply.error());
  co_return staged.read(h, *reply);
}

template <class T>
Task<eh::EngineResult<T>> perform_on_task(EngineHandle& h, eh::EngineResult<eh::Staged<T>> staged) {
  if (!staged) co_return std::unexpected(staged.error());
  co_return co_await perform_on_task(h, std::move(*staged));
}

// Runs body(handle, cache ends), a task that performs its requests with perform_on_task, on the
// calling task under the engine lock; an exception poisons the lock and becomes an error.
template <class T, class Body>
Task<Result<T>> on_task(EngineRef engine, Body body) {
  auto held = co_await hold_engine(std::move(engine));
  if (!held) co_return std::unexpected(held.error());
  try {
    co_return co_await body(held->handle(), held->ends());
  } catch (const std::exception& e) {
    held->poison();
    co_return fail(std::string("the engine call ended abnormally (") + e.what() + ")");
  } catch (...) {
    held->poison();
    co_return fail("the engine call ended abnormally");
  }
}

// Cuts a conversation's cache on the shard back to `position`; a failure leaves the end as it was.
Task<void> cut_back(EngineHandle& h, CacheEnds& ends, std::uint32_t shard, std::uint64_t request,
                    std::int32_t position) {
  if (co_await perform_on_task(h, eh::stage_truncate_request(shard, request, position)))
    ends.cut(shard, request, position);
}

// Before a step that was not asked to cut back: a step that starts before the end of what its
// conversation's cache holds on the window came a second time, and the cache is cut back to it.
Task<void> cut_back_repeat(EngineHandle& h, CacheEnds& ends, const WindowSpec& w,
                           std::uint64_t request, std::int32_t position) {
  if (w.holds_layers() && ends.overlaps(w.shard, request, position))
    co_await cut_back(h, ends, w.shard, request, position);
}

// Samples each row with its sampler, as eh::sample_rows does.
Task<std::vector<eh::EngineResult<std::int32_t>>> sample_rows_on_task(
    EngineHandle& h, std::uint32_t vocab_size, std::span<const eh::SampleRow> rows) {
  if (auto many = eh::stage_sample_many(h, vocab_size, rows))
    if (auto tokens = eh::sampled_many(co_await perform_on_task(h, std::move(*many)), rows.size()))
      co_return std::move(*tokens);
  std::vector<eh::EngineResult<std::int32_t>> tokens;
  tokens.reserve(rows.size());
  for (const auto& r : rows)
    tokens.push_back(
        co_await perform_on_task(h, eh::stage_sample_logits(h, r.sampler, vocab_size, r.logits)));
  co_return tokens;
}

// After a step ran (or failed: part of it may be in the cache).
void note_step(CacheEnds& ends, const WindowSpec& w, std::uint64_t request, std::int32_t position,
               std::uint32_t tokens) {
  if (w.holds_layers()) ends.wrote(w.shard, request, position, tokens);
}

std::uint32_t token_count_of(const StepInput& input) {
  if (auto* t = std::get_if<std::vector<std::int32_t>>(&input))
    return static_cast<std::uint32_t>(t->size());
  return std::get<HiddenRows>(input).tokens;
}

}  // namespace

Task<Result<std::vector<StepOutput>>> batch_run_call(EngineRef engine, WindowSpec window,
                                                     bool ends_with_head,
                                                     std::vector<RunStep> steps) {
  auto body = [window = std::move(window), ends_with_head, steps = std::move(steps)](
                  EngineHandle& h, CacheEnds& ends) -> Task<Result<std::vector<StepOutput>>> {
    // A speculative step on a window that also holds layers before the output head is cut back
    // as well: its cache still holds the guesses of the step before.
    for (const auto& s : steps) {
      if (s.mode == StepMode::cut_back_first ||
          (s.mode == StepMode::all_outputs && window.holds_layers()))
        co_await cut_back(h, ends, window.shard, s.request, s.position);
      else
        co_await cut_back_repeat(h, ends, window, s.request, s.position);
    }
    std::vector<eh::EngineStep> records;
    std::vector<std::pair<std::uint32_t, bool>> shape;
    for (const auto& s : steps) {
      records.push_back(eh::EngineStep{input_of(s.input), s.request, s.position,
                                       s.mode == StepMode::all_outputs, engine_type(s.output)});
      shape.emplace_back(token_count_of(s.input), s.mode == StepMode::all_outputs);
    }
    auto staged = records.size() == 1 ? eh::stage_run(h, window.record, records[0])
                                      : eh::stage_run_many(h, window.record, records);
    for (const auto& s : steps)
      note_step(ends, window, s.request, s.position, token_count_of(s.input));
    if (!staged) co_return std::unexpected(engine_error(staged.error()));
    // When every step is sampled from the one row it leaves at the start of the output area (the
    // head's plain steps), the sampling goes with the run: the engine samples as soon as it has
    // run. Its tokens are dropped when the run fails (the sampler has drawn from rows of no use;
    // the request fails with the run).
    using Tokens = std::vector<eh::EngineResult<std::int32_t>>;
    const std::uint32_t head_vocab = window.record.info.vocab_size;
    std::optional<eh::Staged<Tokens>> sampling;
    if (ends_with_head && std::all_of(steps.begin(), steps.end(), [](const RunStep& s) {
          return s.sampler && s.mode != StepMode::all_outputs;
        })) {
      std::vector<std::uint32_t> samplers;
      for (const auto& s : steps) samplers.push_back(*s.sampler);
      sampling = eh::stage_sample_in_place(h, head_vocab, samplers);
    }
    eh::EngineResult<eh::EngineOutput> out;
    std::optional<Tokens> sampled;
    if (sampling) {
      auto [ran, drawn] = co_await ask_both(h, staged->request, sampling->request);
      out = ran ? staged->read(h, *ran) : std::unexpected(ran.error());
      sampled = eh::sampled_many(drawn ? sampling->read(h, *drawn) : std::unexpected(drawn.error()),
                                 steps.size());
    } else {
      out = co_await perform_on_task(h, std::move(*staged));
    }
    if (!out) co_return std::unexpected(engine_error(out.error()));
    auto split = split_outputs(*out, ends_with_head, shape);
    if (!split) co_return std::unexpected(split.error());
    // The outputs are copies by now: sampling may reuse the engine's output area. The steps with
    // a sampler are sampled together, in step order.
    const std::uint32_t vocab = out->width;
    if (vocab != head_vocab) sampled.reset();
    std::vector<StepOutput> outputs;
    outputs.reserve(split->size());
    std::vector<eh::SampleRow> rows;
    for (std::size_t i = 0; i < split->size(); ++i) {
      outputs.push_back(StepOutput{std::move((*split)[i]), std::nullopt});
      if (const auto sampler = steps[i].sampler)
        rows.push_back(eh::SampleRow{*sampler, outputs.back().bytes});
    }
    if (rows.empty()) co_return outputs;
    Tokens tokens;
    if (sampled)
      tokens = std::move(*sampled);
    else
      tokens = co_await sample_rows_on_task(h, vocab, rows);
    std::size_t next = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (!steps[i].sampler) continue;
      auto& token = tokens[next++];
      outputs[i].token =
          token ? Result<std::int32_t>(*token) : std::unexpected(engine_error(token.error()));
    }
    co_return outputs;
  };
  co_return co_await on_task<std::vector<StepOutput>>(std::move(engine), std::move(body));
}

Task<Result<std::vector<Bytes>>> hidden_steps_run_call(EngineRef engine, WindowSpec window,
                                                       bool ends_with_head, DType output,
                                                       std::vector<HiddenStep> steps) {
  auto body = [window = std::move(window), ends_with_head, output, steps = std::move(steps)](
                  EngineHandle& h, CacheEnds& ends) -> Task<Result<std::vector<Bytes>>> {
    std::vector<eh::EngineStep> records;
    std::vector<std::pair<std::uint32_t, bool>> shape;
    for (const auto& s : steps) {
      co_await cut_back_repeat(h, ends, window, s.request, s.position);
      records.push_back(eh::EngineStep{eh::HiddenInput{engine_type(s.rows.dtype), s.rows.tokens,
                                                       std::span<const std::uint8_t>(s.rows.bytes)},
                                       s.request, s.position, false, engine_type(output)});
      shape.emplace_back(s.rows.tokens, false);
    }
    auto staged = eh::stage_run_many(h, window.record, records);
    for (const auto& s : steps) note_step(ends, window, s.request, s.position, s.rows.tokens);
    auto out = co_await perform_on_task(h, std::move(staged));
    if (!out) co_return std::unexpected(engine_error(out.error()));
    co_return split_outputs(*out, ends_with_head, shape);
  };
  co_return co_await on_task<std::vector<Bytes>>(std::move(engine), std::move(body));
}

namespace {
// One step's run on the window, cut back first when `cut_first` (else when it repeats what the
// cache holds): the whole output, copied.
Task<Result<Bytes>> single_step(EngineHandle& h, CacheEnds& ends, const WindowSpec& window,
                                bool cut_first, eh::EngineStep step, std::uint32_t tokens) {
  if (cut_first)
    co_await cut_back(h, ends, window.shard, step.request_id, step.position);
  else
    co_await cut_back_repeat(h, ends, window, step.request_id, step.position);
  auto staged = eh::stage_run(h, window.record, step);
  note_step(ends, window, step.request_id, step.position, tokens);
  auto out = co_await perform_on_task(h, std::move(staged));
  if (!out) co_return std::unexpected(engine_error(out.error()));
  co_return copy_view(*out);
}
}  // namespace

Task<Result<Bytes>> wire_token_run_call(EngineRef engine, WindowSpec window, std::uint64_t request,
                                        std::int32_t position, std::vector<std::int32_t> tokens,
                                        DType wire) {
  const DType output = asked_output(wire);
  auto body = [window = std::move(window), request, position, tokens = std::move(tokens), output](
                  EngineHandle& h, CacheEnds& ends) -> Task<Result<Bytes>> {
    co_return co_await single_step(h, ends, window, false,
                                   eh::EngineStep{std::span<const std::int32_t>(tokens), request,
                                                  position, false, engine_type(output)},
                                   static_cast<std::uint32_t>(tokens.size()));
  };
  co_return co_await on_task<Bytes>(std::move(engine), std::move(body));
}

Task<Result<Bytes>> token_run_call(EngineRef engine, WindowSpec window, std::uint64_t request,
                                   std::int32_t position, std::vector<std::int32_t> tokens) {
  return wire_token_run_call(std::move(engine), std::move(window), request, position,
                             std::move(tokens), DType::F32);
}

Task<Result<Bytes>> frame_run_call(EngineRef engine, WindowSpec window, FrameRun run) {
  auto body = [window = std::move(window), run = std::move(run)](
                  EngineHandle& h, CacheEnds& ends) -> Task<Result<Bytes>> {
    const bool all = run.all_rows && window.ends_with_output_head();
    eh::EngineStep step{eh::HiddenInput{engine_type(run.rows.dtype), run.rows.tokens,
                                        std::span<const std::uint8_t>(run.rows.bytes)},
                        run.request, run.position, all,
                        all ? eh::DType::F32 : engine_type(run.output)};
    co_return co_await single_step(h, ends, window,
                                   (run.resent || run.all_rows) && window.holds_layers(), step,
                                   run.rows.tokens);
  };
  co_return co_await on_task<Bytes>(std::move(engine), std::move(body));
}

Task<Result<std::optional<std::string>>> chat_template_call(EngineRef engine, std::uint32_t shard,
                                                            std::vector<eh::ChatMessage> messages) {
  auto body = [engine, shard, messages = std::move(messages)]() {
    return engine->with([&](EngineHandle& h) -> Result<std::optional<std::string>> {
      auto r = eh::chat_template(h, shard, messages);
      if (!r) return std::unexpected(engine_error(r.error()));
      return std::move(*r);
    });
  };
  co_return co_await run_on_engine(std::move(body));
}

Task<Result<std::vector<std::int32_t>>> tokenize_call(EngineRef engine, std::uint32_t shard,
                                                      std::string text, bool add_special) {
  auto body = [engine, shard, text = std::move(text), add_special]() {
    return engine->with([&](EngineHandle& h) -> Result<std::vector<std::int32_t>> {
      auto r = eh::tokenize(h, shard, text, add_special);
      if (!r) return std::unexpected(engine_error(r.error()));
      return std::move(*r);
    });
  };
  co_return co_await run_on_engine(std::move(body));
}

Task<Result<std::uint32_t>> new_sampler_call(EngineRef engine, eh::SamplerSettings settings) {
  auto body = [engine, settings]() {
    return engine->with([&](EngineHandle& h) -> Result<std::uint32_t> {
      auto r = eh::new_sampler(h, settings);
      if (!r) return std::unexpected(engine_error(r.error()));
      return *r;
    });
  };
  co_return co_await run_on_engine(std::move(body));
}

Task<Result<eh::TokenPiece>> token_piece_call(EngineRef engine, std::uint32_t shard,
                                              std::int32_t token) {
  auto body = [engine, shard, token]() {
    return engine->with([&](EngineHandle& h) -> Result<eh::TokenPiece> {
      auto r = eh::token_piece(h, shard, token);
      if (!r) return std::unexpected(engine_error(r.error()));
      return std::move(*r);
    });
  };
  co_return co_await run_on_engine(std::move(body));
}

Task<Result<std::int32_t>> sample_call(EngineRef engine, std::uint32_t sampler,
                                       std::uint32_t vocab_size, Bytes logits) {
  auto body = [engine, sampler, vocab_size, logits = std::move(logits)]() {
    return engine->with([&](EngineHandle& h) -> Result<std::int32_t> {
      auto r = eh::sample_logits(h, sampler, vocab_size, logits);
      if (!r) return std::unexpected(engine_error(r.error()));
      return *r;
    });
  };
  co_return co_await run_on_engine(std::move(body));
}

namespace {
template <class Op>
Task<Result<void>> void_call(EngineRef engine, Op op) {
  auto body = [engine, op = std::move(op)]() {
    return engine->with_ends([&](EngineHandle& h, CacheEnds& ends) -> Result<void> {
      auto r = op(h, ends);
      if (!r) return std::unexpected(engine_error(r.error()));
      return {};
    });
  };
  co_return co_await run_on_engine(std::move(body));
}
}  // namespace

Task<Result<void>> free_sampler_call(EngineRef engine, std::uint32_t sampler) {
  return void_call(std::move(engine),
                   [sampler](EngineHandle& h, CacheEnds&) { return eh::free_sampler(h, sampler); });
}
Task<Result<void>> drop_call(EngineRef engine, std::uint32_t shard, std::uint64_t request) {
  return void_call(std::move(engine), [=](EngineHandle& h, CacheEnds& ends) {
    auto r = eh::drop_request(h, shard, request);
    if (r) ends.dropped(shard, request);
    return r;
  });
}
Task<Result<void>> cut_call(EngineRef engine, std::uint32_t shard, std::uint64_t request,
                            std::int32_t position) {
  return void_call(std::move(engine), [=](EngineHandle& h, CacheEnds& ends) {
    auto r = eh::truncate_request(h, shard, request, position);
    if (r) ends.cut(shard, request, position);
    return r;
  });
}
Task<Result<void>> fork_call(EngineRef engine, std::uint32_t shard, std::uint64_t source,
                             std::uint64_t target, std::int32_t position) {
  return void_call(std::move(engine), [=](EngineHandle& h, CacheEnds& ends) {
    auto r = eh::fork_request(h, shard, source, target, position);
    if (r) ends.forked(shard, target, position);
    return r;
  });
}
Task<Result<bool>> prefetch_call(EngineRef engine, std::uint32_t shard) {
  auto body = [engine, shard]() {
    return engine->with([&](EngineHandle& h) -> Result<bool> {
      auto r = eh::prefetch(h, shard);
      if (!r) return std::unexpected(engine_error(r.error()));
      return *r;
    });
  };
  co_return co_await run_on_engine(std::move(body));
}

eh::EngineResult<void> set_window_threads(const RingContext& context, std::int32_t threads) {
  auto r = context.engine->with([&](EngineHandle& h) -> Result<eh::EngineResult<void>> {
    for (const auto& w : context.windows)
      if (auto s = eh::set_threads(h, w.shard, threads); !s) return s;
    if (context.draft)
      if (auto s = eh::set_threads(h, context.draft->shard, threads); !s) return s;
    return eh::EngineResult<void>{};
  });
  if (!r) return eh::engine_fail(eh::EngineError::protocol(r.error().message));
  return *r;
}

namespace {
struct Embedder {
  EngineHandle engine;
  eh::EngineShard window;
  std::string path;
};
std::mutex embedder_lock;
std::optional<Embedder> embedder;
}  // namespace

Result<Embeddings> embed_texts(const std::string& engine_program, const std::string& model_path,
                               const std::vector<std::string>& texts,
                               const std::function<Result<void>()>& before_load) {
  std::lock_guard lock(embedder_lock);
  if (!embedder || embedder->path != model_path) {
    embedder.reset();
    if (before_load)
      if (auto ready = before_load(); !ready) return std::unexpected(ready.error());
    auto h = eh::start_engine(engine_program, 16u << 20);
    if (!h) return std::unexpected(engine_error(h.error()));
    auto info = eh::inspect_model(*h, model_path);
    if (!info) return std::unexpected(engine_error(info.error()));
    eh::LoadOptions o;
    o.path = model_path;
    o.layer_start = 0;
    o.layer_end = static_cast<std::int32_t>(info->n_layer) + 1;
    o.backend = 1;
    o.max_tokens = 2048;
    auto w = eh::load_shard(*h, o);
    if (!w) return std::unexpected(engine_error(w.error()));
    embedder.emplace(Embedder{std::move(*h), *w, model_path});
  }
  // An embedder whose engine was stopped is started again by the next call.
  const auto failed = [](const eh::EngineError& e) {
    if (embedder->engine.stopped()) embedder.reset();
    return std::unexpected(engine_error(e));
  };
  Embeddings out;
  for (const auto& text : texts) {
    auto t = eh::tokenize(embedder->engine, embedder->window.id, text, true);
    if (!t) return failed(t.error());
    const std::uint64_t sum = static_cast<std::uint64_t>(out.tokens) + t->size();
    out.tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
    auto v = eh::embed(embedder->engine, embedder->window.id, text);
    if (!v) return failed(v.error());
    double squares = 0;
    for (float x : *v) squares += static_cast<double>(x) * x;
    if (squares > 0) {
      const double norm = std::sqrt(squares);
      for (float& x : *v) x = static_cast<float>(x / norm);
    }
    out.vectors.push_back(std::move(*v));
  }
  return out;
}

}  // namespace tavrin::ring
