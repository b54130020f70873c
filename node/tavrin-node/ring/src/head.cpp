// The head of a ring: a prompt's requests around the ring or on the whole model, and their undo.
#include "tavrin/ring/head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/endian/conversion.hpp>

#include "tavrin/common/constant_time.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/engine_protocol/protocol.hpp"
#include "tavrin/ring/head_core.hpp"
#include "tavrin/ring/head_text.hpp"
#include "tavrin/ring/session.hpp"
#include "tavrin/ring/step_counters.hpp"
#include "tavrin/ring/take_over.hpp"

namespace tavrin::ring {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// The conversations the head's pool holds at once in engines of one shared cache: the engines'
// slots but room for the conversations that each other node of the ring keeps after their end.
constexpr std::uint32_t kSharedSlotsForHead =
    engine_protocol::kSharedCacheSlots - static_cast<std::uint32_t>(kMaxKeptCaches);
// The bytes a token of a prompt's beginning stands for: a text this many bytes per token of the
// context limit is tokenized from its beginning first.
constexpr std::size_t kBeginningBytesPerToken = 8;
// Route items that are no frames: the head's own watchers put them in its route.
constexpr std::size_t kNextLeft = std::numeric_limits<std::size_t>::max();

// A conversation that starts on the head: its caches are the head's from now on (in the context's
// "cached" set, as a node's `ensure_cache` records a conversation that starts there), so that a
// later request may fork it.
void hold_on_head(RingContext& context, std::uint64_t request) {
  std::lock_guard lock(context.cached_lock);
  context.cached.insert(request);
}

Task<void> forget_one(RingContextPtr context, std::uint64_t request) {
  std::set<std::uint64_t> ids;
  ids.insert(request);
  co_await forget_requests(std::move(context), std::move(ids));
}

// What a request must undo when it ends any other way than its normal finish: the engine sampler
// is freed and the request's caches are dropped before its cells go back to the pool. A request
// that is dropped while it runs (its caller stopped waiting) finishes this in a task of the head's.
// The draft model's cache of a request; a failure leaves a sequence the engine reuses when the
// request id comes back, and is not the answer's.
Task<void> drop_draft_sequence(RingContextPtr context, std::uint64_t request) {
  if (context->draft) (void)co_await context->calls->drop(context->draft->shard, request);
}

Task<void> undo_request(RingContextPtr context, std::optional<std::uint32_t> sampler,
                        std::optional<std::uint64_t> request, std::optional<std::uint64_t> drafted,
                        std::optional<CellLease> lease) {
  if (sampler) (void)co_await context->calls->free_sampler(*sampler);
  if (request) co_await forget_one(context, *request);
  if (drafted) co_await drop_draft_sequence(context, *drafted);
  lease.reset();
}

struct RequestUndo {
  // `head` is the head's task group, which outlives its requests.
  RequestUndo(TaskGroup& head, RingContextPtr c) : owner(head), context(std::move(c)) {}
  RequestUndo(const RequestUndo&) = delete;
  RequestUndo& operator=(const RequestUndo&) = delete;
  ~RequestUndo() {
    if (!armed) return;
    owner.spawn(undo_request(context, sampler, request, drafted, std::move(lease)));
  }
  Task<void> run() {
    armed = false;
    co_await undo_request(context, std::exchange(sampler, std::nullopt),
                          std::exchange(request, std::nullopt),
                          std::exchange(drafted, std::nullopt), std::exchange(lease, std::nullopt));
  }
  void disarm() { armed = false; }
  // The normal end frees the sampler itself and reports a failure to do so.
  Task<Result<void>> free_sampler() {
    const auto s = std::exchange(sampler, std::nullopt);
    if (!s) co_return Result<void>{};
    co_return co_await context->calls->free_sampler(*s);
  }

  TaskGroup& owner;
  RingContextPtr context;
  std::optional<std::uint32_t> sampler;
  std::optional<std::uint64_t> request;  // its caches are dropped
  std::optional<std::uint64_t> drafted;  // the request whose draft model's cache is dropped
  std::optional<CellLease> lease;
  bool armed = true;
};

// Puts a marker into the request's own route, so that its one wait sees it. It names the next link
// it is about by the link's take-over count: a marker about a link already replaced is stale.
Task<void> post_marker(std::shared_ptr<RoutesMap> routes, std::uint64_t request, std::size_t marker,
                       std::uint64_t takeovers) {
  if (auto sender = routes->find(request)) {
    RoutedFrame f;
    f.header.request_id = request;
    f.header.position = static_cast<std::uint32_t>(takeovers);
    f.window = marker;
    co_await sender->send(std::move(f));
  }
}

// The departure watch: a change that names the next node.
Task<void> watch_departures(WatchReceiver<std::optional<NodeId>> watch, NodeId next,
                            std::shared_ptr<RoutesMap> routes, std::uint64_t request) {
  auto seen = watch.version();
  for (;;) {
    if (!co_await watch.changed_since(seen)) co_return;  // the router is gone: stop watching
    seen = watch.version();
    const auto& who = watch.value();
    if (who && same_bytes(std::span<const std::uint8_t>(who->bytes),
                          std::span<const std::uint8_t>(next.bytes)))
      co_await post_marker(routes, request, kNextLeft,
                           0);  // about the next node itself, not its replica
  }
}

Task<void> watch_connection(network::Connection connection, std::shared_ptr<RoutesMap> routes,
                            std::uint64_t request, std::uint64_t takeovers) {
  co_await connection.wait_closed();
  co_await post_marker(routes, request, kNextLeft, takeovers);
}

void close_quietly(network::Connection& c, std::uint64_t code, std::string_view reason) {
  if (c.valid() && !c.is_closed()) c.close(code, reason);
}

Bytes token_bytes(std::span<const std::int32_t> tokens) {
  Bytes out(tokens.size() * 4);
  for (std::size_t i = 0; i < tokens.size(); ++i)
    boost::endian::store_little_u32(out.data() + i * 4, static_cast<std::uint32_t>(tokens[i]));
  return out;
}

Admission admission_for(const RingHandle& h, AskerScope asker) {
  Admission a;
  a.limit = request_context_limit(h);
  a.all_can_cut = all_caches_can_be_cut(h);
  a.forget = [context = h.context](std::vector<std::uint64_t> ids) -> CellTask<void> {
    return forget_requests(context, std::set<std::uint64_t>(ids.begin(), ids.end()));
  };
  a.asker = std::move(asker);
  return a;
}

HeadResult make_result(std::vector<std::int32_t> generated, std::string text,
                       const std::vector<std::chrono::nanoseconds>& stamps, std::uint32_t prompt,
                       std::uint32_t kept) {
  HeadResult r;
  const auto t = answer_timings(stamps);
  r.tokens = std::move(generated);
  r.text = std::move(text);
  r.first_token = t.first_token;
  r.longest_gap = t.longest_gap;
  r.average_gap = t.average_gap;
  r.prompt_tokens = prompt;
  r.kept = kept;
  return r;
}

template <class T>
std::unexpected<Error> failure(const Result<T>& r) {
  return std::unexpected(r.error());
}

// The prompt's tokens on the head window. A text of many more bytes than `limit` tokens take has
// its beginning tokenized first: when that alone reaches the limit, the question is refused
// without the time that the whole text's tokens would take.
Task<Result<std::vector<std::int32_t>>> tokenize_prompt(EngineCallsPtr engine, std::uint32_t shard,
                                                        std::string text, bool add_special,
                                                        std::uint32_t limit) {
  const std::size_t beginning = std::size_t{limit} * kBeginningBytesPerToken;
  if (limit > 0 && text.size() > beginning) {
    std::size_t cut = beginning;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    auto first = co_await engine->tokenize(shard, text.substr(0, cut), add_special);
    if (!first) co_return failure(first);
    if (first->size() >= limit)
      co_return fail(ErrorKind::TooLarge,
                     fmt::format("the question is more than {} tokens and the model's context {}",
                                 first->size(), limit));
  }
  auto tokens = co_await engine->tokenize(shard, std::move(text), add_special);
  if (!tokens) co_return failure(tokens);
  if (tokens->size() > kU32Max) co_return fail(std::string(kTooLargeNumber));
  co_return std::move(*tokens);
}

// The answer as the head samples it, token by token: its tokens, its text (a piece cut inside a
// character waits for the rest of it), each token's time since the start, and when it is done.
struct Answer {
  RingContextPtr context;
  std::uint32_t shard = 0;  // the head window, for the tokens' text
  std::uint32_t sampler = 0;
  std::uint32_t max_tokens = 0;
  std::uint32_t limit = 0;  // the per-request context limit
  AnswerSink sink;
  Clock::time_point start;
  std::vector<std::int32_t> tokens{};
  std::string text{}, pending{};
  std::vector<std::chrono::nanoseconds> stamps{};

  // The engine sampler's token from the last row of the logits.
  Task<Result<std::int32_t>> sample(Bytes logits) {
    co_return co_await context->calls->sample(sampler, context->vocab_size, std::move(logits));
  }

  // Samples the next token from the logits and adds it.
  Task<Result<bool>> take(Bytes logits, std::size_t prompt_tokens, CellLease& lease) {
    auto token = co_await sample(std::move(logits));
    if (!token) co_return failure(token);
    co_return co_await add(*token, prompt_tokens, lease, 0);
  }

  // Adds a token and its text. True when the answer is done: the sink asked to stop, the model
  // ended it, it has max_tokens, the conversation reached the context limit, or the request's cells
  // cannot hold the next step (its token and `ahead` guessed ones) and cannot grow.
  Task<Result<bool>> add(std::int32_t chosen, std::size_t prompt_tokens, CellLease& lease,
                         std::uint32_t ahead) {
    stamps.push_back(Clock::now() - start);
    tokens.push_back(chosen);
    auto piece = co_await token_piece_of(context, shard, chosen);
    if (!piece) co_return failure(piece);
    bool go_on = true;
    if (auto more = push_piece_bytes(pending, piece->bytes); !more.empty()) {
      text += more;
      go_on = sink ? sink(more) : true;
    }
    const std::size_t used = prompt_tokens + tokens.size();
    co_return !go_on || piece->end_of_generation || tokens.size() >= max_tokens ||
        used + 1 >= limit || (used + ahead >= lease.held() && !grow_lease(lease));
  }

  // At the normal end: the bytes still pending go out, an unfinished character as U+FFFD.
  void finish() {
    if (auto rest = flush_piece_bytes(pending); !rest.empty()) {
      text += rest;
      if (sink) (void)sink(rest);
    }
  }

  HeadResult result(std::uint32_t prompt_tokens, std::uint32_t kept) {
    return make_result(std::move(tokens), std::move(text), stamps, prompt_tokens, kept);
  }
};

// The first `count` tokens of a conversation: the prompt's, then the answer's.
std::vector<std::int32_t> conversation_tokens(const std::vector<std::int32_t>& prompt,
                                              const std::vector<std::int32_t>& answer,
                                              std::size_t count) {
  const std::size_t from_prompt = std::min(count, prompt.size());
  const std::size_t from_answer = std::min(count - from_prompt, answer.size());
  std::vector<std::int32_t> out(prompt.begin(),
                                prompt.begin() + static_cast<std::ptrdiff_t>(from_prompt));
  out.insert(out.end(), answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(from_answer));
  return out;
}

// The normal end of a request whose conversation stays for a follow-up: its work is closed, its
// cells cut back to the kept tokens, and the conversation joins the head's kept ones.
Task<void> keep_answered(RingHandle& h, const ForgetRequests& forget, RequestUndo& undo,
                         std::uint64_t id, std::vector<std::int32_t> tokens) {
  (void)h.context->work->finish_request_work(id);
  CellLease lease = std::move(*undo.lease);
  undo.lease.reset();
  if (h.caches->whole == 0)
    shrink_lease(lease, std::max(h.caches->least, static_cast<std::uint32_t>(std::min<std::size_t>(
                                                      tokens.size(), kU32Max))));
  undo.request.reset();
  KeptCache kept;
  kept.tokens = std::move(tokens);
  kept.request = id;
  kept.lease = std::move(lease);
  co_await keep_finished_request(*h.caches, forget, std::move(kept));
}

// One request around the ring.
struct RingRequest {
  RingHandlePtr handle;
  RingContextPtr context;
  std::size_t head_index = 0;
  WindowSpec head;
  std::string prompt_text;
  SamplingSettings sampling;
  bool add_special = true;
  bool keep = false;
  AskerScope asker;
  Answer answer;  // its sink and max_tokens set by the caller

  std::uint64_t id = 0;
  std::uint32_t kept = 0;
  bool take_over = false;
  bool control_sent = false;
  std::vector<std::int32_t> prompt;
  // The request's decisions on its frames, made once its id and prompt are known.
  std::optional<HeadRingCore> core;
  std::optional<NextLink> next;
  std::uint64_t watched_takeovers = 0;
  ReplicaLinks mirror;
  RequestUndo* undo = nullptr;

  // The step in flight: its draft, whether the step before it carried one. The core times it,
  // with the time the head spent guessing it (the draft model's runs): part of what the step
  // cost, so that a draft model that guesses wrong is soon left unused.
  std::vector<std::int32_t> draft;
  bool drafted_before = false;
  std::uint64_t random = 0;        // the sampler's state for checking drafts
  std::vector<std::int32_t> said;  // what the draft model's cache holds of this conversation
  // The draft model takes in the conversation while the ring works on the step in flight.
  bool catch_up = false;
  std::uint64_t guessed = 0, confirmed = 0;
  std::uint64_t timed_steps = 0;  // the steps after the prompt answered so far
  std::uint32_t group = 0;        // its group of answers once it has its first token

  RingRequest() = default;
  RingRequest(const RingRequest&) = delete;
  RingRequest& operator=(const RingRequest&) = delete;
  // A request that fails or is dropped leaves its links without the "done" close; the endpoint
  // would otherwise keep them open.
  ~RingRequest() {
    leave_group();
    close_quietly(mirror.connection, 0, "");
    if (next) close_quietly(next->connection, 0, "");
  }

  // The answer is done or failed: its group goes on without it.
  void leave_group() {
    if (handle && handle->groups) handle->groups->leave(id);
    group = 0;
  }

  network::Endpoint& endpoint() { return *handle->endpoint->endpoint; }

  std::uint16_t keep_flags(std::uint32_t position) const {
    std::uint16_t f = 0;
    if (keep) {
      f |= kKeep;
      if (kept > 0 && position == kept && !control_sent) f |= kCutBack;
    }
    return f;
  }

  // Sends a frame that the head built for its first window (or forwards one of a middle window),
  // which the core keeps until the ring answers for it. A write that fails takes the link over to
  // the next node's replica, and every frame the ring has not answered goes there, in order, this
  // one last: the next node may have lost the ones before it too. A next node that closed the link
  // as not ready (its ring was still starting) is dialled again and gets them instead.
  Task<Result<void>> send_on(HiddenFrameHeader header, std::uint32_t layer, Bytes payload) {
    const bool newly_kept = core->keep_sent(header, layer, payload);
    if (co_await write_to_next(*context, *next, header, payload, layer)) co_return Result<void>{};
    co_return co_await write_failed(newly_kept);
  }

  // The close of the next link, when the next node closed it as one that runs no ring yet.
  std::optional<network::CloseInfo> not_ready_close() const {
    auto info = next->connection.valid() ? next->connection.close_info() : std::nullopt;
    if (!closed_as_not_ready(info)) return std::nullopt;
    return info;
  }

  Task<Result<void>> write_failed(bool newly_kept) {
    const auto info = not_ready_close();
    co_return co_await carry_out(
        core->write_failed(newly_kept, info ? info->text() : std::string(),
                           info ? std::optional(Clock::now()) : std::nullopt));
  }

  // What the core asks for when the next link is lost: the link mended first, then the frames it
  // gives sent again.
  Task<Result<void>> carry_out(HeadRingCore::LinkLost lost) {
    if (lost.close_next) {
      next->streams.clear();
      close_quietly(next->connection, 1, "gone");
    }
    switch (lost.then) {
      case HeadRingCore::LinkLost::Then::nothing: co_return Result<void>{};
      case HeadRingCore::LinkLost::Then::end: co_return std::unexpected(std::move(lost.error));
      case HeadRingCore::LinkLost::Then::take_over:
        if (auto taken = co_await take_over_next_link(endpoint(), handle->peers, *context, *next);
            !taken)
          co_return taken;
        break;
      case HeadRingCore::LinkLost::Then::dial_again:
        if (auto dialled = co_await dial_next_again(lost.not_ready_since); !dialled)
          co_return dialled;
        break;
      case HeadRingCore::LinkLost::Then::send_again: break;
    }
    co_return co_await send_again(std::move(lost.sends));
  }

  // The next node closed the link as not ready: it is dialled anew as at the request's start. The
  // new link counts as a replacement, so that markers about the old one are stale and the new one
  // is watched.
  Task<Result<void>> dial_next_again(Clock::time_point not_ready_since) {
    auto link = co_await connect_next_node(endpoint(), handle->peers, context->windows,
                                           WhenNextGone::GiveUp, not_ready_since);
    if (!link) co_return std::unexpected(link.error());
    close_quietly(next->connection, 0, "");
    link->takeovers = next->takeovers + 1;
    *next = std::move(*link);
    co_return Result<void>{};
  }

  // Frames the core gives to send again on the link that took over (or was dialled anew), in turn.
  // A write that fails there goes to the next node's replica as any send does, unless the next
  // node closed the link as not ready once more: the core says again what to do then.
  Task<Result<void>> send_again(std::vector<HeadRingCore::Send> sends) {
    for (const auto& s : sends) {
      if (s.how == HeadRingCore::Send::How::after_failed_write) {
        auto w = co_await write_again_to_next(*context, *next, s.header, s.payload, s.layer);
        if (w || !not_ready_close()) co_return w;
        co_return co_await write_failed(false);
      }
      if (co_await write_to_next(*context, *next, s.header, s.payload, s.layer)) continue;
      if (not_ready_close()) co_return co_await write_failed(false);
      if (auto taken = co_await take_over_next_link(endpoint(), handle->peers, *context, *next);
          !taken)
        co_return taken;
      if (auto r = co_await write_again_to_next(*context, *next, s.header, s.payload, s.layer); !r)
        co_return r;
    }
    co_return Result<void>{};
  }

  // A step of the head's first window: the copy of its tokens to the replica, the run, the spot
  // check and the hidden frame to the next node. A speculative step asks every window for all its
  // rows, after cutting the cache back to its position: the guesses the ring did not confirm go.
  Task<Result<void>> send_step(std::vector<std::int32_t> tokens, std::uint32_t position,
                               bool speculative = false) {
    const auto generated = static_cast<std::uint32_t>(answer.tokens.size());
    const std::uint16_t all = speculative ? kAllRows : 0;
    auto th = token_frame_header(*context, id, generated, position, tokens.size());
    if (!th) co_return failure(th);
    th->flags |= static_cast<std::uint16_t>(keep_flags(position) | all);
    if (speculative)
      co_await cut_cache_quietly(context, head_index, id, static_cast<std::int32_t>(position));
    const Bytes tb = token_bytes(tokens);
    co_await send_to_replica(mirror.streams, head.window.begin, *th, tb);
    const auto count = tokens.size();
    auto out = co_await run_engine_step(context, head_index, std::move(tokens), id,
                                        static_cast<std::int32_t>(position), false, group);
    if (!out) co_return failure(out);
    co_await send_spot_check(mirror.streams, head.window.begin, *th, *out, *context);
    auto hh = hidden_frame_header(*context, id, generated, position, count, false);
    if (!hh) co_return failure(hh);
    hh->flags |= static_cast<std::uint16_t>(keep_flags(position) | all);
    co_return co_await send_on(*hh, head.window.end, std::move(*out));
  }

  // Watches the next link for its end when it is new (after a take-over by the next node's
  // replica).
  void watch_next(TaskGroup& watchers) {
    if (next->takeovers == watched_takeovers) return;
    watched_takeovers = next->takeovers;
    if (next->connection.valid() && !next->connection.is_closed())
      watchers.spawn(watch_connection(next->connection, handle->routes, id, watched_takeovers));
  }

  // A marker about the next link. The next node closed it as not ready (it took the link while its
  // ring was still starting): it is dialled again and gets every frame the ring has not answered.
  // The next node left: every frame the ring has not answered goes
  // out again, to the replica that takes its place. The ring broke further on, where nothing
  // stands in: the answer ends with the reason the next node gave.
  Task<Result<void>> next_left(const RoutedFrame& marker) {
    const auto info = next->connection.valid() ? next->connection.close_info() : std::nullopt;
    if (closed_as_not_ready(info))
      co_return co_await carry_out(core->next_link_lost(marker.header.position, next->takeovers,
                                                        next_link_end(info), info->text(),
                                                        Clock::now()));
    co_return co_await carry_out(core->next_link_lost(marker.header.position, next->takeovers,
                                                      next_link_end(info), broken_reason(info)));
  }

  // The tokens of a result: one sampled from a plain step's logits; of a speculative step's rows,
  // the confirmed part of its draft and one token more.
  Task<Result<std::vector<std::int32_t>>> result_tokens(
      Bytes logits, const HiddenFrameHeader& header, std::optional<Result<std::int32_t>> sampled) {
    if (!(header.flags & kAllRows)) {
      Result<std::int32_t> token = 0;
      if (sampled)
        token = std::move(*sampled);
      else
        token = co_await answer.sample(std::move(logits));
      if (!token) co_return failure(token);
      co_return std::vector<std::int32_t>{*token};
    }
    auto rows = logit_rows(logits, context->vocab_size);
    if (sampling.temperature <= 0) co_return accepted_prefix(greedy_tokens(rows), draft);
    co_return sample_speculative(rows, draft, sampling, random);
  }

  // The next step's draft: none when drafts are off, when a window cannot cut its cache back, or
  // when the statistics say a draft is not worth it now.
  Task<Result<std::vector<std::int32_t>>> next_draft() {
    const auto& settings = handle->settings;
    if (settings.draft == 0 || !all_caches_can_be_cut(*handle))
      co_return std::vector<std::int32_t>{};
    std::uint32_t n = 0;
    {
      std::lock_guard lock(handle->speculation->lock);
      n = choose_draft_length(handle->speculation->stats, settings.draft);
    }
    if (n == 0) co_return std::vector<std::int32_t>{};
    const auto conversation =
        conversation_tokens(prompt, answer.tokens, prompt.size() + answer.tokens.size());
    if (!context->draft) co_return lookup_draft(conversation, n);
    if (undo) undo->drafted = id;
    co_return co_await draft_with_model(context, id, said, conversation, n);
  }

  // Whether the draft model should keep up with the conversation: drafts are on, and the
  // statistics do not (yet) say that they do not pay.
  bool draft_model_wanted() {
    const auto& settings = handle->settings;
    if (!context->draft || settings.draft == 0 || !all_caches_can_be_cut(*handle)) return false;
    std::lock_guard lock(handle->speculation->lock);
    const auto& stats = handle->speculation->stats;
    return stats.extra_samples == 0 || best_draft_length(stats, settings.draft) > 0;
  }

  // The next frame of the ring; meanwhile, when asked for, the draft model takes in what it has
  // not seen of the conversation (the head's engine would wait for the ring anyway), so that a
  // guess later runs only on the tokens that the ring's answer adds. Its failure is left to the
  // next guess, which runs the same calls again.
  Task<std::optional<RoutedFrame>> next_frame(RouteReceiver& receiver) {
    if (!std::exchange(catch_up, false)) co_return co_await receiver.receive_for(kRingSilence);
    if (undo) undo->drafted = id;
    auto feed = [](RingRequest& q) -> Task<void> {
      const auto conversation =
          conversation_tokens(q.prompt, q.answer.tokens, q.prompt.size() + q.answer.tokens.size());
      (void)co_await catch_up_draft_model(q.context, q.id, q.said, conversation);
    };
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (feed(*this) && receiver.receive_for(kRingSilence));
  }

  // Logits of the output head: the step's tokens, their text, and the next step unless the answer
  // is done.
  // `sampled`: the token that the engine already chose from a plain step's logits, if it did.
  Task<Result<bool>> handle_logits(Bytes logits, const HiddenFrameHeader& header, CellLease& lease,
                                   std::optional<Result<std::int32_t>> sampled) {
    const bool all_rows = header.flags & kAllRows;
    const std::optional<double> seconds = core->step_answered(Clock::now());
    auto tokens = co_await result_tokens(std::move(logits), header, std::move(sampled));
    if (!tokens) co_return failure(tokens);
    if (all_rows && !draft.empty()) {
      guessed += draft.size();
      confirmed += std::min(draft.size(), tokens->empty() ? 0 : tokens->size() - 1);
    }
    // The request's first steps are slower than the rest and would teach the statistics wrong
    // costs.
    if (seconds && ++timed_steps > kUnsettledSteps) {
      const auto accepted =
          all_rows && !tokens->empty() ? static_cast<std::uint32_t>(tokens->size() - 1) : 0u;
      std::lock_guard lock(handle->speculation->lock);
      update_speculation_stats(handle->speculation->stats, static_cast<std::uint32_t>(draft.size()),
                               accepted, *seconds, core->guess_seconds());
    }
    if (tokens->empty()) co_return fail("the ring returned no logits");
    for (const std::int32_t token : *tokens) {
      auto done = co_await answer.add(token, prompt.size(), lease, handle->settings.draft);
      if (!done || *done) co_return done;
    }

    const std::uint64_t p =
        std::uint64_t{header.position} + (all_rows ? tokens->size() : header.token_count);
    const auto guessing = Clock::now();
    auto ahead = co_await next_draft();
    if (!ahead) co_return failure(ahead);
    core->guessed(ahead->empty() ? 0
                                 : std::chrono::duration<double>(Clock::now() - guessing).count());
    const bool speculative = !ahead->empty() || drafted_before;
    drafted_before = !ahead->empty();
    std::vector<std::int32_t> step(1, answer.tokens.back());
    step.insert(step.end(), ahead->begin(), ahead->end());
    if (p > kU32Max || answer.tokens.size() > kU32Max || step.size() > kU32Max)
      co_return fail(std::string(kTooLargeNumber));
    draft = std::move(*ahead);
    // The next step goes with the rest of its group, once every answer of it has its token.
    group = co_await handle->groups->next_round(id);
    // The step's time starts before the head's own window runs it: that run grows with the
    // draft as much as the rest of the ring's.
    const auto starting = Clock::now();
    auto r = co_await send_step(std::move(step), static_cast<std::uint32_t>(p), speculative);
    if (!r) co_return failure(r);
    core->step_sent(starting);
    catch_up = draft_model_wanted();
    co_return false;
  }
};

// The ring's frames of a request until its answer is done: each one told to the core, and what
// the core asks for carried out.
Task<Result<void>> follow_ring(RingRequest& q, RouteReceiver& receiver, RequestUndo& undo,
                               TaskGroup& watchers) {
  auto& ctx = q.context;
  for (;;) {
    q.watch_next(watchers);
    auto item = co_await q.next_frame(receiver);
    if (!item) {
      if (receiver.closed()) co_return Result<void>{};
      co_return std::unexpected(HeadRingCore::ring_silent(kRingSilence));
    }
    if (item->window == kNextLeft) {
      auto r = co_await q.next_left(*item);
      if (!r) co_return r;
      continue;
    }
    const auto& h = item->header;
    const bool cached = (h.flags & kControl) && ctx->is_cached(q.id);
    auto arrival =
        q.core->frame_arrived(h, item->window, item->payload, cached, q.answer.tokens.size());
    switch (arrival.then) {
      case HeadRingCore::Arrival::Then::ignore: continue;
      case HeadRingCore::Arrival::Then::end: co_return std::unexpected(std::move(arrival.error));
      case HeadRingCore::Arrival::Then::forward_control: {
        if (arrival.fork_from)
          (void)co_await fork_cached(ctx, item->window, *arrival.fork_from, q.id,
                                     static_cast<std::int32_t>(h.position));
        auto r = co_await q.send_on(h, arrival.forward_layer, item->payload);
        if (!r) co_return r;
        continue;
      }
      case HeadRingCore::Arrival::Then::run: break;
    }
    const WindowSpec win = ctx->windows[item->window];
    co_await send_copy_to_replica(q.mirror.streams, win.window.begin, h, item->payload);
    // The batcher samples an answer to be sampled in the same engine call, so that the requests
    // it ran together go on together.
    auto ran = co_await run_received_frame(
        item->payload, ctx, h, item->window,
        arrival.sample ? std::optional<std::uint32_t>(q.answer.sampler) : std::nullopt, q.group);
    if (!ran) co_return failure(ran);
    auto then = q.core->frame_ran(h, item->window);
    if (!then) co_return failure(then);
    switch (then->then) {
      case HeadRingCore::Ran::Then::forward: {
        auto r = co_await q.send_on(then->forward, then->forward_layer, std::move(ran->bytes));
        if (!r) co_return r;
        continue;
      }
      case HeadRingCore::Ran::Then::prefill_answered: continue;  // an earlier prefill chunk
      case HeadRingCore::Ran::Then::logits: break;
    }
    auto done =
        co_await q.handle_logits(std::move(ran->bytes), h, *undo.lease, std::move(ran->token));
    if (!done) co_return failure(done);
    if (*done) {
      q.leave_group();
      co_return Result<void>{};
    }
  }
}

// The request's cells, its id (a new one, the kept conversation it takes over, or a new one forked
// from a kept one on every window) and the request's core. Gives the conversation forked from,
// when the fork went through.
Task<Result<std::optional<std::uint64_t>>> admit_request(RingRequest& q, RequestUndo& undo,
                                                         const Admission& admission) {
  auto& ctx = q.context;
  auto outcome =
      co_await acquire_cells(*q.handle->caches, admission, q.prompt, q.answer.max_tokens, q.keep);
  if (!outcome) co_return failure(outcome);
  undo.lease = std::move(outcome->lease);
  bool fork = false;
  std::uint64_t source = 0;
  switch (outcome->variant) {
    case AcquireOutcome::Variant::Fresh:
      q.id = next_request_id();
      hold_on_head(*ctx, q.id);
      break;
    case AcquireOutcome::Variant::TakeOver:
      q.id = outcome->request;
      q.take_over = true;
      break;
    case AcquireOutcome::Variant::Fork:
      q.id = next_request_id();
      fork = true;
      source = outcome->request;
      break;
  }
  undo.request = q.id;
  {
    HeadRingCore::Setup setup;
    setup.request = q.id;
    setup.layer_count = q.head.layer_count;
    for (const auto& w : ctx->windows) setup.windows.push_back(w.window);
    setup.prompt_tokens = static_cast<std::uint32_t>(q.prompt.size());
    setup.wire = ctx->wire;
    setup.hidden_size = ctx->hidden_size;
    q.core.emplace(std::move(setup));
  }
  const std::uint64_t prefix =
      outcome->variant == AcquireOutcome::Variant::Fresh ? 0 : outcome->prefix;
  if (prefix > kU32Max) co_return fail(std::string(kTooLargeNumber));
  q.kept = static_cast<std::uint32_t>(prefix);

  if (!fork) co_return std::nullopt;
  bool forked = true;
  for (std::size_t i = 0; i < ctx->windows.size() && forked; ++i)
    forked = co_await fork_cached(ctx, i, source, q.id, static_cast<std::int32_t>(q.kept));
  if (forked) co_return source;
  co_await forget_one(ctx, q.id);
  q.kept = 0;
  hold_on_head(*ctx, q.id);  // it starts here, from position 0
  co_return std::nullopt;
}

// The prompt around the ring: a kept conversation's cache cut back to what it keeps, the fork for
// the windows further on, then every chunk without waiting for the ring.
Task<Result<void>> send_prompt(RingRequest& q, std::optional<std::uint64_t> fork_source) {
  auto& ctx = q.context;
  const std::uint32_t chunk_size = q.handle->settings.chunk;
  if (q.kept > 0)
    co_await cut_cache_quietly(ctx, q.head_index, q.id, static_cast<std::int32_t>(q.kept));

  if (fork_source && q.kept > 0) {
    auto ch = make_frame_header(ctx->wire, kControl, q.id, 0, q.kept, 1, ctx->hidden_size);
    if (!ch) co_return failure(ch);
    Bytes payload(8);
    boost::endian::store_little_u64(payload.data(), *fork_source);
    co_await send_copy_to_replica(q.mirror.streams, q.head.window.begin, *ch, payload);
    // Kept with the prompt's chunks until the ring answers them: a next node that goes before
    // running the fork has its replica given the fork first.
    auto r = co_await q.send_on(*ch, q.head.window.end, std::move(payload));
    if (!r) co_return r;
    q.control_sent = true;
  }

  // Prefill: every chunk goes out without waiting for the ring.
  for (std::size_t from = q.kept; from < q.prompt.size(); from += chunk_size) {
    const std::size_t count = std::min<std::size_t>(chunk_size, q.prompt.size() - from);
    std::vector<std::int32_t> chunk(q.prompt.begin() + static_cast<std::ptrdiff_t>(from),
                                    q.prompt.begin() + static_cast<std::ptrdiff_t>(from + count));
    auto r = co_await q.send_step(std::move(chunk), static_cast<std::uint32_t>(from));
    if (!r) co_return r;
  }
  q.catch_up = q.draft_model_wanted();
  co_return Result<void>{};
}

// `watchers` holds the tasks that run beside the request and end with it.
Task<Result<HeadResult>> ring_request_body(RingRequest& q, RequestUndo& undo, TaskGroup& watchers) {
  auto ex = co_await asio::this_coro::executor;
  auto& ctx = q.context;
  if (q.handle->settings.chunk == 0) co_return fail("chunk size must be non-zero");

  auto tokens = co_await tokenize_prompt(ctx->calls, q.head.shard, q.prompt_text, q.add_special,
                                         request_context_limit(*q.handle));
  if (!tokens) co_return failure(tokens);
  q.prompt = std::move(*tokens);
  const auto prompt_count = static_cast<std::uint32_t>(q.prompt.size());

  const Admission admission = admission_for(*q.handle, q.asker);
  auto admitted = co_await admit_request(q, undo, admission);
  if (!admitted) co_return failure(admitted);
  const std::optional<std::uint64_t> fork_source = *admitted;

  auto next =
      co_await connect_next_node(q.endpoint(), q.handle->peers, ctx->windows, WhenNextGone::GiveUp);
  if (!next) co_return failure(next);
  q.next = std::move(*next);
  q.mirror = co_await open_replica_links(q.endpoint(), q.handle->peers, ctx->windows);

  auto route = open_route(q.handle->routes, ctx->work, ex, q.id);
  watchers.spawn(
      watch_departures(q.handle->departed, q.handle->peers.next.id, q.handle->routes, q.id));
  watchers.spawn(watch_connection(q.next->connection, q.handle->routes, q.id, 0));

  auto sampler = co_await ctx->calls->new_sampler(q.sampling);
  if (!sampler) co_return failure(sampler);
  q.answer.sampler = *sampler;
  undo.sampler = *sampler;
  q.undo = &undo;
  q.random = q.sampling.seed ^ kGoldenGamma;
  q.answer.start = Clock::now();

  if (auto sent = co_await send_prompt(q, fork_source); !sent) co_return failure(sent);

  auto followed = co_await follow_ring(q, route.receiver, undo, watchers);
  if (!followed) co_return failure(followed);

  // The normal finish.
  q.answer.finish();
  if (auto freed = co_await undo.free_sampler(); !freed) co_return failure(freed);
  if (q.keep) {
    // The ring holds the conversation up to the last position it ran.
    const std::size_t count = std::min<std::size_t>(std::uint64_t{q.core->last_position()} + 1,
                                                    q.prompt.size() + q.answer.tokens.size());
    co_await keep_answered(*q.handle, admission.forget, undo, q.id,
                           conversation_tokens(q.prompt, q.answer.tokens, count));
  } else {
    undo.request.reset();
    co_await forget_one(ctx, q.id);
  }
  if (undo.drafted) co_await drop_draft_sequence(ctx, *std::exchange(undo.drafted, std::nullopt));
  close_quietly(q.mirror.connection, 0, "done");
  close_quietly(q.next->connection, 0, "done");
  undo.disarm();
  auto result = q.answer.result(prompt_count, q.kept);
  result.guessed = q.guessed;
  result.confirmed = q.confirmed;
  co_return result;
}

}  // namespace

RingPeers ring_peers(const RingSettings& s) {
  RingPeers p;
  p.next = s.next;
  p.next_replica = s.next_replica;
  p.replica = s.replica;
  p.relay = s.relay;
  p.mirror_only = s.mirror_only;
  p.waiting_standby = s.waiting_standby;
  return p;
}

bool all_caches_can_be_cut(const RingHandle& h) {
  return std::all_of(h.context->windows.begin(), h.context->windows.end(),
                     [](const WindowSpec& w) { return w.cache_can_be_cut; });
}

void allow_forks_where_caches_cut(RingHandle& h) { h.caches->fork = all_caches_can_be_cut(h); }

std::uint32_t request_context_limit(const RingHandle& h) {
  return request_context_limit(h.settings.max_tokens, h.settings.parallel);
}

Result<RingHandlePtr> check_window_plan(RingContextPtr context, const RingSettings& settings,
                                        std::shared_ptr<EndpointBundle> endpoint) {
  if (auto ok = check_head_windows(context->windows); !ok) return std::unexpected(ok.error());
  auto ex = endpoint->endpoint->executor();
  auto h = std::make_shared<RingHandle>();
  h->context = context;
  h->settings = settings;
  h->peers = ring_peers(settings);
  h->endpoint = endpoint;
  auto [watch, reader] = make_watch<std::optional<NodeId>>(ex, std::nullopt);
  h->departures = std::make_shared<DepartureWatch>(std::move(watch));
  h->departed = reader;
  // Caches of their own hold every conversation's whole share from its start (the engine has
  // that many, each of one share), so that no more conversations than that are in the engines.
  const std::uint32_t whole = window_conversations(settings) != 0 ? request_context_limit(*h) : 0;
  h->caches =
      std::make_shared<HeadCaches>(whole != 0 ? whole * settings.parallel : settings.max_tokens);
  h->caches->whole = whole;
  // One cache that all share holds only so many conversations: each holds a share of the cells
  // at least, the conversations that the ring's other nodes keep on their own allowed for.
  if (whole == 0)
    h->caches->least = (settings.max_tokens + kSharedSlotsForHead - 1) / kSharedSlotsForHead;
  h->caches->keep = true;
  h->caches->fork = false;
  h->groups = std::make_shared<AnswerGroups>(ex, ring_stages(context->windows, settings.stages));

  h->tasks.emplace(ex, on_ring_task_failure);
  auto frames = make_frame_queue(ex);
  h->tasks->spawn(accept_head_sessions(endpoint->connections, settings.prev, context,
                                       std::move(frames.sender)));
  RouteLookup lookup = [routes = h->routes](std::uint64_t request) {
    return routes->find(request);
  };
  h->tasks->spawn(route_head_frames(std::move(frames.receiver), std::move(lookup), h->departures));
  if (stats_wanted()) h->tasks->spawn(report_engine_stats());
  return h;
}

Task<Result<HeadResult>> run_head_generation(RingHandlePtr handle, std::size_t head_window,
                                             std::string prompt, SamplingSettings sampling,
                                             std::uint32_t max_tokens, bool add_special, bool keep,
                                             AnswerSink sink, AskerScope asker) {
  auto ex = co_await asio::this_coro::executor;
  RingRequest q;
  q.handle = handle;
  q.context = handle->context;
  q.head_index = head_window;
  q.head = handle->context->windows.at(head_window);
  q.prompt_text = std::move(prompt);
  q.sampling = sampling;
  q.add_special = add_special;
  q.keep = keep;
  q.asker = std::move(asker);
  q.answer.context = handle->context;
  q.answer.shard = q.head.shard;
  q.answer.max_tokens = max_tokens;
  q.answer.limit = request_context_limit(*handle);
  q.answer.sink = std::move(sink);
  RequestUndo undo(*handle->tasks, handle->context);
  TaskGroup watchers(ex, on_ring_task_failure);
  auto r = co_await ring_request_body(q, undo, watchers);
  q.leave_group();  // before the undo's engine calls: its group does not wait for them
  co_await watchers.close();
  if (!r) {
    // The links go without the "done" close.
    close_quietly(q.mirror.connection, 0, "");
    if (q.next) close_quietly(q.next->connection, 0, "");
    // The sampler and the caches go before the cells are given back.
    if (undo.armed) co_await undo.run();
  }
  co_return r;
}

namespace {

// The steps of `input` on a head that holds the whole model, from `position` on (moved past them),
// in chunks: the last chunk's output with the token that the sampler chose from it in the same
// engine call (without one, the caller samples the output).
Task<Result<StepOutput>> run_on_head(RingHandle& h, std::size_t hw, std::uint64_t id,
                                     std::uint32_t sampler, std::uint64_t& position,
                                     std::vector<std::int32_t> input) {
  auto& ctx = h.context;
  const WindowSpec head = ctx->windows.at(hw);
  const std::size_t chunk = std::max<std::uint32_t>(h.settings.chunk, 1);
  StepOutput output;
  for (std::size_t from = 0; from < input.size();) {
    const std::size_t count = std::min(chunk, input.size() - from);
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      co_return fail(std::string(kTooLargeNumber));
    const auto step_start = Clock::now();
    std::vector<std::int32_t> tokens(input.begin() + static_cast<std::ptrdiff_t>(from),
                                     input.begin() + static_cast<std::ptrdiff_t>(from + count));
    // The last step's logits are sampled in the same engine call: one hand-over to the engine's
    // thread a token, not two.
    const bool last = from + count == input.size();
    Result<Bytes> out;
    const bool batched = last && ctx->gather;  // the batcher records its engine calls itself
    if (batched) {
      // Through the engine batcher: the steps of the answers on this head at the same time run
      // as one engine call, as a ring's steps do, rather than one call each in turn.
      BatchStep step;
      step.input = std::move(tokens);
      step.window = hw;
      step.request = id;
      step.position = static_cast<std::int32_t>(position);
      step.tokens = static_cast<std::uint32_t>(count);
      step.sampler = sampler;
      auto ran = co_await submit_step(ctx, std::move(step));
      if (!ran) co_return failure(ran);
      out = std::move(ran->bytes);
      output.token = std::move(ran->token);
    } else if (last) {
      std::vector<RunStep> steps(1);
      steps[0].input = std::move(tokens);
      steps[0].request = id;
      steps[0].position = static_cast<std::int32_t>(position);
      steps[0].tokens = static_cast<std::uint32_t>(count);
      steps[0].sampler = sampler;
      auto ran =
          co_await ctx->calls->batch_run(head, head.ends_with_output_head(), std::move(steps));
      if (!ran) co_return failure(ran);
      out = std::move(ran->front().bytes);
      output.token = std::move(ran->front().token);
    } else {
      out = co_await ctx->calls->token_run(head, id, static_cast<std::int32_t>(position),
                                           std::move(tokens));
    }
    if (!out) co_return failure(out);
    if (!batched)
      (void)record_step_time(static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(count),
                             step_start);
    count_layer_work(*ctx, head, id, static_cast<std::uint32_t>(count), false);
    position += count;
    from += count;
    output.bytes = std::move(*out);
  }
  co_return output;
}

Task<Result<HeadResult>> whole_model_body(RingHandle& h, std::size_t hw,
                                          const std::string& prompt_text, SamplingSettings sampling,
                                          std::uint32_t max_tokens, bool add_special,
                                          const AnswerSink& sink, const AskerScope& asker,
                                          RequestUndo& undo) {
  auto& ctx = h.context;
  const WindowSpec head = ctx->windows.at(hw);
  auto prompt = co_await tokenize_prompt(ctx->calls, head.shard, prompt_text, add_special,
                                         request_context_limit(h));
  if (!prompt) co_return failure(prompt);
  auto sampler = co_await ctx->calls->new_sampler(sampling);
  if (!sampler) co_return failure(sampler);
  undo.sampler = *sampler;

  const Admission admission = admission_for(h, asker);
  auto outcome = co_await acquire_cells(*h.caches, admission, *prompt, max_tokens, true);
  if (!outcome) co_return failure(outcome);
  undo.lease = std::move(outcome->lease);
  std::uint64_t id = 0;
  std::uint64_t kept = 0;
  switch (outcome->variant) {
    case AcquireOutcome::Variant::Fresh:
      id = next_request_id();
      hold_on_head(*ctx, id);
      break;
    case AcquireOutcome::Variant::TakeOver:
      id = outcome->request;
      kept = outcome->prefix;
      break;
    case AcquireOutcome::Variant::Fork:
      id = next_request_id();
      if (co_await fork_cached(
              ctx, hw, outcome->request, id,
              static_cast<std::int32_t>(std::min<std::uint64_t>(outcome->prefix, kU32Max))))
        kept = outcome->prefix;
      else
        hold_on_head(*ctx, id);
      break;
  }
  undo.request = id;
  if (kept > kU32Max) co_return fail(std::string(kTooLargeNumber));
  if (kept > 0) {
    auto cut = co_await ctx->calls->cut(head.shard, id, static_cast<std::int32_t>(kept));
    if (!cut) co_return failure(cut);
  }

  Answer answer{.context = ctx,
                .shard = head.shard,
                .sampler = *sampler,
                .max_tokens = max_tokens,
                .limit = request_context_limit(h),
                .sink = sink,
                .start = Clock::now()};
  std::uint64_t position = kept;
  std::vector<std::int32_t> input(prompt->begin() + static_cast<std::ptrdiff_t>(kept),
                                  prompt->end());
  for (;;) {
    auto ran = co_await run_on_head(h, hw, id, *sampler, position, std::move(input));
    if (!ran) co_return failure(ran);
    Bytes logits = std::move(ran->bytes);
    std::optional<Result<std::int32_t>> sampled = std::move(ran->token);
    Result<bool> done = false;
    if (sampled) {
      if (!*sampled) co_return failure(*sampled);
      done = co_await answer.add(**sampled, prompt->size(), *undo.lease, 0);
    } else {
      done = co_await answer.take(std::move(logits), prompt->size(), *undo.lease);
    }
    if (!done) co_return failure(done);
    if (*done) break;
    input.assign(1, answer.tokens.back());
  }

  answer.finish();
  if (auto freed = co_await undo.free_sampler(); !freed) co_return failure(freed);
  // The engine holds every token but the last one sampled.
  const std::size_t count = prompt->size() + answer.tokens.size() - 1;
  co_await keep_answered(h, admission.forget, undo, id,
                         conversation_tokens(*prompt, answer.tokens, count));
  undo.disarm();
  co_return answer.result(static_cast<std::uint32_t>(prompt->size()),
                          static_cast<std::uint32_t>(kept));
}

}  // namespace

Task<Result<HeadResult>> generate_on_head(RingHandlePtr handle, std::size_t head_window,
                                          std::string prompt, SamplingSettings sampling,
                                          std::uint32_t max_tokens, bool add_special,
                                          AnswerSink sink, AskerScope asker) {
  RequestUndo undo(*handle->tasks, handle->context);
  auto r = co_await whole_model_body(*handle, head_window, prompt, sampling, max_tokens,
                                     add_special, sink, asker, undo);
  if (!r && undo.armed) co_await undo.run();
  co_return r;
}

Task<Result<HeadResult>> answer_on_head(RingHandlePtr handle, std::string prompt,
                                        SamplingSettings sampling, std::uint32_t max_tokens,
                                        bool add_special, AnswerSink sink, AskerScope asker) {
  const auto& windows = handle->context->windows;
  auto it = std::find_if(windows.begin(), windows.end(),
                         [](const WindowSpec& w) { return w.window.begin == 0; });
  if (it == windows.end()) co_return fail("the head holds no window at layer 0");
  const auto index = static_cast<std::size_t>(it - windows.begin());
  if (it->layer_count < it->window.end)
    co_return co_await generate_on_head(handle, index, std::move(prompt), sampling, max_tokens,
                                        add_special, std::move(sink), std::move(asker));
  auto first = co_await run_head_generation(handle, index, prompt, sampling, max_tokens,
                                            add_special, handle->caches->keep, sink, asker);
  if (first || !first.error().is(ErrorKind::Lost)) co_return first;
  co_return co_await run_head_generation(handle, index, std::move(prompt), sampling, max_tokens,
                                         add_special, false, std::move(sink), std::move(asker));
}

}  // namespace tavrin::ring
