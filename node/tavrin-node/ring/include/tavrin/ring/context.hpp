#pragma once
// A ring's shared context on a node: its windows, engine, conversation caches and engine batcher;
// the steps that run on its windows, and the run of a received frame.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavrin/common/channel.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/common/signal.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/ring/engine_calls.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/task.hpp"
#include "tavrin/ring/work.hpp"

namespace tavrin::ring {

inline constexpr std::size_t kKeptLimit = 4;
inline constexpr std::size_t kBatchSteps = 64;
inline constexpr std::uint32_t kBatchTokens = 512;
inline constexpr std::size_t kBatcherQueue = 256;
// The most tokens of a prompt's window steps that one engine call runs: a longer step runs in
// pieces, so that a step that samples a token waits for one piece at most.
inline constexpr std::uint32_t kPieceTokens = 64;
inline constexpr std::string_view kNoGathering = "the node stopped gathering steps";

// What a step that the batcher runs in pieces has of its output so far: the rows of the pieces
// that ran (the last piece's reply puts them first), or the failure of one of them.
struct StepPieces {
  Bytes rows;
  std::optional<Error> failed;
};

// One step handed to the engine batcher; its reply is the output (with the sampled token when the
// step names a sampler) or the failure.
struct BatchStep {
  StepInput input;
  std::uint64_t window = 0;
  std::uint64_t request = 0;
  std::int32_t position = 0;
  std::uint32_t tokens = 0;
  StepMode mode = StepMode::plain;
  DType output = DType::F32;
  std::optional<std::uint32_t> sampler;  // see RunStep
  // The head's group of answers that the step is of (see groups.hpp), 0 for none: steps of two
  // groups never run in one call, which would make one group of them.
  std::uint32_t group = 0;
  // Its output has a row a token (a window without the output head), so that a plain step of
  // tokens may run in pieces.
  bool divisible = false;
  std::shared_ptr<StepPieces> pieces;  // set on the pieces of a step the batcher cut
  std::shared_ptr<std::optional<Result<StepOutput>>> reply;  // set by the batcher; none on a piece
  std::shared_ptr<Signal> replied;                           // notified when reply is set
};

// The engine batcher's waiting steps and the order it serves them in. Each engine call is led by
// the oldest step that samples a token, else the oldest step of a request the batcher ran a step
// of lately (a prompt under way, or an answer), else the oldest step; then every later step joins
// that runs with it (the same window, element type and kind of input, one step a request, within
// kBatchSteps steps and kBatchTokens tokens), so that the steps of one window join even while steps
// of the node's other windows wait between them. The steps of prompts not yet started join only
// while the call holds kPieceTokens tokens or fewer, and a long step of tokens runs kPieceTokens at
// a time, the rest of it waiting where it was: a prompt is through the window about as soon as if
// it were alone, and the answers' steps and the later prompts' do not wait long behind it. A call
// holds the steps of one group of answers at most. A step never passes an earlier step of its own
// request.
class StepQueue {
 public:
  void push(BatchStep step) { waiting_.push_back(std::move(step)); }
  bool empty() const { return waiting_.empty(); }
  std::size_t size() const { return waiting_.size(); }
  // The next engine call's steps: pieces of steps too, without a reply. The rest of a step whose
  // piece failed is answered with that failure here, and is not taken.
  [[nodiscard]] std::vector<BatchStep> take();
  // Every waiting step, taken out (the batcher's failure answers them all).
  std::deque<BatchStep> take_all() { return std::exchange(waiting_, {}); }

 private:
  bool started(std::uint64_t request) const { return started_.contains(request); }
  void mark_started(std::uint64_t request);

  std::deque<BatchStep> waiting_;
  // The requests of the last kBatcherQueue that the batcher took a step of, oldest first.
  std::deque<std::uint64_t> recent_;
  std::unordered_set<std::uint64_t> started_;
};

// Answers a step: a piece's output is held for the step's last piece, whose reply it goes first in.
void reply_step(BatchStep& step, Result<StepOutput> value);

struct RingContext {
  std::vector<WindowSpec> windows;  // in ring order; steps name a window by its index
  std::optional<WindowSpec> draft;
  // The engine process (its lock, the watch of its end, its threads), and the calls of the ring's
  // steps, caches and samplers, which go to it through `calls` alone.
  EngineRef engine;
  EngineCallsPtr calls;
  std::shared_ptr<WorkAccounting> work;
  std::uint32_t hidden_size = 0;
  std::uint32_t vocab_size = 0;
  std::uint32_t max_tokens = 0;  // the KV cache capacity in tokens of a window
  bool check_all = false;
  bool gather = false;
  DType wire = DType::F16;
  std::uint32_t gpu_layers_loaded = 0;  // the layers the engine placed on the GPU at its load

  // The conversations whose caches this node holds ("cached") and those kept after their
  // request ended, oldest first ("kept"); each lock is held only for a lookup or a change.
  mutable std::mutex cached_lock;
  std::unordered_set<std::uint64_t> cached;
  mutable std::mutex kept_lock;
  std::deque<std::uint64_t> kept;

  // The engine batcher (its queue and the task that serves it), made by the first submitted step
  // on the submitter's executor: release it (or the whole context) on that executor while its
  // io_context still exists. Releasing it stops the batcher.
  struct Batcher {
    Batcher(asio::any_io_executor ex, Sender<BatchStep> s)
        : steps(std::move(s)), task(std::move(ex), on_ring_task_failure) {}
    Sender<BatchStep> steps;
    TaskGroup task;
  };
  std::optional<Batcher> batcher;

  // The shards whose engine said they have nothing to read ahead (their windows are held in
  // memory whole): the next window is not asked to read ahead again.
  mutable std::mutex read_ahead_lock;
  std::unordered_set<std::uint32_t> no_read_ahead;

  // The text of each token the head has generated, as the model's vocabulary gives it (one model
  // a ring: every window has the same vocabulary), so that a token seen before costs no engine
  // call.
  mutable std::mutex pieces_lock;
  std::unordered_map<std::int32_t, engine_host::TokenPiece> pieces;

  // Set once the head said in the log that the model has no chat template, so that it says so
  // once for the model's ring rather than once a question.
  std::atomic<bool> told_no_template{false};

  RingContext() = default;
  RingContext(const RingContext&) = delete;
  RingContext& operator=(const RingContext&) = delete;

  bool is_cached(std::uint64_t request) const;
  std::vector<std::uint64_t> kept_ids() const;
};
using RingContextPtr = std::shared_ptr<RingContext>;

// Whether `gather` is on for an engine of this interface level (TAVRIN_NO_MANY turns it off).
bool gather_steps(std::uint32_t engine_abi);

// Whether this node may run the frame's step for its conversation: it holds the cache, or the
// frame starts the conversation at position 0. With cut_back a kept conversation becomes active
// again and its cache is cut back to the frame's position.
[[nodiscard]] Task<bool> ensure_cache(RingContextPtr context, std::size_t window,
                                      HiddenFrameHeader header);
Task<void> cut_cache_quietly(RingContextPtr context, std::size_t window, std::uint64_t request,
                             std::int32_t position);
// Starts `target` with the first `position` cache entries of the kept conversation `source`.
[[nodiscard]] Task<bool> fork_cached(RingContextPtr context, std::size_t window,
                                     std::uint64_t source, std::uint64_t target,
                                     std::int32_t position);
// Forgets conversations: out of "cached" and "kept", their work closed, dropped on every window.
Task<void> forget_requests(RingContextPtr context, std::set<std::uint64_t> requests);
// Forgets the oldest kept conversation; false when none is kept.
[[nodiscard]] Task<bool> evict_oldest_kept(RingContextPtr context);
// Runs `step` (a task giving a Result) again while the engine has no room left and a kept
// conversation can go to make some.
template <class Step>
[[nodiscard]] auto retry_on_capacity(RingContextPtr context, Step step) -> decltype(step()) {
  for (;;) {
    auto r = co_await step();
    if (r || !r.error().is(ErrorKind::Capacity)) co_return r;
    if (!co_await evict_oldest_kept(context)) co_return r;
  }
}
// Keeps the conversations of an ended session at the end of "kept" (their work closed) and forgets
// every kept one but the newest four.
Task<void> keep_conversations(RingContextPtr context, const std::vector<std::uint64_t>& requests);

// The token step of the head and of a replica: logits (F32) on the window with the output head,
// rows for the wire elsewhere. Counts the layer work (as a standby's when `standby`).
// `group`: the head's group of answers that the step is of, 0 for none.
[[nodiscard]] Task<Result<Bytes>> run_engine_step(RingContextPtr context, std::size_t window,
                                                  std::vector<std::int32_t> tokens,
                                                  std::uint64_t request, std::int32_t position,
                                                  bool standby, std::uint32_t group = 0);
// Hands a step to the engine batcher and awaits its output.
[[nodiscard]] Task<Result<StepOutput>> submit_step(RingContextPtr context, BatchStep step);
// A token's text, from the context's pieces or else from the engine (and then kept).
[[nodiscard]] Task<Result<engine_host::TokenPiece>> token_piece_of(RingContextPtr context,
                                                                   std::uint32_t shard,
                                                                   std::int32_t token);
// Asks the engine to bring the weights of the window after `window` into memory.
[[nodiscard]] Task<Result<void>> prefetch_next_window(RingContextPtr context, std::size_t window);
// Runs the start of a ring context on the blocking pool and awaits it.
[[nodiscard]] Task<Result<RingContextPtr>> start_window_engine(
    std::function<Result<RingContextPtr>()> start);

// A received frame's rows as the engine takes them: f8 rows decoded to f32, others as they came.
[[nodiscard]] Result<HiddenRows> engine_rows(const HiddenFrameHeader& header, Bytes&& payload,
                                             std::uint32_t hidden_size);
[[nodiscard]] Result<HiddenRows> engine_rows(const HiddenFrameHeader& header, const Bytes& payload,
                                             std::uint32_t hidden_size);
// Counts `tokens` run through the window for the request (as a standby's when `standby`).
void count_layer_work(const RingContext& context, const WindowSpec& window, std::uint64_t request,
                      std::uint32_t tokens, bool standby);

// Runs a received hidden-state frame on its window: the output rows, ready to be sent on (logits,
// F32, on the window that ends with the output head).
[[nodiscard]] Task<Result<Bytes>> run_received_frame(Bytes payload, RingContextPtr context,
                                                     HiddenFrameHeader header, std::size_t window);
// The same, for the head's output head: a plain frame's logits come with the token that `sampler`
// chose from them in the same engine call, when the batcher ran the frame (otherwise no token:
// the caller samples).
[[nodiscard]] Task<Result<StepOutput>> run_received_frame(Bytes payload, RingContextPtr context,
                                                          HiddenFrameHeader header,
                                                          std::size_t window,
                                                          std::optional<std::uint32_t> sampler,
                                                          std::uint32_t group = 0);

}  // namespace tavrin::ring
