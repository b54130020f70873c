#pragma once
// An engine for the ring's tests that answers without a process, the same way every time: a
// token's hidden row carries the token in its first value through every window, and the output
// head's logits favour the token after it (t + 1 modulo the vocabulary), so that a greedy answer
// counts up from the prompt's last token. Text is one token a byte. Rows are f32 only. It notes
// every call it answers, in order, for a test to read.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/ring/engine_calls.hpp"

namespace tavrin::test_support {

using ring::DType;
using ring::Task;

class FakeEngine final : public ring::EngineCalls {
 public:
  FakeEngine(std::uint32_t hidden_size, std::uint32_t vocab_size)
      : hidden_size_(hidden_size), vocab_size_(vocab_size) {}

  // The token the fake's greedy rule follows `token` with.
  std::int32_t next_token(std::int32_t token) const {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(token) + 1) % vocab_size_);
  }
  // A window's rows of these tokens, as the fake's windows give them.
  Bytes hidden_rows(const std::vector<std::int32_t>& tokens) const;
  // The calls answered so far ("tokenize 3", "run 1@0+4", "cut 1@2", ...), oldest first.
  std::vector<std::string> calls() const;

  Task<Result<std::vector<ring::StepOutput>>> batch_run(ring::WindowSpec window,
                                                        bool ends_with_head,
                                                        std::vector<ring::RunStep> steps) override;
  Task<Result<std::vector<Bytes>>> hidden_steps_run(ring::WindowSpec window, bool ends_with_head,
                                                    DType output,
                                                    std::vector<ring::HiddenStep> steps) override;
  Task<Result<Bytes>> token_run(ring::WindowSpec window, std::uint64_t request,
                                std::int32_t position, std::vector<std::int32_t> tokens) override;
  Task<Result<Bytes>> wire_token_run(ring::WindowSpec window, std::uint64_t request,
                                     std::int32_t position, std::vector<std::int32_t> tokens,
                                     DType wire) override;
  Task<Result<Bytes>> frame_run(ring::WindowSpec window, ring::FrameRun run) override;
  Task<Result<std::optional<std::string>>> chat_template(
      std::uint32_t shard, std::vector<engine_host::ChatMessage> messages) override;
  Task<Result<std::vector<std::int32_t>>> tokenize(std::uint32_t shard, std::string text,
                                                   bool add_special) override;
  Task<Result<engine_host::TokenPiece>> token_piece(std::uint32_t shard,
                                                    std::int32_t token) override;
  Task<Result<std::uint32_t>> new_sampler(engine_host::SamplerSettings settings) override;
  Task<Result<std::int32_t>> sample(std::uint32_t sampler, std::uint32_t vocab_size,
                                    Bytes logits) override;
  Task<Result<void>> free_sampler(std::uint32_t sampler) override;
  Task<Result<void>> drop(std::uint32_t shard, std::uint64_t request) override;
  Task<Result<void>> cut(std::uint32_t shard, std::uint64_t request,
                         std::int32_t position) override;
  Task<Result<void>> fork(std::uint32_t shard, std::uint64_t source, std::uint64_t target,
                          std::int32_t position) override;
  Task<Result<bool>> prefetch(std::uint32_t shard) override;

 private:
  // One step's output on a window: hidden rows of `carried` (a token a row), or on the window
  // with the output head the logits of the last row (of every row with `all_outputs`).
  Result<Bytes> output_of(const ring::WindowSpec& window, const std::vector<std::int32_t>& carried,
                          bool all_outputs, DType output) const;
  // The tokens that hidden rows carry.
  Result<std::vector<std::int32_t>> carried_by(const ring::HiddenRows& rows) const;
  Result<std::vector<std::int32_t>> carried_by(const ring::StepInput& input) const;
  void note(std::string call) const;

  std::uint32_t hidden_size_;
  std::uint32_t vocab_size_;
  mutable std::mutex lock_;
  mutable std::vector<std::string> calls_;
  std::uint32_t samplers_ = 0;
};

}  // namespace tavrin::test_support
