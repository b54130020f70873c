#pragma once
// The one lock around a ring's engine process, and the engine calls of the ring. Each copies what
// it needs out of the shared region under that lock. The runs of steps are made by the task that
// asks for them, which waits for the engine's replies on its own loop; the other calls run on the
// pool of blocking threads and are awaited. Every reply has its time limit either way: an engine
// that lets it pass is stopped, and every call after fails at once. A watch of the engine's
// process tells whoever wants to know when it has ended, without the lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/platform/process_watch.hpp"
#include "tavrin/protocol/frame.hpp"
#include "tavrin/ring/task.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::ring {

using engine_host::EngineHandle;
using protocol::DType;

inline constexpr std::string_view kPoisonedEngine = "the engine lock is poisoned";

// One loaded window of the model on this node's engine.
struct WindowSpec {
  std::uint32_t shard = 0;  // the engine's id of the window
  LayerWindow window;
  std::uint32_t layer_count = 0;  // the model's layers; layer layer_count is the output head
  std::uint32_t hidden_size = 0;
  bool cache_can_be_cut = true;
  engine_host::EngineShard record;  // the engine's own record, for its run operations

  static WindowSpec from_shard(const engine_host::EngineShard& shard);
  // Whether the window holds layers (the output head alone holds no cache).
  bool holds_layers() const { return window.begin < layer_count; }
  bool ends_with_output_head() const { return layer_count < window.end; }
  // Whether the window's rows go to the output head next.
  bool ends_at_last_layer() const { return window.end == layer_count; }
  // (end - begin), 0 when negative.
  std::uint64_t layers() const { return window.end > window.begin ? window.end - window.begin : 0; }
};

// Where each conversation's cache ends on each shard of one engine: one past the last position
// that the ring's runs wrote there, lowered by its cuts. A run that fails counts as written (the
// engine may have kept part of it), so an end is never below what the cache holds; an unneeded
// cut is all that an end above it costs.
class CacheEnds {
 public:
  // Whether a step at `position` starts before the end of what the cache holds.
  bool overlaps(std::uint32_t shard, std::uint64_t request, std::int32_t position) const;
  void wrote(std::uint32_t shard, std::uint64_t request, std::int32_t position,
             std::uint32_t tokens);
  void cut(std::uint32_t shard, std::uint64_t request, std::int32_t position);
  // `target` starts with the first `position` entries of another conversation.
  void forked(std::uint32_t shard, std::uint64_t target, std::int32_t position);
  void dropped(std::uint32_t shard, std::uint64_t request);

 private:
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::int64_t> ends_;
};

// The lock of one engine process, shared by every call for it (the engine stops when the last
// holder lets go). A blocking thread holds it for a call (with, with_ends); a task holds it across
// its waits for the engine's replies (hold_engine), so it is not owned by a thread. A holder that
// ends abnormally poisons it for good.
class EngineLock {
 public:
  explicit EngineLock(EngineHandle handle)
      : pid_(handle.process().pid()), end_(handle.end_record()), handle_(std::move(handle)) {}

  // Runs body(handle) under the lock. body returns a std::expected whose error is built from a
  // text; a poisoned lock gives kPoisonedEngine without calling it.
  template <class F>
  auto with(F&& body) -> std::invoke_result_t<F, EngineHandle&> {
    return with_ends([&](EngineHandle& h, CacheEnds&) { return std::forward<F>(body)(h); });
  }
  // As with(), for the calls that run steps or change caches: body(handle, cache ends).
  template <class F>
  auto with_ends(F&& body) -> std::invoke_result_t<F, EngineHandle&, CacheEnds&> {
    using R = std::invoke_result_t<F, EngineHandle&, CacheEnds&>;
    hold();
    struct LetGo {
      EngineLock* lock;
      ~LetGo() { lock->let_go(); }
    } let_go{this};
    if (poisoned()) return R(std::unexpect, typename R::error_type(std::string(kPoisonedEngine)));
    try {
      return std::forward<F>(body)(handle_, ends_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  bool poisoned() const { return poisoned_.load(); }
  // The handle without the lock, for the start of a ring before it is shared.
  EngineHandle& unshared_handle() { return handle_; }
  // The engine's process and the record of its end, which need no lock.
  pid_t pid() const { return pid_; }
  const std::shared_ptr<const engine_host::EngineEnd>& end_record() const { return end_; }

  // The lock as a task holds it; let go when dropped.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<EngineLock> held) : lock_(std::move(held)) {}
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
      }
      return *this;
    }
    ~Hold() { release(); }
    EngineHandle& handle() { return lock_->handle_; }
    CacheEnds& ends() { return lock_->ends_; }
    void poison() { lock_->poisoned_ = true; }

   private:
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->let_go();
    }
    std::shared_ptr<EngineLock> lock_;
  };
  // Takes the lock when it is free; a Hold made after it lets it go.
  bool try_hold();
  // Waits for the lock, blocking the thread.
  void hold();

 private:
  void let_go();

  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
  std::atomic<bool> poisoned_{false};
  const pid_t pid_;
  const std::shared_ptr<const engine_host::EngineEnd> end_;
  EngineHandle handle_;
  CacheEnds ends_;
};
using EngineRef = std::shared_ptr<EngineLock>;

// A watch on the end of an engine's process that holds neither the engine nor its lock, so that
// the engine still stops when its last user lets it go. Open it while the engine runs.
class EngineWatch {
 public:
  static Result<EngineWatch> open(const EngineLock& engine);
  // Waits on the calling task's loop until the process has ended (cancelled with the task), and
  // gives why: the reason it was stopped for ("the engine did not answer within 30 s and was
  // stopped"), else how it ended ("the engine stopped (killed by signal 9)").
  Task<std::string> ended();

 private:
  platform::ProcessWatch process_;
  std::shared_ptr<const engine_host::EngineEnd> end_;
};

// The process's pool of blocking threads for engine calls.
asio::thread_pool& blocking_pool();

// The engine lock for a task: taken at once when it is free, else waited for on the blocking pool;
// kPoisonedEngine when it is poisoned.
[[nodiscard]] Task<Result<EngineLock::Hold>> hold_engine(EngineRef engine);

// An engine host's failure as the ring's error: the engine host's text, and a kind from its status
// (no room left in the engine: Capacity; the process gone: Unavailable; an answer that does not
// read: Corrupt; Failed otherwise).
[[nodiscard]] Error engine_error(const engine_host::EngineError& e);

// Runs body() (returning Result<T>) on the blocking pool and awaits it; an exception becomes an
// error of its own. Never retries and sets no time of its own (the engine's calls in the body
// have theirs); the body runs to its end even when the awaiting task has gone.
template <class F>
[[nodiscard]] auto run_on_engine(F body)
    -> Task<Result<typename std::invoke_result_t<F>::value_type>> {
  using T = typename std::invoke_result_t<F>::value_type;
  auto ex = co_await asio::this_coro::executor;
  // Named first: g++ 12 destroys class temporaries of an awaited expression twice.
  auto initiation = [ex](auto handler, F call) {
    auto work = asio::make_work_guard(ex);
    asio::post(blocking_pool(), [body = std::move(call), handler = std::move(handler),
                                 work = std::move(work)]() mutable {
      Result<T> out = fail("the engine call ended abnormally");
      try {
        auto r = body();
        if (!r) {
          out = std::unexpected(std::move(r.error()));
        } else if constexpr (std::is_void_v<T>) {
          out = Result<T>{};
        } else {
          out = Result<T>(std::move(*r));
        }
      } catch (const std::exception& e) {
        out = fail(std::string("the engine call ended abnormally (") + e.what() + ")");
      } catch (...) {}
      // The guard travels with the completion: once it is posted, this thread holds nothing of
      // the caller's loop, which may end (and be destroyed) as soon as the completion has run.
      auto target = work.get_executor();
      asio::post(target,
                 [handler = std::move(handler), out = std::move(out),
                  work = std::move(work)]() mutable { std::move(handler)(std::move(out)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      std::move(initiation), asio::use_awaitable, std::move(body));
}

// The element type asked of the engine for rows in the wire type: f8 rows are encoded by the ring
// from f32.
inline DType asked_output(DType wire) { return wire == DType::F8E4M3 ? DType::F32 : wire; }

// Hidden-state rows in an element type.
struct HiddenRows {
  DType dtype = DType::F32;
  std::uint32_t tokens = 0;
  Bytes bytes;
};
using StepInput = std::variant<std::vector<std::int32_t>, HiddenRows>;

// How a step treats the conversation's cache and its outputs.
enum class StepMode : std::uint8_t { cut_back_first = 0, all_outputs = 1, plain = 2 };

// One step of a batch run.
struct RunStep {
  StepInput input;
  std::uint64_t request = 0;
  std::int32_t position = 0;
  std::uint32_t tokens = 0;
  StepMode mode = StepMode::plain;
  DType output = DType::F32;
  // The head's engine sampler of the step's request: its logits (a plain step on the window that
  // ends with the output head) are sampled with it right after the run, under the same lock.
  std::optional<std::uint32_t> sampler{};
};

// What a step of a batch run gives: its output bytes and, for a step with a sampler, the sampled
// token or the sample call's failure.
struct StepOutput {
  Bytes bytes;
  std::optional<Result<std::int32_t>> token{};
};

// Every step below starts by cutting its conversation's cache back to its position when the step
// starts before the end of what that cache holds on a window with layers (failures ignored): a
// frame that comes a second time, after a replica took over further back in the ring from a node
// that had passed the frame on already, then writes its positions once.
//
// Steps of several conversations on one window: one `run` for one step, `run_many` otherwise;
// steps marked cut_back_first, and all_outputs steps on a window that holds layers, are cut back to
// their position first (failures ignored); then the steps with a sampler are sampled, in step
// order. One output a step, in step order.
[[nodiscard]] Task<Result<std::vector<StepOutput>>> batch_run_call(EngineRef engine,
                                                                   WindowSpec window,
                                                                   bool ends_with_head,
                                                                   std::vector<RunStep> steps);

struct HiddenStep {
  std::uint64_t request = 0;
  std::int32_t position = 0;
  HiddenRows rows;
};
// Hidden-state steps in one `run_many`, one output type for all.
[[nodiscard]] Task<Result<std::vector<Bytes>>> hidden_steps_run_call(EngineRef engine,
                                                                     WindowSpec window,
                                                                     bool ends_with_head,
                                                                     DType output,
                                                                     std::vector<HiddenStep> steps);
// One token step, output F32, all outputs off: the whole output.
[[nodiscard]] Task<Result<Bytes>> token_run_call(EngineRef engine, WindowSpec window,
                                                 std::uint64_t request, std::int32_t position,
                                                 std::vector<std::int32_t> tokens);
// As token_run_call, with the output in the wire type (F8E4M3 asked as F32).
[[nodiscard]] Task<Result<Bytes>> wire_token_run_call(EngineRef engine, WindowSpec window,
                                                      std::uint64_t request, std::int32_t position,
                                                      std::vector<std::int32_t> tokens, DType wire);

struct FrameRun {
  std::uint64_t request = 0;
  std::int32_t position = 0;
  HiddenRows rows;
  bool resent = false;
  bool all_rows = false;
  DType output = DType::F32;
};
// One received frame: cut back first when resent or all_rows (and the window holds layers), all
// outputs as F32 when all_rows on the window that ends with the output head.
[[nodiscard]] Task<Result<Bytes>> frame_run_call(EngineRef engine, WindowSpec window, FrameRun run);

[[nodiscard]] Task<Result<std::optional<std::string>>> chat_template_call(
    EngineRef engine, std::uint32_t shard, std::vector<engine_host::ChatMessage> messages);
[[nodiscard]] Task<Result<std::vector<std::int32_t>>> tokenize_call(EngineRef engine,
                                                                    std::uint32_t shard,
                                                                    std::string text,
                                                                    bool add_special);
[[nodiscard]] Task<Result<std::uint32_t>> new_sampler_call(EngineRef engine,
                                                           engine_host::SamplerSettings settings);
[[nodiscard]] Task<Result<engine_host::TokenPiece>> token_piece_call(EngineRef engine,
                                                                     std::uint32_t shard,
                                                                     std::int32_t token);
[[nodiscard]] Task<Result<std::int32_t>> sample_call(EngineRef engine, std::uint32_t sampler,
                                                     std::uint32_t vocab_size, Bytes logits);
[[nodiscard]] Task<Result<void>> free_sampler_call(EngineRef engine, std::uint32_t sampler);
[[nodiscard]] Task<Result<void>> drop_call(EngineRef engine, std::uint32_t shard,
                                           std::uint64_t request);
[[nodiscard]] Task<Result<void>> cut_call(EngineRef engine, std::uint32_t shard,
                                          std::uint64_t request, std::int32_t position);
[[nodiscard]] Task<Result<void>> fork_call(EngineRef engine, std::uint32_t shard,
                                           std::uint64_t source, std::uint64_t target,
                                           std::int32_t position);
// True while the shard reads ahead at all.
[[nodiscard]] Task<Result<bool>> prefetch_call(EngineRef engine, std::uint32_t shard);

struct RingContext;
// Sets the thread count of every window of the ring (then the draft's); runs on a blocking thread.
[[nodiscard]] engine_host::EngineResult<void> set_window_threads(const RingContext& context,
                                                                 std::int32_t threads);

struct Embeddings {
  std::vector<std::vector<float>> vectors;  // unit length, one per text
  std::uint32_t tokens = 0;
};
// Embeds texts with the node's embedder, an engine of its own kept between calls for one model
// path; runs on a blocking thread. `engine_program` is the engine executable to start;
// `before_load`, when given, is asked before an engine loads the model, and its error ends the
// call with nothing loaded.
[[nodiscard]] Result<Embeddings> embed_texts(
    const std::string& engine_program, const std::string& model_path,
    const std::vector<std::string>& texts,
    const std::function<Result<void>()>& before_load = nullptr);

}  // namespace tavrin::ring
