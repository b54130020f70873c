// A ring's shared context on a node: conversation caches, the engine batcher, the steps on its
// windows.
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/step_counters.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>

#include "tavrin/protocol/f8.hpp"

namespace tavrin::ring {

// Carries tokens and hidden rows through a node's windows and keeps track of which conversations
// have a cache there. run_engine_step and run_received_frame either call the engine directly or
// build a BatchStep for submit_step, which sends it over a channel to a single batcher task. That
// task queues steps, lets StepQueue::take choose those that can share a call, runs them, and
// answers through reply_step into a slot the submitter waits on. The sets of cached and kept
// requests each have their own lock, and those locks are released before anything is awaited.
bool RingContext::is_cached(std::uint64_t request) const {
  std::lock_guard lock(cached_lock);
  return cached.contains(request);
}

std::vector<std::uint64_t> RingContext::kept_ids() const {
  std::lock_guard lock(kept_lock);
  return {kept.begin(), kept.end()};
}

// Gathering needs an engine ABI of at least 8. The variable turns it off by being set at all, even
// to an empty value, since only a null from getenv counts as unset.
bool gather_steps(std::uint32_t engine_abi) {
  return engine_abi >= 8 && std::getenv("TAVRIN_NO_MANY") == nullptr;
}

namespace {

void remove_kept(RingContext& context, std::uint64_t request) {
  std::lock_guard lock(context.kept_lock);
  std::erase(context.kept, request);
}

// One body for both overloads of engine_rows: an rvalue payload is moved into the rows, a const
// one is copied. Only f8 rows are converted; other types pass through with their bytes untouched.
template <class Payload>
Result<HiddenRows> rows_for_engine(const HiddenFrameHeader& header, Payload&& payload,
                                   std::uint32_t hidden_size) {
  HiddenRows rows{header.dtype, header.token_count, {}};
  if (header.dtype != DType::F8E4M3) {
    rows.bytes = std::forward<Payload>(payload);
    return rows;
  }
  auto values = protocol::decode_f8_rows(payload, hidden_size);
  if (!values) return fail("an f8 frame of the wrong length");
  rows.dtype = DType::F32;
  // Each decoded value takes four bytes as F32, so 8 values fill 32 bytes. The dtype changes along
  // with the bytes, so the engine is never told F8E4M3.
  rows.bytes.resize(values->size() * 4);
  std::memcpy(rows.bytes.data(), values->data(), rows.bytes.size());
  return rows;
}

}  // namespace

Result<HiddenRows> engine_rows(const HiddenFrameHeader& header, Bytes&& payload,
                               std::uint32_t hidden_size) {
  return rows_for_engine(header, std::move(payload), hidden_size);
}

Result<HiddenRows> engine_rows(const HiddenFrameHeader& header, const Bytes& payload,
                               std::uint32_t hidden_size) {
  return rows_for_engine(header, payload, hidden_size);
}

// Work is layers times tokens: 5 tokens through 12 layers count as 60, under the standby counter
// or the ordinary one. Without a work counter nothing is recorded.
void count_layer_work(const RingContext& context, const WindowSpec& window, std::uint64_t request,
                      std::uint32_t tokens, bool standby) {
  if (!context.work) return;
  WorkCounts d;
  (standby ? d.standby_layer_tokens : d.layer_tokens) = window.layers() * tokens;
  context.work->add_work(request, d);
}

// The result of the cut is discarded and an unknown window is passed over, so a caller goes on
// whether or not the cache was cut.
Task<void> cut_cache_quietly(RingContextPtr context, std::size_t window, std::uint64_t request,
                             std::int32_t position) {
  if (window >= context->windows.size()) co_return;
  (void)co_await context->calls->cut(context->windows[window].shard, request, position);
}

// Tells whether a frame may run here. A known request may; an unknown one only from position 0,
// where it is registered. A frame at position 40 for an unknown request gets false, because the 40
// positions before it are not in any cache here.
Task<bool> ensure_cache(RingContextPtr context, std::size_t window, HiddenFrameHeader header) {
  const std::uint64_t r = header.request_id;
  if (context->is_cached(r)) {
    if (!(header.flags & kCutBack)) co_return true;
    // A conversation being cut back is in use again, so it leaves the kept list before the await;
    // otherwise evict_oldest_kept could choose it meanwhile.
    remove_kept(*context, r);
    co_await cut_cache_quietly(context, window, r, static_cast<std::int32_t>(header.position));
    co_return true;
  }
  if (header.position != 0) co_return false;
  std::lock_guard lock(context->cached_lock);
  context->cached.insert(r);
  co_return true;
}

Task<bool> fork_cached(RingContextPtr context, std::size_t window, std::uint64_t source,
                       std::uint64_t target, std::int32_t position) {
  if (window >= context->windows.size()) co_return false;
  const WindowSpec& w = context->windows[window];
  // A window without layers has no cache to fork, so the target is only recorded. With layers, the
  // source must be cached and the engine's fork must succeed before the target counts as cached.
  if (w.holds_layers()) {
    if (!context->is_cached(source)) co_return false;
    auto fork = [&]() { return context->calls->fork(w.shard, source, target, position); };
    if (!co_await retry_on_capacity(context, std::move(fork))) co_return false;
  }
  std::lock_guard lock(context->cached_lock);
  context->cached.insert(target);
  co_return true;
}

// The ids leave both sets before the engine is asked to drop them, so is_cached already says no
// while the drops are awaited. A failed drop is ignored and the remaining windows and requests are
// still handled.
Task<void> forget_requests(RingContextPtr context, std::set<std::uint64_t> requests) {
  {
    std::lock_guard lock(context->cached_lock);
    for (auto id : requests) context->cached.erase(id);
  }
  {
    std::lock_guard lock(context->kept_lock);
    std::erase_if(context->kept, [&](std::uint64_t id) { return requests.contains(id); });
  }
  for (auto id : requests) {
    if (context->work) (void)context->work->finish_request_work(id);
    for (const auto& w : context->windows) (void)co_await context->calls->drop(w.shard, id);
  }
}

// The front of the list is the conversation kept longest ago, since keep_conversations appends at
// the back. False means nothing was kept; true means one was forgotten, whatever the engine
// answered to the drops.
Task<bool> evict_oldest_kept(RingContextPtr context) {
  std::optional<std::uint64_t> oldest;
  {
    std::lock_guard lock(context->kept_lock);
    if (!context->kept.empty()) oldest = context->kept.front();
  }
  if (!oldest) co_return false;
  std::set<std::uint64_t> ids{*oldest};
  co_await forget_requests(context, std::move(ids));
  co_return true;
}

Task<void> keep_conversations(RingContextPtr context, const std::vector<std::uint64_t>& requests) {
  std::set<std::uint64_t> dropped;
  {
    std::lock_guard lock(context->kept_lock);
    for (auto id : requests) {
      if (context->work) (void)context->work->finish_request_work(id);
      // Erasing before appending keeps each id in the list once and makes a conversation kept
      // again the newest.
      std::erase(context->kept, id);
      context->kept.push_back(id);
    }
    while (context->kept.size() > kKeptLimit) {
      dropped.insert(context->kept.front());
      context->kept.pop_front();
    }
  }
  // This runs after the lock's scope has closed, because forget_requests takes kept_lock itself.
  if (!dropped.empty()) co_await forget_requests(context, std::move(dropped));
}

namespace {

bool same_input_kind(const StepInput& a, const StepInput& b) {
  // Comparing the alternatives first makes the std::get on b valid. Token lists match each other
  // whatever their length; hidden rows must also share a dtype.
  if (a.index() != b.index()) return false;
  if (auto* ha = std::get_if<HiddenRows>(&a)) return ha->dtype == std::get<HiddenRows>(b).dtype;
  return true;
}

// Runs the batch as one engine call on the window of its first step; take only gathers steps of
// the same window. Every step gets a reply_step call, with its own output or the error they all
// share.
Task<void> run_batch(std::vector<BatchStep>& batch, const EngineCallsPtr& engine,
                     const std::vector<WindowSpec>& windows) {
  const auto index = batch.front().window;
  if (index >= windows.size()) {
    for (auto& s : batch) reply_step(s, fail("no such window on this node"));
    co_return;
  }
  const WindowSpec& w = windows[index];
  std::uint32_t total = 0, largest = 0;
  std::vector<RunStep> steps;
  for (auto& s : batch) {
    total += s.tokens;
    largest = std::max(largest, s.tokens);
    // The input is moved out, so after this loop a batch step serves only for its reply.
    steps.push_back(
        RunStep{std::move(s.input), s.request, s.position, s.tokens, s.mode, s.output, s.sampler});
  }
  const auto start = Clock::now();
  auto r = co_await engine->batch_run(w, w.ends_with_output_head(), std::move(steps));
  // The run is recorded before its result is looked at, so failed batches count too, unlike the
  // direct calls, which record only successes.
  record_run(total, largest, batch.size(), start);
  if (!r) {
    for (auto& s : batch) reply_step(s, std::unexpected(r.error()));
    co_return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) reply_step(batch[i], std::move((*r)[i]));
}

// Takes steps until the channel is closed and nothing is waiting. Batches run strictly one after
// another, which the joining of pieces relies on: a piece's rows are stored before the rest of its
// step can be chosen.
Task<void> engine_batcher(Receiver<BatchStep> steps, EngineCallsPtr engine,
                          std::vector<WindowSpec> windows) {
  StepQueue waiting;
  for (;;) {
    if (waiting.empty()) {
      auto s = co_await steps.receive();
      if (!s) co_return;
      waiting.push(std::move(*s));
    }
    // Going once round the executor lets other ready tasks send their steps first, so that they
    // can join this batch.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Once this many steps wait here, further ones stay in the channel until a batch has made
    // room.
    while (waiting.size() < kBatcherQueue) {
      auto s = steps.try_receive();
      if (!s) break;
      waiting.push(std::move(*s));
    }
    std::vector<BatchStep> batch = waiting.take();
    if (batch.empty()) continue;  // what waited was the rest of a failed step, answered now
    try {
      co_await run_batch(batch, engine, windows);
    } catch (const std::exception& e) {
      // Every step taken, run or still waiting, is answered: none of their callers waits on.
      const auto answer_all = [](auto& list) {
        // A piece has no reply and is skipped; the rest of its step, still waiting, holds the
        // reply and is answered with the others.
        for (auto& s : list)
          if (s.reply && !s.reply->has_value()) reply_step(s, fail(std::string(kNoGathering)));
      };
      answer_all(batch);
      auto rest = waiting.take_all();
      answer_all(rest);
      throw;
    }
  }
}

// A step of tokens whose output has a row a token; the rest of a longer one stays to run later.
bool cuttable(const BatchStep& s) {
  return s.divisible && s.mode == StepMode::plain && !s.sampler &&
         std::holds_alternative<std::vector<std::int32_t>>(s.input);
}

// The first `count` tokens of `s` as a piece without a reply; `s` keeps the rest, at its place.
BatchStep cut_piece(BatchStep& s, std::uint32_t count) {
  // The pieces and the rest share one record, where reply_step collects rows or an error until the
  // rest is answered.
  if (!s.pieces) s.pieces = std::make_shared<StepPieces>();
  auto& tokens = std::get<std::vector<std::int32_t>>(s.input);
  BatchStep piece;
  piece.input = std::vector<std::int32_t>(tokens.begin(), tokens.begin() + count);
  tokens.erase(tokens.begin(), tokens.begin() + count);
  piece.window = s.window;
  piece.request = s.request;
  piece.position = s.position;
  piece.tokens = count;
  piece.mode = s.mode;
  piece.output = s.output;
  piece.divisible = true;
  piece.group = s.group;
  piece.pieces = s.pieces;
  // The rest starts where the piece ends: cutting 512 from 900 tokens at position 100 leaves 388
  // at position 612. Callers cut only when the step has more than `count` tokens, so the rest is
  // never empty.
  s.position += static_cast<std::int32_t>(count);
  s.tokens -= count;
  return piece;
}

}  // namespace

void reply_step(BatchStep& step, Result<StepOutput> value) {
  // A step with pieces but no reply is a cut piece: its rows or its error are stored for the rest,
  // and nobody is woken.
  if (step.pieces && !step.reply) {
    if (!value)
      step.pieces->failed = value.error();
    else
      step.pieces->rows.insert(step.pieces->rows.end(), value->bytes.begin(), value->bytes.end());
    return;
  }
  if (!step.reply) return;
  // The last part of a cut step: its rows go after those of the earlier pieces, so the submitter
  // sees one output in token order. On an error the collected rows are not delivered.
  if (step.pieces && value) {
    Bytes& rows = step.pieces->rows;
    rows.insert(rows.end(), value->bytes.begin(), value->bytes.end());
    value->bytes = std::move(rows);
  }
  *step.reply = std::move(value);
  // The answer is stored before the signal, because the submitter checks the slot when it wakes.
  if (step.replied) step.replied->notify();
}

void StepQueue::mark_started(std::uint64_t request) {
  // Remembers a bounded number of requests in the order they first started; starting again does
  // not renew an entry. A forgotten request is merely treated as a new prompt when steps are
  // chosen.
  if (!started_.insert(request).second) return;
  recent_.push_back(request);
  if (recent_.size() > kBatcherQueue) {
    started_.erase(recent_.front());
    recent_.pop_front();
  }
}

// Chooses the next batch: first fails what can no longer succeed, then picks a lead step, then
// fills up with compatible steps in waiting order. An empty result means everything waiting was
// answered as failed.
std::vector<BatchStep> StepQueue::take() {
  // The rest of a step whose piece failed fails alike, in its place.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // This comes before any choice, since running the rest after a failed piece would leave a gap
    // in the conversation.
    if (!it->pieces || !it->pieces->failed) {
      ++it;
      continue;
    }
    auto failed = *it->pieces->failed;
    reply_step(*it, std::unexpected(std::move(failed)));
    it = waiting_.erase(it);
  }
  std::vector<BatchStep> batch;
  if (waiting_.empty()) return batch;

  // The lead: the first of each request's waiting steps, in the order of their rank.
  const auto rank = [&](const BatchStep& s) { return s.sampler ? 0 : started(s.request) ? 1 : 2; };
  std::size_t lead = 0;
  // 3 is above every rank, so the first step looked at always becomes the lead. The strict
  // comparison keeps the earliest among equals, and rank 0 ends the search. With a new prompt, a
  // started one and a sampled step waiting in that order, the sampled step leads.
  int best = 3;
  {
    std::unordered_set<std::uint64_t> seen;
    for (std::size_t i = 0; i < waiting_.size() && best > 0; ++i) {
      // Only a request's first waiting step may lead; a later one would run ahead of the positions
      // it builds on.
      if (!seen.insert(waiting_[i].request).second) continue;
      if (const int r = rank(waiting_[i]); r < best) {
        best = r;
        lead = i;
      }
    }
  }
  const auto at = waiting_.begin() + static_cast<std::ptrdiff_t>(lead);
  std::uint64_t tokens = 0;
  // A long lead gives up only its first piece and keeps its place for a later batch. A lead that
  // cannot be cut goes whole, even beyond the batch's token limit.
  if (cuttable(*at) && at->tokens > kPieceTokens) {
    batch.push_back(cut_piece(*at, kPieceTokens));
  } else {
    batch.push_back(std::move(*at));
    waiting_.erase(at);
  }
  tokens = batch.front().tokens;
  // The requests with a step in the batch or left waiting before the one looked at: neither joins.
  std::unordered_set<std::uint64_t> seen{batch.front().request};
  // Group 0 goes with any group; the first other group to enter the batch binds all that follow.
  std::uint32_t group = batch.front().group;
  for (auto it = waiting_.begin(); it != waiting_.end() && batch.size() < kBatchSteps;) {
    // Taken anew on each pass, as push_back may move the batch's elements.
    const auto& f = batch.front();
    const bool kind = it->window == f.window && it->output == f.output &&
                      same_input_kind(it->input, f.input) &&
                      (it->group == 0 || group == 0 || it->group == group);
    const bool fresh = seen.insert(it->request).second;
    // A prompt not yet started fills the call up to a piece's tokens; the others up to the call's.
    const std::uint64_t limit = started(it->request) || it->sampler ? kBatchTokens : kPieceTokens;
    // The check keeps the unsigned subtraction from wrapping once the batch has passed this step's
    // limit. With a limit of 512 and 400 tokens chosen, 112 are left: a cuttable prompt of 300
    // gives a piece of 112 and keeps 188 waiting.
    const std::uint64_t room = limit > tokens ? limit - tokens : 0;
    if (!kind || !fresh || room == 0) {
      ++it;
      continue;
    }
    if (cuttable(*it) && it->tokens > std::min<std::uint64_t>(room, kPieceTokens)) {
      auto piece =
          cut_piece(*it, static_cast<std::uint32_t>(std::min<std::uint64_t>(room, kPieceTokens)));
      tokens += piece.tokens;
      if (piece.group != 0) group = piece.group;
      batch.push_back(std::move(piece));
      ++it;
      continue;
    }
    // A step that cannot be cut joins whole or not at all; the search goes on, as a smaller one
    // further back may still fit.
    if (it->tokens > room) {
      ++it;
      continue;
    }
    tokens += it->tokens;
    if (it->group != 0) group = it->group;
    batch.push_back(std::move(*it));
    it = waiting_.erase(it);
  }
  for (const auto& s : batch) mark_started(s.request);
  return batch;
}

// Hands a step to the batcher and waits for its answer. The first call starts the batcher, with
// its own copy of the windows.
Task<Result<StepOutput>> submit_step(RingContextPtr context, BatchStep step) {
  auto ex = co_await asio::this_coro::executor;
  // Nothing is awaited between this check and the emplace, so tasks taking turns on one thread
  // cannot start two batchers.
  if (!context->batcher) {
    auto ch = make_channel<BatchStep>(ex, kBatcherQueue);
    context->batcher.emplace(ex, std::move(ch.sender));
    context->batcher->task.spawn(
        engine_batcher(std::move(ch.receiver), context->calls, context->windows));
  }
  auto answer = std::make_shared<std::optional<Result<StepOutput>>>();
  auto replied = std::make_shared<Signal>(ex);
  step.reply = answer;
  step.replied = replied;
  // A copy of the sender, so that a send which has to wait does not depend on the context's
  // batcher staying in place.
  Sender<BatchStep> sender = context->batcher->steps;
  if (!co_await sender.send(std::move(step))) co_return fail(std::string(kNoGathering));
  while (!answer->has_value()) {
    // When only this task still holds the slot, the step was destroyed unanswered and nobody can
    // fill it any more; waiting on would never end.
    if (answer.use_count() == 1) co_return fail(std::string(kNoGathering));
    co_await replied->wait();
  }
  co_return std::move(**answer);
}

// Runs tokens on one window, directly or through the batcher, and returns output ready to send on:
// rows encoded for the wire, or the output head's bytes as they are. Only successful runs count as
// layer work.
Task<Result<Bytes>> run_engine_step(RingContextPtr context, std::size_t window,
                                    std::vector<std::int32_t> tokens, std::uint64_t request,
                                    std::int32_t position, bool standby, std::uint32_t group) {
  if (window >= context->windows.size()) co_return fail("no such window on this node");
  const WindowSpec& w = context->windows[window];
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(tokens.size(), 0xFFFFFFFFu));
  const DType output = asked_output(context->wire);
  Result<Bytes> out;
  if (!context->gather) {
    const auto start = Clock::now();
    out = co_await context->calls->wire_token_run(w, request, position, std::move(tokens),
                                                  context->wire);
    if (out) record_run(n, n, 1, start);
  } else {
    BatchStep step;
    step.input = std::move(tokens);
    step.window = window;
    step.request = request;
    step.position = position;
    step.tokens = n;
    step.mode = StepMode::plain;
    step.output = output;
    // A plain step on a window with the output head leaves a single row however many tokens it
    // has; cut in three, it would come back with three rows.
    step.divisible = !w.ends_with_output_head();
    step.group = group;
    auto done = co_await submit_step(context, std::move(step));
    if (done)
      out = std::move(done->bytes);
    else
      out = std::unexpected(done.error());
  }
  if (!out) co_return out;
  count_layer_work(*context, w, request, n, standby);
  if (w.ends_with_output_head()) co_return out;
  co_return encode_rows(*context, std::move(*out));
}

// The lock is not held during the engine call, so two tasks may both ask for a token not yet
// stored; emplace keeps the first piece. Errors are not stored, so a later call asks again.
Task<Result<engine_host::TokenPiece>> token_piece_of(RingContextPtr context, std::uint32_t shard,
                                                     std::int32_t token) {
  {
    std::lock_guard lock(context->pieces_lock);
    if (auto it = context->pieces.find(token); it != context->pieces.end()) co_return it->second;
  }
  auto piece = co_await context->calls->token_piece(shard, token);
  if (!piece) co_return piece;
  std::lock_guard lock(context->pieces_lock);
  context->pieces.emplace(token, *piece);
  co_return piece;
}

Task<Result<void>> prefetch_next_window(RingContextPtr context, std::size_t window) {
  const auto count = context->windows.size();
  // With fewer than two windows there is no other one to read ahead, and the return also keeps the
  // modulo below from dividing by zero. The order wraps: of three windows, 0 follows 2.
  if (count < 2) co_return Result<void>{};
  const std::uint32_t shard = context->windows[(window + 1) % count].shard;
  {
    std::lock_guard lock(context->read_ahead_lock);
    if (context->no_read_ahead.count(shard)) co_return Result<void>{};
  }
  auto reads = co_await context->calls->prefetch(shard);
  if (!reads) co_return std::unexpected(reads.error());
  // A shard that answers false is remembered and not asked again.
  if (!*reads) {
    std::lock_guard lock(context->read_ahead_lock);
    context->no_read_ahead.insert(shard);
  }
  co_return Result<void>{};
}

Task<Result<RingContextPtr>> start_window_engine(std::function<Result<RingContextPtr>()> start) {
  co_return co_await run_on_engine(std::move(start));
}

Task<Result<Bytes>> run_received_frame(Bytes payload, RingContextPtr context,
                                       HiddenFrameHeader header, std::size_t window) {
  // The explicit nullopt selects the overload with a sampler; without it this call would resolve
  // to itself.
  auto out = co_await run_received_frame(std::move(payload), std::move(context), header, window,
                                         std::nullopt);
  if (!out) co_return std::unexpected(out.error());
  co_return std::move(out->bytes);
}

Task<Result<StepOutput>> run_received_frame(Bytes payload, RingContextPtr context,
                                            HiddenFrameHeader header, std::size_t window,
                                            std::optional<std::uint32_t> sampler,
                                            std::uint32_t group) {
  if (window >= context->windows.size()) co_return fail("no such window on this node");
  const WindowSpec& w = context->windows[window];
  auto rows_in = engine_rows(header, std::move(payload), context->hidden_size);
  if (!rows_in) co_return std::unexpected(rows_in.error());
  HiddenRows input = std::move(*rows_in);
  const DType output = asked_output(context->wire);
  const bool resent = header.flags & kResent;
  const bool all_rows = header.flags & kAllRows;
  const auto n = header.token_count;
  Result<StepOutput> out;
  // A resent frame goes past the batcher, in a FrameRun that carries the resent flag. On this path
  // the sampler is not used and the output has no token.
  if (resent || !context->gather) {
    const auto start = Clock::now();
    FrameRun run{header.request_id, static_cast<std::int32_t>(header.position),
                 std::move(input),  resent,
                 all_rows,          output};
    auto bytes = co_await context->calls->frame_run(w, std::move(run));
    if (bytes) record_run(n, n, 1, start);
    if (bytes)
      out = StepOutput{std::move(*bytes), std::nullopt};
    else
      out = std::unexpected(bytes.error());
  } else {
    BatchStep step;
    step.input = std::move(input);
    step.window = window;
    step.request = header.request_id;
    step.position = static_cast<std::int32_t>(header.position);
    step.tokens = n;
    // When all rows are asked for, a window with the output head returns each position's output,
    // and any other has the cache cut back to the frame's position first.
    step.mode = !all_rows                   ? StepMode::plain
                : w.ends_with_output_head() ? StepMode::all_outputs
                                            : StepMode::cut_back_first;
    step.output = output;
    // A sampler draws from the single row a plain step leaves at the output head; in the other
    // cases it is left out and no token comes back.
    if (!all_rows && w.ends_with_output_head()) step.sampler = sampler;
    step.group = group;
    out = co_await submit_step(context, std::move(step));
  }
  if (!out) co_return out;
  count_layer_work(*context, w, header.request_id, n, header.flags & kCopy);
  if (!w.ends_with_output_head()) out->bytes = encode_rows(*context, std::move(out->bytes));
  // Read-ahead follows the finished step, and its failure is returned in place of the output,
  // although the step has run and been counted.
  if (auto p = co_await prefetch_next_window(context, window); !p)
    co_return std::unexpected(p.error());
  co_return out;
}

}  // namespace tavrin::ring
