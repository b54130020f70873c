#pragma once
// The engine's own interface: flat operations that take plain values, return a status, write
// results through out-parameters and leave a per-thread last-error text on failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/engine_protocol/protocol.hpp"
#include "tavrin/platform/file_mapping.hpp"

struct llama_model;
struct llama_context;
struct llama_vocab;
struct llama_sampler;
struct gguf_context;
struct ggml_threadpool;

namespace tavrin::engine {

namespace protocol = engine_protocol;
using Status = protocol::Status;

constexpr const char* kEngineVersion = "0.1.0";
constexpr int kSlots = static_cast<int>(protocol::kSharedCacheSlots);
// The most conversations a shard holds in caches of their own (the library's limit).
constexpr std::uint32_t kMaxConversations = 256;

std::uint32_t tv_engine_abi();
const char* tv_engine_version();
const std::string& tv_last_error();
// Sets the calling thread's last-error text and returns the status, for `return fail(...)`.
[[nodiscard]] Status set_error(Status status, std::string message);
void clear_error();
void engine_log_callback(int level, const char* text, void* user);
void engine_init_once();

struct tv_model_info {
  char architecture[32] = {};
  std::uint32_t n_layer = 0;
  std::uint32_t embedding_length = 0;
  std::uint32_t vocab_size = 0;
  std::uint32_t context_length = 0;
  std::uint64_t total_bytes = 0;
  std::uint8_t window_capable = 0;
};

[[nodiscard]] Status tv_model_inspect(const char* model_path, tv_model_info* out);
std::vector<std::string> list_model_files(const std::string& path, const gguf_context* gguf);
bool gguf_get_u32_key(const gguf_context* ctx, const char* key, std::uint32_t& out);

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// Sorts and merges the ranges, dropping empty ones; returns the total bytes.
std::uint64_t normalize_ranges(Ranges& ranges);

// Asks the system to read byte ranges of a file ahead of use.
class file_prefetcher {
 public:
  file_prefetcher(platform::MappedFile file, Ranges ranges)
      : file_(std::move(file)), ranges_(std::move(ranges)) {}
  void prefetch() const;

 private:
  platform::MappedFile file_;
  Ranges ranges_;
};
// Null when the file cannot be mapped.
std::unique_ptr<file_prefetcher> make_file_prefetcher(const std::string& path, Ranges ranges);
std::int32_t physical_core_count();
// Begins the reading of the free processors that compute_threads takes, so that one is ready by the
// first step (a shard's load calls it).
void start_reading_free_processors();
// The compute threads to run a step on: `wanted` while the computer has that many processors to
// spare, fewer while its other work keeps them busy.
std::int32_t compute_threads(std::int32_t wanted);

struct tv_shard_params {
  std::string model_path;
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;
  std::uint32_t backend = 0;
  std::uint32_t max_tokens = 0;
  std::uint32_t kv_cache_type = 0;
  std::int32_t gpu = 0;
  std::uint32_t gpu_layers = 0;
  // 0: one cache that every conversation shares (kSlots of them); else this many conversations,
  // each with a cache of its own of max_tokens / conversations tokens.
  std::uint32_t conversations = 0;
};

struct tv_shard {
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  const llama_vocab* vocab = nullptr;
  tv_model_info info;
  std::uint32_t layer_start = 0, layer_end = 0, max_tokens = 0;
  std::int32_t backend = 1;
  bool cpu_only = true, fits = true;
  std::int32_t threads = 1;         // asked for by the node
  std::int32_t threads_in_use = 1;  // what the context runs on now
  std::vector<ggml_threadpool*>
      pools_named;  // the compute pools its context's CPU backend may name
  std::unordered_map<std::uint64_t, std::int32_t> requests;
  std::vector<std::int32_t> free_slots;
  std::int32_t slots = kSlots;
  bool shared_cache = true;  // one cache for all conversations, or one each
  std::vector<std::int32_t> pos, n_seq, seq;
  std::vector<std::int32_t*> seq_ptr;
  std::vector<std::int8_t> out_flag;
  std::vector<std::int32_t> gather_tokens;
  std::vector<float> gather_hidden;
  std::vector<std::unique_ptr<file_prefetcher>> prefetchers;

  bool head() const { return info.n_layer < layer_end; }
  bool first() const { return layer_start == 0; }
};

struct tv_shard_info {
  tv_model_info info;
  std::int32_t layer_start = 0, layer_end = 0;
  std::uint32_t backend = 0;
  std::uint8_t cache_can_be_cut = 0;
};

struct tv_batch {
  std::uint64_t request = 0;
  std::int32_t position = 0;
  std::uint32_t token_count = 0;
  const std::int32_t* tokens = nullptr;
  const float* hidden = nullptr;
  std::uint32_t all_outputs = 0;
};

struct tv_sampler_params {
  float temperature = 0;
  std::int32_t top_k = 0;
  float top_p = 1;
  float min_p = 0;
  std::uint64_t seed = 0;
};

struct tv_sampler;

struct tv_device_info {
  std::int32_t backend = 0;
  std::uint64_t memory_total = 0;
  char name[128] = {};
  std::uint8_t integrated = 0;
  std::uint64_t memory_free = 0;
};

[[nodiscard]] Status tv_shard_load(const tv_shard_params* params, tv_shard** out);
void tv_shard_free(tv_shard* shard);
[[nodiscard]] Status tv_shard_get_info(const tv_shard* shard, struct tv_shard_info* out);
[[nodiscard]] Status tv_shard_drop_request(tv_shard* shard, std::uint64_t request);
[[nodiscard]] Status tv_shard_truncate_request(tv_shard* shard, std::uint64_t request,
                                               std::int32_t position);
[[nodiscard]] Status tv_shard_state_size(tv_shard* shard, std::uint64_t request,
                                         std::uint64_t* out);
[[nodiscard]] Status tv_shard_save_request(tv_shard* shard, std::uint64_t request,
                                           std::uint8_t* buffer, std::uint64_t capacity,
                                           std::uint64_t* out);
[[nodiscard]] Status tv_shard_restore_request(tv_shard* shard, std::uint64_t request,
                                              const std::uint8_t* data, std::uint64_t length);
[[nodiscard]] Status tv_shard_fork_request(tv_shard* shard, std::uint64_t source,
                                           std::uint64_t target, std::int32_t position);
[[nodiscard]] Status tv_shard_prefetch(tv_shard* shard);
[[nodiscard]] Status tv_shard_set_threads(tv_shard* shard, std::int32_t threads);
[[nodiscard]] Status tv_shard_tokenize(tv_shard* shard, const char* text, std::uint64_t length,
                                       bool add_special, std::int32_t* tokens,
                                       std::uint64_t capacity, std::uint64_t* out_count);
[[nodiscard]] Status tv_shard_token_piece(tv_shard* shard, std::int32_t token, char* buffer,
                                          std::uint64_t capacity, std::uint64_t* out_length);
bool tv_shard_token_is_eog(const tv_shard* shard, std::int32_t token);
[[nodiscard]] Status tv_shard_run(tv_shard* shard, const tv_batch* batch, float* out,
                                  std::uint64_t out_floats);
[[nodiscard]] Status tv_shard_run_many(tv_shard* shard, const tv_batch* batches, std::size_t count,
                                       float* out, std::uint64_t out_floats);
[[nodiscard]] Status tv_shard_chat_template(
    tv_shard* shard, const std::vector<std::pair<std::string, std::string>>* messages, char* buffer,
    std::uint64_t length, std::uint64_t* out_length);
[[nodiscard]] Status tv_shard_embed(tv_shard* shard, const char* text, std::uint64_t length,
                                    float* out, std::uint64_t room, std::uint32_t* out_dim);

[[nodiscard]] Status tv_sampler_new(const tv_sampler_params* params, tv_sampler** out);
[[nodiscard]] Status tv_sampler_sample(tv_sampler* sampler, const float* logits,
                                       std::uint32_t vocab_size, std::int32_t* out);
void tv_sampler_free(tv_sampler* sampler);

std::uint32_t tv_list_devices(tv_device_info* records, std::uint32_t capacity);
[[nodiscard]] Status tv_gpu_probe(std::uint32_t gpu, std::uint32_t budget_ms,
                                  double* bandwidth_bytes_per_s, double* flops);
// Names the Vulkan devices that the inference library may use, before it first looks: the GPUs
// it takes by default and, when TAVRIN_VULKAN_CPU_DEVICES is 1, the devices of the CPU type too. A
// device list that a person gave the library (GGML_VK_VISIBLE_DEVICES) is left as it is.
void admit_vulkan_devices();
// The backend number of a backend registry's name ("CPU" 1, "Vulkan" 4, ...; 0 when unknown).
std::int32_t backend_number(std::string_view registry_name);

// The process's state: the region, the shards and samplers, and the id counter they share.
class EngineState {
 public:
  EngineState(std::uint8_t* view, std::uint64_t size) : view_(view), size_(size) {}
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  [[nodiscard]] Status handle_request(std::uint16_t kind, const std::vector<std::uint8_t>& payload,
                                      std::vector<std::uint8_t>& reply, std::string& message);

  std::uint64_t half() const { return size_ / 2; }
  std::uint8_t* input() const { return view_; }
  std::uint8_t* output() const { return view_ + size_ / 2; }

 private:
  [[nodiscard]] Status run(const std::vector<std::uint8_t>& payload,
                           std::vector<std::uint8_t>& reply, std::string& message);
  [[nodiscard]] Status run_many(const std::vector<std::uint8_t>& payload,
                                std::vector<std::uint8_t>& reply, std::string& message);

  std::uint8_t* view_;
  std::uint64_t size_;
  std::unordered_map<std::uint32_t, tv_shard*> shards_;
  std::unordered_map<std::uint32_t, tv_sampler*> samplers_;
  std::uint32_t next_id_ = 1;
  std::vector<float> in_scratch_, out_scratch_;
};

// Frames: the request loop over standard input and output. Returns at the end of the input, on
// Shutdown, or when a reply cannot be written.
void request_loop(EngineState& state);

}  // namespace tavrin::engine
