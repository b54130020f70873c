#pragma once
// The ring's calls to its engine as one interface: the engine process behind its lock, or any
// other engine that answers the same calls (a test's engine that answers without a process). The
// head, the node loop and the batcher reach their engine only through it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/ring/task.hpp"

namespace tavrin::ring {

// Each call means what the engine call of the same name in engine.hpp means (batch_run is
// batch_run_call, and so on). An implementation keeps itself alive while its calls run: the
// callers hold it through a shared pointer for as long as they await.
class EngineCalls {
 public:
  virtual ~EngineCalls() = default;

  [[nodiscard]] virtual Task<Result<std::vector<StepOutput>>> batch_run(
      WindowSpec window, bool ends_with_head, std::vector<RunStep> steps) = 0;
  [[nodiscard]] virtual Task<Result<std::vector<Bytes>>> hidden_steps_run(
      WindowSpec window, bool ends_with_head, DType output, std::vector<HiddenStep> steps) = 0;
  [[nodiscard]] virtual Task<Result<Bytes>> token_run(WindowSpec window, std::uint64_t request,
                                                      std::int32_t position,
                                                      std::vector<std::int32_t> tokens) = 0;
  [[nodiscard]] virtual Task<Result<Bytes>> wire_token_run(WindowSpec window, std::uint64_t request,
                                                           std::int32_t position,
                                                           std::vector<std::int32_t> tokens,
                                                           DType wire) = 0;
  [[nodiscard]] virtual Task<Result<Bytes>> frame_run(WindowSpec window, FrameRun run) = 0;

  [[nodiscard]] virtual Task<Result<std::optional<std::string>>> chat_template(
      std::uint32_t shard, std::vector<engine_host::ChatMessage> messages) = 0;
  [[nodiscard]] virtual Task<Result<std::vector<std::int32_t>>> tokenize(std::uint32_t shard,
                                                                         std::string text,
                                                                         bool add_special) = 0;
  [[nodiscard]] virtual Task<Result<engine_host::TokenPiece>> token_piece(std::uint32_t shard,
                                                                          std::int32_t token) = 0;

  [[nodiscard]] virtual Task<Result<std::uint32_t>> new_sampler(
      engine_host::SamplerSettings settings) = 0;
  [[nodiscard]] virtual Task<Result<std::int32_t>> sample(std::uint32_t sampler,
                                                          std::uint32_t vocab_size,
                                                          Bytes logits) = 0;
  [[nodiscard]] virtual Task<Result<void>> free_sampler(std::uint32_t sampler) = 0;

  [[nodiscard]] virtual Task<Result<void>> drop(std::uint32_t shard, std::uint64_t request) = 0;
  [[nodiscard]] virtual Task<Result<void>> cut(std::uint32_t shard, std::uint64_t request,
                                               std::int32_t position) = 0;
  [[nodiscard]] virtual Task<Result<void>> fork(std::uint32_t shard, std::uint64_t source,
                                                std::uint64_t target, std::int32_t position) = 0;
  [[nodiscard]] virtual Task<Result<bool>> prefetch(std::uint32_t shard) = 0;
};
using EngineCallsPtr = std::shared_ptr<EngineCalls>;

// The calls on an engine process, under its lock.
[[nodiscard]] EngineCallsPtr process_engine_calls(EngineRef engine);

}  // namespace tavrin::ring
