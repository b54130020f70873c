#pragma once
// Typed operations on an engine, one per request kind. Each checks its arguments against the
// engine's interface level and the shared region before anything is sent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/engine_host/transport.hpp"
#include "tavrin/engine_protocol/protocol.hpp"
#include "tavrin/types/element_type.hpp"

namespace tavrin::engine_host {

// Element types of engine tensors, numbered as on ring frames.
using DType = ElementType;
inline std::size_t dtype_size(DType t) { return element_type_size(t); }
// "F32", ...; "?" for a value that names no element type.
inline const char* dtype_name(DType t) {
  const std::string_view name = element_type_name(t);
  return name.empty() ? "?" : name.data();
}

using RequestKind = engine_protocol::RequestKind;

struct EngineModelInfo {
  std::string architecture;
  std::uint32_t n_layer = 0;
  std::uint32_t embedding_length = 0;
  std::uint32_t vocab_size = 0;
  std::uint32_t context_length = 0;
  std::uint64_t total_bytes = 0;
  bool window_capable = false;
};

[[nodiscard]] EngineResult<EngineModelInfo> read_model_info(ResponseBody& body);

struct EngineShard {
  EngineModelInfo info;
  std::int32_t layer_start = 0;
  std::int32_t layer_end = 0;
  std::int32_t backend = 0;  // 0 when the engine names a backend outside 1..13
  std::uint32_t id = 0;
  bool cache_can_be_cut = true;
  // The speed of the slowest device the window runs on, in operations a second, that its runs
  // are given time for (see run_limit); 0 when none of them was measured.
  double speed = 0;

  bool takes_tokens() const { return layer_start == 0; }
  bool is_head() const { return static_cast<std::int64_t>(info.n_layer) < layer_end; }
};

struct HiddenInput {
  DType dtype = DType::F32;
  std::uint64_t token_count = 0;
  std::span<const std::uint8_t> bytes;
};
using EngineInput = std::variant<std::span<const std::int32_t>, HiddenInput>;

struct EngineStep {
  EngineInput input;
  std::uint64_t request_id = 0;
  std::int32_t position = 0;
  bool all_outputs = false;
  DType output = DType::F32;  // wanted element type of hidden-state outputs
};

struct EngineOutput {
  const std::uint8_t* data = nullptr;  // in the output area; valid until the next request
  std::uint64_t bytes = 0;
  std::uint32_t rows = 0;
  std::uint32_t width = 0;
  DType dtype = DType::F32;
};

struct EngineDevice {
  std::string name;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_free = 0;
  std::int32_t backend = 0;
  bool integrated = false;
};

struct SamplerSettings {
  std::uint64_t seed = 0;
  float temperature = 0;
  std::int32_t top_k = 0;
  float top_p = 1;
  float min_p = 0;
};

struct GpuChoice {
  std::uint32_t index = 0;  // 0-based among the GPU devices
  std::int32_t layers = 0;
};

struct LoadOptions {
  std::string path;
  std::int32_t layer_start = 0;
  std::int32_t layer_end = 0;
  std::int32_t backend = 0;
  std::int32_t max_tokens = 0;
  std::int32_t kv_cache_type = 0;
  std::optional<GpuChoice> gpu;
  // 0: one cache shared by every conversation; else this many conversations at most, each with a
  // cache of its own of max_tokens / conversations tokens.
  std::int32_t conversations = 0;
  // The measured speeds of the devices, in operations a second; 0 for one not measured. They set
  // the time the window's runs may take.
  double processor_speed = 0;
  double gpu_speed = 0;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

struct TokenPiece {
  std::vector<std::uint8_t> bytes;
  bool end_of_generation = false;
};

[[nodiscard]] EngineResult<EngineModelInfo> inspect_model(EngineHandle& h, const std::string& path);
[[nodiscard]] EngineResult<EngineShard> load_shard(EngineHandle& h, const LoadOptions& options);
[[nodiscard]] EngineResult<void> unload_shard(EngineHandle& h, std::uint32_t shard);
[[nodiscard]] EngineResult<EngineOutput> run(EngineHandle& h, const EngineShard& shard,
                                             const EngineStep& step);
[[nodiscard]] EngineResult<EngineOutput> run_many(EngineHandle& h, const EngineShard& shard,
                                                  std::span<const EngineStep> steps);
[[nodiscard]] EngineResult<void> drop_request(EngineHandle& h, std::uint32_t shard,
                                              std::uint64_t request);
[[nodiscard]] EngineResult<void> truncate_request(EngineHandle& h, std::uint32_t shard,
                                                  std::uint64_t request, std::int32_t position);
// Asks the engine to read the shard's weights ahead of use; true while the shard reads ahead at
// all (false when its window is held in memory whole, so that asking again does nothing).
[[nodiscard]] EngineResult<bool> prefetch(EngineHandle& h, std::uint32_t shard);
[[nodiscard]] EngineResult<void> set_threads(EngineHandle& h, std::uint32_t shard,
                                             std::int32_t threads);
[[nodiscard]] EngineResult<std::vector<std::int32_t>> tokenize(EngineHandle& h, std::uint32_t shard,
                                                               const std::string& text,
                                                               bool add_special);
[[nodiscard]] EngineResult<TokenPiece> token_piece(EngineHandle& h, std::uint32_t shard,
                                                   std::int32_t token);
[[nodiscard]] EngineResult<std::pair<std::string, bool>> token_piece_text(EngineHandle& h,
                                                                          std::uint32_t shard,
                                                                          std::int32_t token);
[[nodiscard]] EngineResult<std::uint32_t> new_sampler(EngineHandle& h,
                                                      const SamplerSettings& settings);
[[nodiscard]] EngineResult<std::int32_t> sample(EngineHandle& h, std::uint32_t sampler,
                                                std::uint32_t vocab_size);
[[nodiscard]] EngineResult<std::int32_t> sample_logits(EngineHandle& h, std::uint32_t sampler,
                                                       std::uint32_t vocab_size,
                                                       std::span<const std::uint8_t> logits);
// A row of logits to sample (the last vocabulary-wide row of `logits`) and its sampler.
struct SampleRow {
  std::uint32_t sampler = 0;
  std::span<const std::uint8_t> logits;
};
// Samples each row with its sampler, in order; each row's token or its own failure. One request
// for all of them where the engine takes SampleMany and the rows fit its output area (and lie
// outside it); else, and when the engine refuses that request (it samples no row then: a sampler
// it does not know, say), one a row as sample_logits, so that one row's failure is not the others'.
[[nodiscard]] std::vector<EngineResult<std::int32_t>> sample_rows(EngineHandle& h,
                                                                  std::uint32_t vocab_size,
                                                                  std::span<const SampleRow> rows);

// An operation in two halves, for a caller that sends the request and waits for its reply itself:
// the request laid out (its inputs already placed in the shared region, its arguments checked),
// the time its reply may take, and how its reply reads. The operations above are these sent with
// call_engine.
struct EngineRequest {
  RequestKind kind{};
  std::vector<std::uint8_t> payload;
  std::chrono::milliseconds limit{};
};

// The time limits of the calls that name their work; each is far beyond what the work takes on
// the device that runs it, so that only an engine that hangs (or was stopped) meets it.
//
// A run's comes from the speed of the device (the shard's, measured): a floor for what a call
// costs besides its arithmetic (the graph, a busy computer), 30 seconds, and two minutes on a GPU,
// which builds its programs for each kind of step the first time it meets one; plus the work of
// its layers and its output head at a hundredth of the device's speed (a step's token on a layer
// costs some 24 times the hidden size squared; a row of the output head twice the vocabulary
// times the hidden size). A device that was not measured counts as one of kReferenceSpeed, which
// gives the work a billion operations a second; a figure outside kSlowestSpeed..kFastestSpeed
// counts as the nearest of the two.
inline constexpr double kReferenceSpeed = 1e11;
inline constexpr double kSlowestSpeed = 5e9;
inline constexpr double kFastestSpeed = 1e15;
[[nodiscard]] std::chrono::milliseconds run_limit_at(double operations, double speed,
                                                     bool on_gpu = false);
[[nodiscard]] std::chrono::milliseconds run_limit(const EngineShard& shard, std::uint64_t tokens,
                                                  std::uint64_t output_rows);
// The speed a window's runs are given time for: the GPU's when it holds all of the window's
// `layers`, the slower of the GPU and the processor when it holds some, the processor's without
// one; a device not measured counts as kReferenceSpeed. 0 when neither device was measured.
[[nodiscard]] double window_speed(const LoadOptions& options, std::int64_t layers);
// A load's: two minutes, plus the file read at 10 MB a second.
[[nodiscard]] std::chrono::milliseconds load_limit(std::uint64_t file_bytes);
template <class T>
struct Staged {
  EngineRequest request;
  std::function<EngineResult<T>(EngineHandle&, ResponseBody&)> read;
};
[[nodiscard]] EngineResult<Staged<EngineOutput>> stage_run(EngineHandle& h,
                                                           const EngineShard& shard,
                                                           const EngineStep& step);
[[nodiscard]] EngineResult<Staged<EngineOutput>> stage_run_many(EngineHandle& h,
                                                                const EngineShard& shard,
                                                                std::span<const EngineStep> steps);
[[nodiscard]] Staged<void> stage_truncate_request(std::uint32_t shard, std::uint64_t request,
                                                  std::int32_t position);
[[nodiscard]] EngineResult<Staged<std::int32_t>> stage_sample_logits(
    EngineHandle& h, std::uint32_t sampler, std::uint32_t vocab_size,
    std::span<const std::uint8_t> logits);
// Sampling of rows that already lie one after another at the start of the output area, as a head
// window's run leaves them: one row by Sample, several by SampleMany (none when the engine does
// not take it, or the rows do not fit the area). It copies nothing, so it may be sent before the
// run that leaves the rows has answered.
[[nodiscard]] std::optional<Staged<std::vector<EngineResult<std::int32_t>>>> stage_sample_in_place(
    EngineHandle& h, std::uint32_t vocab_size, std::span<const std::uint32_t> samplers);
// The one request for all rows, when the engine takes it and they fit (see sample_rows); else none.
[[nodiscard]] std::optional<Staged<std::vector<EngineResult<std::int32_t>>>> stage_sample_many(
    EngineHandle& h, std::uint32_t vocab_size, std::span<const SampleRow> rows);
// What sample_rows makes of the answer to stage_sample_many's request: the tokens; every row
// failed with the error when the process failed; none (sample the rows one by one) when the
// engine refused it.
[[nodiscard]] std::optional<std::vector<EngineResult<std::int32_t>>> sampled_many(
    EngineResult<std::vector<EngineResult<std::int32_t>>> answer, std::size_t rows);

template <class T>
[[nodiscard]] EngineResult<T> perform(EngineHandle& h, Staged<T> staged) {
  auto reply = call_engine(h, static_cast<std::uint16_t>(staged.request.kind),
                           staged.request.payload, staged.request.limit);
  if (!reply) return std::unexpected(reply.error());
  return staged.read(h, *reply);
}
template <class T>
[[nodiscard]] EngineResult<T> perform(EngineHandle& h, EngineResult<Staged<T>> staged) {
  if (!staged) return std::unexpected(staged.error());
  return perform(h, std::move(*staged));
}
[[nodiscard]] EngineResult<void> free_sampler(EngineHandle& h, std::uint32_t sampler);
[[nodiscard]] EngineResult<std::vector<EngineDevice>> list_devices(EngineHandle& h);
[[nodiscard]] EngineResult<std::uint64_t> state_size(EngineHandle& h, std::uint32_t shard,
                                                     std::uint64_t request);
[[nodiscard]] EngineResult<std::vector<std::uint8_t>> save_request(EngineHandle& h,
                                                                   std::uint32_t shard,
                                                                   std::uint64_t request);
[[nodiscard]] EngineResult<void> restore_request(EngineHandle& h, std::uint32_t shard,
                                                 std::uint64_t request,
                                                 std::span<const std::uint8_t> saved);
[[nodiscard]] EngineResult<std::optional<std::string>> chat_template(
    EngineHandle& h, std::uint32_t shard, std::span<const ChatMessage> messages);
[[nodiscard]] EngineResult<std::pair<double, double>> probe_gpu(EngineHandle& h, std::int32_t gpu,
                                                                std::chrono::nanoseconds budget);
[[nodiscard]] EngineResult<void> fork_request(EngineHandle& h, std::uint32_t shard,
                                              std::uint64_t source, std::uint64_t target,
                                              std::int32_t position);
[[nodiscard]] EngineResult<std::vector<float>> embed(EngineHandle& h, std::uint32_t shard,
                                                     const std::string& text);

}  // namespace tavrin::engine_host
