// The ring's engine calls on an engine process: each goes to the engine call of its name.
#include "tavrin/ring/engine_calls.hpp"

#include <utility>

namespace tavrin::ring {

namespace {

// Adapts the EngineCalls interface to free functions that take the engine as their first argument.
// The methods are plain functions, not coroutines: each returns the callee's Task as it is, so
// results and errors inside Result reach the caller unchanged, with no retry or check added here.
// The engine reference is the only state, so shards, requests and samplers are not tracked between
// calls.
class ProcessEngineCalls final : public EngineCalls {
 public:
  explicit ProcessEngineCalls(EngineRef engine) : engine_(std::move(engine)) {}

  Task<Result<std::vector<StepOutput>>> batch_run(WindowSpec window, bool ends_with_head,
                                                  std::vector<RunStep> steps) override {
    // Windows, vectors, strings and byte buffers arrive by value and are moved on, so a caller
    // that moves them in avoids a deep copy. engine_ is deliberately not moved, because later
    // calls on this object need it.
    return batch_run_call(engine_, std::move(window), ends_with_head, std::move(steps));
  }
  Task<Result<std::vector<Bytes>>> hidden_steps_run(WindowSpec window, bool ends_with_head,
                                                    DType output,
                                                    std::vector<HiddenStep> steps) override {
    return hidden_steps_run_call(engine_, std::move(window), ends_with_head, output,
                                 std::move(steps));
  }
  Task<Result<Bytes>> token_run(WindowSpec window, std::uint64_t request, std::int32_t position,
                                std::vector<std::int32_t> tokens) override {
    return token_run_call(engine_, std::move(window), request, position, std::move(tokens));
  }
  Task<Result<Bytes>> wire_token_run(WindowSpec window, std::uint64_t request,
                                     std::int32_t position, std::vector<std::int32_t> tokens,
                                     DType wire) override {
    // The wire type goes last, after the tokens, in the same order as the method's own parameters.
    return wire_token_run_call(engine_, std::move(window), request, position, std::move(tokens),
                               wire);
  }
  Task<Result<Bytes>> frame_run(WindowSpec window, FrameRun run) override {
    return frame_run_call(engine_, std::move(window), std::move(run));
  }
  Task<Result<std::optional<std::string>>> chat_template(
      std::uint32_t shard, std::vector<engine_host::ChatMessage> messages) override {
    return chat_template_call(engine_, shard, std::move(messages));
  }
  Task<Result<std::vector<std::int32_t>>> tokenize(std::uint32_t shard, std::string text,
                                                   bool add_special) override {
    return tokenize_call(engine_, shard, std::move(text), add_special);
  }
  Task<Result<engine_host::TokenPiece>> token_piece(std::uint32_t shard,
                                                    std::int32_t token) override {
    return token_piece_call(engine_, shard, token);
  }
  Task<Result<std::uint32_t>> new_sampler(engine_host::SamplerSettings settings) override {
    // The number in the result is not recorded here, so the caller must keep it to pass to sample
    // and free_sampler.
    return new_sampler_call(engine_, std::move(settings));
  }
  Task<Result<std::int32_t>> sample(std::uint32_t sampler, std::uint32_t vocab_size,
                                    Bytes logits) override {
    // sampler and vocab_size are both 32-bit unsigned, so the compiler would accept them swapped;
    // keep this order.
    return sample_call(engine_, sampler, vocab_size, std::move(logits));
  }
  Task<Result<void>> free_sampler(std::uint32_t sampler) override {
    return free_sampler_call(engine_, sampler);
  }
  Task<Result<void>> drop(std::uint32_t shard, std::uint64_t request) override {
    return drop_call(engine_, shard, request);
  }
  Task<Result<void>> cut(std::uint32_t shard, std::uint64_t request,
                         std::int32_t position) override {
    return cut_call(engine_, shard, request, position);
  }
  Task<Result<void>> fork(std::uint32_t shard, std::uint64_t source, std::uint64_t target,
                          std::int32_t position) override {
    // Source comes before target, and both have the same type: fork(0, 7, 9, 16) passes 7 as
    // source and 9 as target, and a swap would still compile.
    return fork_call(engine_, shard, source, target, position);
  }
  Task<Result<bool>> prefetch(std::uint32_t shard) override {
    return prefetch_call(engine_, shard);
  }

 private:
  EngineRef engine_;
};

}  // namespace

// The class is local to this source file, so other files obtain it through this function and see
// only the interface. The result has shared ownership, and the engine reference lives as long as
// its last holder.
EngineCallsPtr process_engine_calls(EngineRef engine) {
  return std::make_shared<ProcessEngineCalls>(std::move(engine));
}

}  // namespace tavrin::ring
