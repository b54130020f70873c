// Engine operations on the inference library: inspection, shards, runs, caches, samplers,
// tokens, chat templates, embeddings and the device list.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include "engine.hpp"
#include "tavrin/platform/memory.hpp"

namespace tavrin::engine {
namespace {

thread_local std::string t_last_error;
thread_local int t_last_level = 0;

bool verbose() {
  static std::once_flag once;
  static bool on = false;
  std::call_once(once, [] {
    const char* v = std::getenv("TAVRIN_VERBOSE");
    on = v && *v && std::strcmp(v, "0") != 0;
  });
  return on;
}

void trim_trailing(std::string& s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
    s.pop_back();
}

struct GgufClose {
  void operator()(gguf_context* g) const { gguf_free(g); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufClose>;

GgufPtr open_gguf(const std::string& path) {
  gguf_init_params p{};
  p.no_alloc = true;
  p.ctx = nullptr;
  return GgufPtr(gguf_init_from_file(path.c_str(), p));
}

// The largest block count the library accepts; a header beyond it would stop the library.
constexpr std::uint32_t kMaxLayers = 512;

std::int32_t slot_of(tv_shard* s, std::uint64_t request, bool take, bool& taken) {
  taken = false;
  if (auto it = s->requests.find(request); it != s->requests.end()) return it->second;
  if (!take || s->free_slots.empty()) return -1;
  const std::int32_t slot = s->free_slots.back();
  s->free_slots.pop_back();
  s->requests.emplace(request, slot);
  taken = true;
  return slot;
}

llama_memory_t mem(tv_shard* s) { return llama_get_memory(s->context); }

// A conversation's cells as the library saves them; empty for a conversation without any.
Status save_slot(tv_shard* s, std::int32_t slot, std::vector<std::uint8_t>& out) {
  out.clear();
  if (llama_memory_seq_pos_max(mem(s), slot) < 0) return Status::Ok;
  out.resize(llama_state_seq_get_size(s->context, slot));
  const size_t n = llama_state_seq_get_data(s->context, out.data(), out.size(), slot);
  if (n == 0) return set_error(Status::Backend, "the KV cache cannot be read");
  out.resize(n);
  return Status::Ok;
}

// Puts saved cells into an empty slot.
Status load_slot(tv_shard* s, std::int32_t slot, const std::vector<std::uint8_t>& saved) {
  if (saved.empty()) return Status::Ok;
  if (llama_state_seq_set_data(s->context, saved.data(), saved.size(), slot) == 0) {
    llama_memory_seq_rm(mem(s), slot, -1, -1);
    return set_error(Status::Backend, "the KV cache cannot be moved to another slot");
  }
  return Status::Ok;
}

void rebuild_free_slots(tv_shard* s) {
  std::vector<bool> used(static_cast<std::size_t>(s->slots), false);
  for (const auto& [request, slot] : s->requests) used[static_cast<std::size_t>(slot)] = true;
  s->free_slots.clear();
  for (std::int32_t i = s->slots - 1; i >= 0; --i)
    if (!used[static_cast<std::size_t>(i)]) s->free_slots.push_back(i);
}

// Puts the conversations of one run into consecutive slots, taking slots for those new to the
// shard. With caches of their own, the library steps together only conversations of consecutive
// slots (in the batch in that order) and runs every other one as a step of its own; the head's
// groups of answers, which take turns, would otherwise hold every other slot each. A group that
// stays together is moved once: the window of slots chosen is the one that moves the fewest
// conversations (theirs or others' in the way), whose cells are copied whole.
Status gather_slots(tv_shard* s, const std::vector<std::uint64_t>& run) {
  const auto k = static_cast<std::int32_t>(run.size());
  std::vector<std::uint64_t> owner(static_cast<std::size_t>(s->slots), 0);
  std::vector<bool> held(static_cast<std::size_t>(s->slots), false);
  for (const auto& [request, slot] : s->requests) {
    owner[static_cast<std::size_t>(slot)] = request;
    held[static_cast<std::size_t>(slot)] = true;
  }
  std::unordered_map<std::uint64_t, bool> in_run;
  std::size_t fresh = 0;
  for (auto r : run) {
    in_run[r] = true;
    if (!s->requests.count(r)) ++fresh;
  }
  if (fresh > s->free_slots.size())
    return set_error(Status::Capacity, "all request slots of the shard are in use");
  // The window [best, best + k) with the fewest moves: the run's conversations outside it and the
  // others' inside it.
  std::int32_t best = -1, best_moves = 0;
  for (std::int32_t t = 0; t + k <= s->slots; ++t) {
    std::int32_t moves = 0;
    for (auto r : run)
      if (auto it = s->requests.find(r);
          it != s->requests.end() && (it->second < t || it->second >= t + k))
        ++moves;
    for (std::int32_t i = t; i < t + k; ++i)
      if (held[static_cast<std::size_t>(i)] && !in_run.count(owner[static_cast<std::size_t>(i)]))
        ++moves;
    if (best < 0 || moves < best_moves) best = t, best_moves = moves;
    if (moves == 0) break;
  }
  if (best < 0) return set_error(Status::Capacity, "the run holds more conversations than slots");
  const auto inside = [&](std::int32_t slot) { return slot >= best && slot < best + k; };
  // Where everyone goes: the run's conversations outside the window take the window's slots that
  // are not the run's already, then the new ones take what is left; those they push out take the
  // free slots outside it and the ones the run left.
  std::vector<std::int32_t> open_inside, open_outside;
  for (std::int32_t i = best; i < best + k; ++i)
    if (!held[static_cast<std::size_t>(i)] || !in_run.count(owner[static_cast<std::size_t>(i)]))
      open_inside.push_back(i);
  for (std::int32_t i = 0; i < s->slots; ++i)
    if (!inside(i) && !held[static_cast<std::size_t>(i)]) open_outside.push_back(i);
  std::vector<std::pair<std::uint64_t, std::int32_t>> moves;  // request, its new slot
  std::size_t next_in = 0;
  for (auto r : run) {
    auto it = s->requests.find(r);
    if (it == s->requests.end() || inside(it->second)) continue;
    open_outside.push_back(it->second);
    moves.emplace_back(r, open_inside[next_in++]);
  }
  std::vector<std::pair<std::uint64_t, std::int32_t>> newcomers;
  for (auto r : run)
    if (!s->requests.count(r)) newcomers.emplace_back(r, open_inside[next_in++]);
  std::size_t next_out = 0;
  for (std::int32_t i = best; i < best + k; ++i)
    if (held[static_cast<std::size_t>(i)] && !in_run.count(owner[static_cast<std::size_t>(i)]))
      moves.emplace_back(owner[static_cast<std::size_t>(i)], open_outside[next_out++]);
  // Every moving conversation is saved before any slot is written, so that they may trade places.
  std::vector<std::vector<std::uint8_t>> saved(moves.size());
  for (std::size_t m = 0; m < moves.size(); ++m)
    if (auto st = save_slot(s, s->requests.at(moves[m].first), saved[m]); st != Status::Ok)
      return st;
  for (const auto& [request, slot] : moves)
    llama_memory_seq_rm(mem(s), s->requests.at(request), -1, -1);
  Status failed = Status::Ok;
  for (std::size_t m = 0; m < moves.size(); ++m) {
    const auto [request, slot] = moves[m];
    s->requests[request] = slot;
    if (failed != Status::Ok) continue;
    if (auto st = load_slot(s, slot, saved[m]); st != Status::Ok) failed = st;
  }
  if (failed != Status::Ok) {
    // The cells that could not be put back are gone: those conversations end here, so that their
    // next steps are refused rather than run without their past.
    for (std::size_t m = 0; m < moves.size(); ++m)
      if (llama_memory_seq_pos_max(mem(s), moves[m].second) < 0 && !saved[m].empty())
        s->requests.erase(moves[m].first);
    rebuild_free_slots(s);
    return failed;
  }
  for (const auto& [request, slot] : newcomers) {
    llama_memory_seq_rm(mem(s), slot, -1, -1);
    s->requests.emplace(request, slot);
  }
  rebuild_free_slots(s);
  return Status::Ok;
}

// An empty batch over the shard's own per-token arrays. Its inputs are the caller's token ids or
// hidden states, pointed at rather than copied, one per token that batch_add appends.
llama_batch shard_batch(tv_shard* s, const llama_token* tokens, const float* hidden) {
  llama_batch b{};
  b.token = const_cast<llama_token*>(tokens);
  b.embd = const_cast<float*>(hidden);
  b.pos = s->pos.data();
  b.n_seq_id = s->n_seq.data();
  b.seq_id = s->seq_ptr.data();
  b.logits = s->out_flag.data();
  return b;
}

// Appends the batch's next token: its position, its one sequence, and whether its output row is
// wanted. The shard's arrays hold max_tokens entries; callers count before they add.
void batch_add(llama_batch& b, llama_pos pos, llama_seq_id seq, bool output) {
  const std::int32_t i = b.n_tokens++;
  b.pos[i] = pos;
  b.n_seq_id[i] = 1;
  b.seq_id[i][0] = seq;
  b.logits[i] = output ? 1 : 0;
}

std::vector<ggml_backend_dev_t> gpu_devices() {
  std::vector<ggml_backend_dev_t> out;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    auto* d = ggml_backend_dev_get(i);
    auto t = ggml_backend_dev_type(d);
    if (t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU) out.push_back(d);
  }
  return out;
}

std::int32_t backend_of_device(ggml_backend_dev_t d) {
  auto* reg = ggml_backend_dev_backend_reg(d);
  return reg ? backend_number(ggml_backend_reg_name(reg)) : 0;
}

}  // namespace

// ---- identity, errors and the library's log ----

std::uint32_t tv_engine_abi() { return protocol::abi::kCurrent; }
const char* tv_engine_version() { return kEngineVersion; }
const std::string& tv_last_error() { return t_last_error; }

Status set_error(Status status, std::string message) {
  t_last_error = std::move(message);
  return status;
}

void clear_error() { t_last_error.clear(); }

void engine_log_callback(int level, const char* text, void*) {
  if (!text) return;
  int effective = level;
  if (level == GGML_LOG_LEVEL_CONT) {
    effective = t_last_level;
  } else {
    t_last_level = level;
  }
  if (level == GGML_LOG_LEVEL_ERROR) {
    t_last_error = text;
    trim_trailing(t_last_error);
  } else if (level == GGML_LOG_LEVEL_CONT && effective == GGML_LOG_LEVEL_ERROR) {
    t_last_error += text;
    trim_trailing(t_last_error);
  }
  if (verbose() || effective > GGML_LOG_LEVEL_INFO) {
    std::fputs(text, stderr);
  }
}

void engine_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set([](ggml_log_level l, const char* t,
                     void* u) { engine_log_callback(static_cast<int>(l), t, u); },
                  nullptr);
    llama_backend_init();
  });
}

std::int32_t backend_number(std::string_view n) {
  if (n == "CPU") return 1;
  if (n == "CUDA") return 2;
  if (n == "HIP" || n == "ROCm") return 3;
  if (n == "Vulkan") return 4;
  if (n == "Metal" || n == "MTL") return 5;
  if (n == "OpenCL") return 6;
  if (n == "Hexagon" || n == "HTP") return 7;
  if (n == "SYCL") return 8;
  if (n == "CANN") return 9;
  if (n == "WebGPU") return 10;
  return 0;
}

// ---- inspection ----

bool gguf_get_u32_key(const gguf_context* ctx, const char* key, std::uint32_t& out) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return false;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT16: out = gguf_get_val_u16(ctx, id); return true;
    case GGUF_TYPE_UINT32: out = gguf_get_val_u32(ctx, id); return true;
    case GGUF_TYPE_INT32: out = static_cast<std::uint32_t>(gguf_get_val_i32(ctx, id)); return true;
    case GGUF_TYPE_UINT64: out = static_cast<std::uint32_t>(gguf_get_val_u64(ctx, id)); return true;
    case GGUF_TYPE_INT64: out = static_cast<std::uint32_t>(gguf_get_val_i64(ctx, id)); return true;
    default: return false;
  }
}

std::vector<std::string> list_model_files(const std::string& path, const gguf_context* g) {
  std::uint32_t count = 1;
  if (!gguf_get_u32_key(g, "split.count", count) || count <= 1) return {path};
  std::vector<char> prefix(4096);
  if (llama_split_prefix(prefix.data(), prefix.size(), path.c_str(), 0, static_cast<int>(count)) <=
      0)
    return {path};
  std::vector<std::string> out;
  std::vector<char> buf(4096 + 32);
  for (std::uint32_t i = 0; i < count; ++i) {
    llama_split_path(buf.data(), buf.size(), prefix.data(), static_cast<int>(i),
                     static_cast<int>(count));
    out.emplace_back(buf.data());
  }
  return out;
}

static Status inspect_gguf(const std::string& path, tv_model_info* out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return set_error(Status::Io, "model file not found: " + path);
  auto g = open_gguf(path);
  if (!g) return set_error(Status::InvalidArgument, "not a GGUF model: " + path);
  *out = tv_model_info{};
  const int64_t arch_id = gguf_find_key(g.get(), "general.architecture");
  if (arch_id < 0 || gguf_get_kv_type(g.get(), arch_id) != GGUF_TYPE_STRING)
    return set_error(Status::InvalidArgument, "the model has no general.architecture");
  const std::string arch = gguf_get_val_str(g.get(), arch_id);
  std::strncpy(out->architecture, arch.c_str(), sizeof out->architecture - 1);
  std::uint32_t blocks = 0, embd = 0;
  if (!gguf_get_u32_key(g.get(), (arch + ".block_count").c_str(), blocks) ||
      !gguf_get_u32_key(g.get(), (arch + ".embedding_length").c_str(), embd))
    return set_error(Status::InvalidArgument, "the model has no block_count or embedding_length");
  // Values the library would stop the whole process on are refused here.
  if (blocks == 0 || blocks > kMaxLayers)
    return set_error(Status::InvalidArgument, "the model's block count " + std::to_string(blocks) +
                                                  " is outside 1 to " + std::to_string(kMaxLayers));
  if (embd == 0) return set_error(Status::InvalidArgument, "the model's embedding length is 0");
  out->n_layer = blocks;
  std::uint32_t nextn = 0;
  if (gguf_get_u32_key(g.get(), (arch + ".nextn_predict_layers").c_str(), nextn) && nextn < blocks)
    out->n_layer = blocks - nextn;
  out->embedding_length = embd;
  gguf_get_u32_key(g.get(), (arch + ".context_length").c_str(), out->context_length);
  if (!gguf_get_u32_key(g.get(), (arch + ".vocab_size").c_str(), out->vocab_size)) {
    const int64_t tok = gguf_find_key(g.get(), "tokenizer.ggml.tokens");
    if (tok >= 0 && gguf_get_kv_type(g.get(), tok) == GGUF_TYPE_ARRAY)
      out->vocab_size = static_cast<std::uint32_t>(gguf_get_arr_n(g.get(), tok));
  }
  for (const auto& f : list_model_files(path, g.get())) {
    auto n = std::filesystem::file_size(f, ec);
    if (!ec) out->total_bytes += n;  // a missing split file counts as 0 bytes
  }
  static const char* capable[] = {"llama",   "qwen3",      "qwen3moe",
                                  "granite", "granitemoe", "deepseek2"};
  for (const char* a : capable)
    if (arch == a) out->window_capable = 1;
  return Status::Ok;
}

Status tv_model_inspect(const char* model_path, tv_model_info* out) {
  if (!model_path || !*model_path || !out)
    return set_error(Status::InvalidArgument, "model_path and out are required");
  clear_error();
  engine_init_once();
  return inspect_gguf(model_path, out);
}

// ---- shards ----

namespace {
void release_pool(tv_shard* s);
}

void tv_shard_free(tv_shard* s) {
  if (!s) return;
  release_pool(s);
  if (s->context) llama_free(s->context);
  if (s->model) llama_model_free(s->model);
  delete s;
}

static void make_prefetchers(tv_shard* s, const std::string& path) {
  auto g = open_gguf(path);
  if (!g) return;
  const auto files = list_model_files(path, g.get());
  std::vector<GgufPtr> heads;
  bool has_output = false;
  for (const auto& f : files) {
    heads.push_back(f == path ? std::move(g) : open_gguf(f));
    if (heads.back() && gguf_find_tensor(heads.back().get(), "output.weight") >= 0)
      has_output = true;
  }
  const bool with_head = s->info.n_layer < s->layer_end;
  const bool tied = !has_output && with_head;
  for (size_t i = 0; i < files.size(); ++i) {
    auto* h = heads[i].get();
    if (!h) continue;
    Ranges ranges;
    const std::uint64_t base = gguf_get_data_offset(h);
    for (int64_t t = 0; t < gguf_get_n_tensors(h); ++t) {
      const std::string name = gguf_get_tensor_name(h, t);
      bool take;
      if (name.rfind("blk.", 0) == 0) {
        const unsigned long n = std::strtoul(name.c_str() + 4, nullptr, 10);
        take = s->layer_start <= n && n < s->layer_end;
      } else if (name.rfind("token_embd.", 0) == 0) {
        take = s->layer_start == 0 || tied;
      } else {
        take = with_head;
      }
      if (take) {
        const std::uint64_t b = base + gguf_get_tensor_offset(h, t);
        ranges.emplace_back(b, b + gguf_get_tensor_size(h, t));
      }
    }
    if (auto p = make_file_prefetcher(files[i], std::move(ranges)))
      s->prefetchers.push_back(std::move(p));
  }
}

Status tv_shard_load(const tv_shard_params* p, tv_shard** out) {
  if (!out) return set_error(Status::InvalidArgument, "out is required");
  if (!p || p->model_path.empty())
    return set_error(Status::InvalidArgument, "a model path is required");
  if (p->layer_start >= p->layer_end)
    return set_error(Status::InvalidArgument, "the layer window is empty");
  if (p->max_tokens == 0) return set_error(Status::InvalidArgument, "max_tokens must be positive");
  if (p->kv_cache_type > 2) return set_error(Status::InvalidArgument, "unknown KV cache type");
  if (p->backend > 10) return set_error(Status::InvalidArgument, "unknown backend");
  if (p->conversations > kMaxConversations)
    return set_error(Status::InvalidArgument, "a shard holds at most " +
                                                  std::to_string(kMaxConversations) +
                                                  " conversations with caches of their own");
  if (p->conversations > p->max_tokens)
    return set_error(Status::InvalidArgument,
                     "max_tokens leaves no room for each of the conversations");
  clear_error();
  engine_init_once();
  start_reading_free_processors();
  std::unique_ptr<tv_shard, decltype(&tv_shard_free)> s(new tv_shard, &tv_shard_free);
  if (auto st = inspect_gguf(p->model_path, &s->info); st != Status::Ok) return st;
  const std::uint32_t n_layer = s->info.n_layer;
  if (p->layer_end > n_layer + 1)
    return set_error(
        Status::InvalidArgument,
        "the layer window ends after the output head (layer " + std::to_string(n_layer) + ")");
  const bool whole = p->layer_start == 0 && p->layer_end == n_layer + 1;
  if (!whole && !s->info.window_capable)
    return set_error(Status::Unsupported, std::string("the ") + s->info.architecture +
                                              " architecture cannot be split into windows yet");
  s->layer_start = p->layer_start;
  s->layer_end = p->layer_end;
  s->max_tokens = p->max_tokens;

  // Devices.
  const auto gpus = gpu_devices();
  std::vector<ggml_backend_dev_t> chosen;
  if (p->gpu != 0 && p->backend != 1) {
    if (p->gpu < 0 || static_cast<size_t>(p->gpu) > gpus.size())
      return set_error(Status::Unsupported,
                       "there is no GPU " + std::to_string(p->gpu - 1) + " in this build");
    chosen.push_back(gpus[static_cast<size_t>(p->gpu - 1)]);
  } else if (p->gpu == 0 && p->backend != 1) {
    for (auto* d : gpus)
      if (p->backend == 0 || backend_of_device(d) == static_cast<std::int32_t>(p->backend))
        chosen.push_back(d);
    if (chosen.empty() && p->backend >= 2)
      return set_error(Status::Unsupported,
                       "the requested backend is not available on this device or in this build");
  }
  if (!chosen.empty()) {
    s->backend = backend_of_device(chosen.front());
    s->cpu_only = false;
  }

  auto mp = llama_model_default_params();
  std::vector<ggml_backend_dev_t> devs = chosen;
  devs.push_back(nullptr);
  mp.devices = devs.data();
  mp.layer_window_start = static_cast<std::int32_t>(p->layer_start);
  mp.layer_window_end = static_cast<std::int32_t>(p->layer_end);
  if (!s->cpu_only) {
    mp.n_gpu_layers = -1;
    const std::uint32_t e = std::min(p->layer_end, n_layer);
    const std::uint32_t c = e - std::min(p->layer_start, e);
    if (p->gpu_layers > 0 && p->gpu_layers < c)
      mp.n_gpu_layers = static_cast<std::int32_t>(p->gpu_layers + (p->layer_end > n_layer ? 1 : 0));
  } else {
    mp.n_gpu_layers = 0;
    const std::uint64_t est = s->info.total_bytes * (p->layer_end - p->layer_start) / (n_layer + 1);
    const std::uint64_t avail = platform::memory_available_to_process();
    if (avail != 0) {
      s->fits = avail >= est + est / 8 + 268435456ull;
    } else {
      size_t free = 0, total = 0;
      if (auto* cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
        ggml_backend_dev_memory(cpu, &free, &total);
      s->fits = free != 0 && est < (free / 10) * 7;
    }
    mp.use_extra_bufts = s->fits;
  }
  s->model = llama_model_load_from_file(p->model_path.c_str(), mp);
  if (!s->model)
    return set_error(Status::Backend,
                     tv_last_error().empty() ? "failed to load the model" : tv_last_error());
  s->vocab = llama_model_get_vocab(s->model);

  auto cp = llama_context_default_params();
  cp.n_ctx = p->max_tokens;
  cp.n_batch = p->max_tokens;
  cp.n_ubatch = std::min<std::uint32_t>(p->max_tokens, 512);
  // Caches of their own: each conversation's steps attend over its own cells alone, where one
  // shared cache makes every step attend (masked) over the cells of all. The library gives each
  // the same share of max_tokens (rounded up to 256).
  // A window of the output head alone keeps no cache: one step takes every conversation's rows.
  s->shared_cache = p->conversations == 0 || p->layer_start >= n_layer;
  s->slots = s->shared_cache ? kSlots : static_cast<std::int32_t>(p->conversations);
  cp.n_seq_max = static_cast<std::uint32_t>(s->slots);
  cp.n_threads = cp.n_threads_batch = physical_core_count();
  s->threads = s->threads_in_use = cp.n_threads;
  cp.no_perf = true;
  cp.kv_unified = s->shared_cache;
  if (p->kv_cache_type == 1 || p->kv_cache_type == 2) {
    cp.type_k = cp.type_v = p->kv_cache_type == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_Q4_0;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  }
  cp.layer_window_start = static_cast<std::int32_t>(p->layer_start);
  cp.layer_window_end = static_cast<std::int32_t>(p->layer_end);
  s->context = llama_init_from_model(s->model, cp);
  if (!s->context)
    return set_error(Status::OutOfMemory,
                     tv_last_error().empty() ? "failed to create the context" : tv_last_error());

  for (std::int32_t i = s->slots - 1; i >= 0; --i) s->free_slots.push_back(i);
  s->pos.assign(p->max_tokens, 0);
  s->n_seq.assign(p->max_tokens, 1);
  s->seq.assign(p->max_tokens, 0);
  s->seq_ptr.resize(p->max_tokens);
  for (std::uint32_t i = 0; i < p->max_tokens; ++i) s->seq_ptr[i] = &s->seq[i];
  s->out_flag.assign(p->max_tokens, 0);
  if (s->cpu_only && !s->fits) make_prefetchers(s.get(), p->model_path);
  *out = s.release();
  return Status::Ok;
}

Status tv_shard_get_info(const tv_shard* s, struct tv_shard_info* out) {
  if (!s || !out) return set_error(Status::InvalidArgument, "shard and out are required");
  out->info = s->info;
  out->layer_start = static_cast<std::int32_t>(s->layer_start);
  out->layer_end = static_cast<std::int32_t>(s->layer_end);
  out->backend = static_cast<std::uint32_t>(s->backend);
  out->cache_can_be_cut = !llama_model_is_recurrent(s->model) && !llama_model_is_hybrid(s->model);
  return Status::Ok;
}

Status tv_shard_drop_request(tv_shard* s, std::uint64_t request) {
  if (!s) return set_error(Status::InvalidArgument, "shard is required");
  auto it = s->requests.find(request);
  if (it == s->requests.end()) return Status::Ok;
  llama_memory_seq_rm(mem(s), it->second, -1, -1);
  s->free_slots.push_back(it->second);
  s->requests.erase(it);
  return Status::Ok;
}

Status tv_shard_truncate_request(tv_shard* s, std::uint64_t request, std::int32_t position) {
  if (!s) return set_error(Status::InvalidArgument, "shard is required");
  auto it = s->requests.find(request);
  if (it == s->requests.end()) return set_error(Status::InvalidArgument, "unknown request");
  if (!llama_memory_seq_rm(mem(s), it->second, position, -1))
    return set_error(Status::Backend, "the KV cache cannot be truncated at this position");
  return Status::Ok;
}

Status tv_shard_state_size(tv_shard* s, std::uint64_t request, std::uint64_t* out) {
  if (!s || !out) return set_error(Status::InvalidArgument, "shard and out_size are required");
  auto it = s->requests.find(request);
  if (it == s->requests.end()) return set_error(Status::InvalidArgument, "unknown request");
  *out = llama_state_seq_get_size(s->context, it->second);
  return Status::Ok;
}

Status tv_shard_save_request(tv_shard* s, std::uint64_t request, std::uint8_t* buffer,
                             std::uint64_t capacity, std::uint64_t* out) {
  if (!s || !buffer) return set_error(Status::InvalidArgument, "shard and out are required");
  auto it = s->requests.find(request);
  if (it == s->requests.end()) return set_error(Status::InvalidArgument, "unknown request");
  const std::uint64_t need = llama_state_seq_get_size(s->context, it->second);
  if (capacity < need)
    return set_error(Status::Capacity, "the buffer is smaller than the KV cache");
  const size_t n = llama_state_seq_get_data(s->context, buffer, capacity, it->second);
  if (n == 0) return set_error(Status::Backend, "the KV cache cannot be read");
  if (out) *out = n;
  return Status::Ok;
}

Status tv_shard_restore_request(tv_shard* s, std::uint64_t request, const std::uint8_t* data,
                                std::uint64_t length) {
  if (!s || !data) return set_error(Status::InvalidArgument, "shard and data are required");
  if (length == 0) return set_error(Status::InvalidArgument, "the KV cache is empty");
  bool taken = false;
  std::int32_t slot = slot_of(s, request, true, taken);
  if (slot < 0) return set_error(Status::Capacity, "all request slots of the shard are in use");
  if (!taken) llama_memory_seq_rm(mem(s), slot, -1, -1);
  if (llama_state_seq_set_data(s->context, data, length, slot) == 0) {
    llama_memory_seq_rm(mem(s), slot, -1, -1);
    return set_error(Status::Backend,
                     "the KV cache cannot be written: it came from a different layer window");
  }
  return Status::Ok;
}

Status tv_shard_fork_request(tv_shard* s, std::uint64_t source, std::uint64_t target,
                             std::int32_t position) {
  if (!s) return set_error(Status::InvalidArgument, "shard is required");
  auto src = s->requests.find(source);
  if (src == s->requests.end())
    return set_error(Status::InvalidArgument, "unknown request to fork from");
  if (s->requests.count(target))
    return set_error(Status::InvalidArgument, "the new request is known already");
  if (llama_model_is_recurrent(s->model) || llama_model_is_hybrid(s->model))
    return set_error(Status::InvalidArgument,
                     "a recurrent or hybrid model's cache cannot be copied up to a position");
  if (s->free_slots.empty())
    return set_error(Status::Capacity, "all request slots of the shard are in use");
  const std::int32_t from = src->second;
  std::vector<std::uint8_t> saved;
  if (!s->shared_cache && position > 0) {
    // A cache of its own is copied whole (the library copies no part of one into another), then
    // cut at the position.
    if (auto st = save_slot(s, from, saved); st != Status::Ok) return st;
  }
  bool taken = false;
  const std::int32_t slot = slot_of(s, target, true, taken);
  llama_memory_seq_rm(mem(s), slot, -1, -1);
  if (position <= 0) return Status::Ok;
  if (s->shared_cache) {
    llama_memory_seq_cp(mem(s), from, slot, 0, position);
    return Status::Ok;
  }
  if (auto st = load_slot(s, slot, saved); st != Status::Ok) {
    s->requests.erase(target);
    s->free_slots.push_back(slot);
    return st;
  }
  llama_memory_seq_rm(mem(s), slot, position, -1);
  return Status::Ok;
}

Status tv_shard_prefetch(tv_shard* s) {
  if (!s) return set_error(Status::InvalidArgument, "shard is required");
  for (auto& p : s->prefetchers) p->prefetch();
  return Status::Ok;
}

Status tv_shard_set_threads(tv_shard* s, std::int32_t threads) {
  if (!s) return set_error(Status::InvalidArgument, "shard is required");
  if (threads == 0) threads = physical_core_count();
  s->threads = threads;
  return Status::Ok;
}

Status tv_shard_tokenize(tv_shard* s, const char* text, std::uint64_t length, bool add_special,
                         std::int32_t* tokens, std::uint64_t capacity, std::uint64_t* out_count) {
  if (!s || !out_count || (!text && length != 0) || length > 0x7FFFFFFFull)
    return set_error(Status::InvalidArgument, "shard, text and count are required");
  const auto max =
      tokens ? static_cast<std::int32_t>(std::min<std::uint64_t>(capacity, 0x7FFFFFFF)) : 0;
  const std::int32_t n =
      llama_tokenize(s->vocab, text ? text : "", static_cast<std::int32_t>(length), tokens, max,
                     add_special, true);
  if (n == INT32_MIN) return set_error(Status::Capacity, "the text is too long");
  *out_count = static_cast<std::uint64_t>(n < 0 ? -static_cast<std::int64_t>(n) : n);
  if (n < 0) return set_error(Status::Capacity, "the token buffer is too small");
  return Status::Ok;
}

Status tv_shard_token_piece(tv_shard* s, std::int32_t token, char* buffer, std::uint64_t capacity,
                            std::uint64_t* out_length) {
  if (!s || !out_length || token < 0 || token >= llama_vocab_n_tokens(s->vocab))
    return set_error(Status::InvalidArgument, "shard, a valid token and len are required");
  const auto len =
      buffer ? static_cast<std::int32_t>(std::min<std::uint64_t>(capacity, 0x7FFFFFFF)) : 0;
  const std::int32_t n = llama_token_to_piece(s->vocab, token, buffer, len, 0, false);
  *out_length = static_cast<std::uint64_t>(n < 0 ? -static_cast<std::int64_t>(n) : n);
  if (n < 0) return set_error(Status::Capacity, "the text buffer is too small");
  return Status::Ok;
}

bool tv_shard_token_is_eog(const tv_shard* s, std::int32_t token) {
  return s && llama_vocab_is_eog(s->vocab, token);
}

// ---- runs ----

namespace {

struct RunShape {
  std::uint64_t rows = 0;
  std::uint64_t width = 0;
};

std::uint64_t width_of(const tv_shard* s) {
  return s->head() ? s->info.vocab_size : s->info.embedding_length;
}
std::uint64_t rows_of(const tv_shard* s, const tv_batch& b) {
  return !s->head() || b.all_outputs ? b.token_count : 1;
}

Status check_kind(const tv_shard* s, const tv_batch& b) {
  if (s->first()) {
    if (!b.tokens || b.hidden)
      return set_error(Status::InvalidArgument, "the first shard takes token ids");
  } else if (!b.hidden || b.tokens) {
    return set_error(Status::InvalidArgument, "this shard takes hidden states");
  }
  return Status::Ok;
}

// The compute threads of this engine. Within a step they wait for each other by spinning. Between
// steps they poll for the next one a while (level 10, about 40 ms here) and then sleep: each engine
// of a ring waits while the others work, and a thread that slept through that wait is woken late
// (on a virtual machine, by milliseconds), which held every step of a ring up by as much again. The
// library's own default (50, a fifth of a second) kept the threads of an engine that runs a step
// now and then (as the service's measurements do) busy between its steps for up to twice the
// processor time.
//
// The shards of an engine run one at a time, on its request loop, so they share the one pool: with
// a pool of its own each, the threads of the shard that had just run polled beside the one at work
// (the head of a ring holds two windows, and runs them in turn), and on a computer with fewer cores
// to spare than it shows, as a busy virtual machine is, every thread that polls slows the ones at
// work.
//
// That pool holds just the threads a step runs on. One larger pool, run on fewer threads, would not
// do: the library wakes every thread of a pool for each graph, and those the graph leaves out then
// poll for the next one as between steps, beside the ones at work. So when the free processors
// change, the shards move to a pool of the new size. The CPU backend of a context keeps naming the
// pool it last computed on until its next graph, which pauses that pool before it takes the new one
// (detaching the pool from the context does not change that): a pool freed before then is paused
// after its memory was given back, which stopped engines for good. So a pool is freed only once no
// context can name it: every shard that ran on it has computed on another since, or been freed.
struct ComputePool {
  ggml_threadpool* pool = nullptr;  // the one the shards are given now
  std::int32_t size = 0;
  std::vector<std::pair<ggml_threadpool*, std::int32_t>> kept;  // every live pool and its size
  std::vector<tv_shard*> users;  // the shards whose contexts run on the pools
};

ComputePool& compute_pool() {
  static ComputePool p;
  return p;
}

void note_named(tv_shard* s, ggml_threadpool* pool) {
  if (std::find(s->pools_named.begin(), s->pools_named.end(), pool) == s->pools_named.end())
    s->pools_named.push_back(pool);
}

// Frees the pools that are not in use and that no shard's context can name any more.
void free_unnamed_pools(ComputePool& p) {
  std::erase_if(p.kept, [&](const auto& k) {
    if (k.first == p.pool) return false;
    for (const tv_shard* u : p.users)
      if (std::find(u->pools_named.begin(), u->pools_named.end(), k.first) != u->pools_named.end())
        return false;
    ggml_threadpool_free(k.first);
    return true;
  });
}

// Gives the shards a pool of `n` threads: one kept from before when there is one, else a new one.
// If none can be made, the one they have (or the library's own, made for each step) stays.
void replace_pool(ComputePool& p, std::int32_t n) {
  ggml_threadpool* pool = nullptr;
  for (const auto& [k, size] : p.kept)
    if (size == n) pool = k;
  if (!pool) {
    auto params = ggml_threadpool_params_default(n);
    params.poll = 10;
    pool = ggml_threadpool_new(&params);
    if (!pool) return;
    p.kept.emplace_back(pool, n);
  }
  for (tv_shard* u : p.users) {
    llama_attach_threadpool(u->context, pool, pool);
    note_named(u, pool);
  }
  p.pool = pool;
  p.size = n;
  free_unnamed_pools(p);
}

void release_pool(tv_shard* s) {
  auto& p = compute_pool();
  const auto it = std::find(p.users.begin(), p.users.end(), s);
  if (it == p.users.end()) return;
  // The context is freed next, so nothing computes on it again.
  llama_detach_threadpool(s->context);
  p.users.erase(it);
  if (p.users.empty()) p.pool = nullptr;
  free_unnamed_pools(p);
  if (!p.pool) p.size = 0;
}

// Runs the next step on the threads the computer can spare now (see compute_threads), in a pool of
// just that many, so that no thread it does not use polls beside it. The pool is sized for the
// shard that asks for the most threads.
void fit_threads(tv_shard* s) {
  auto& p = compute_pool();
  std::int32_t wanted = s->threads;
  for (const tv_shard* u : p.users) wanted = std::max(wanted, u->threads);
  const std::int32_t spare = compute_threads(wanted);
  if (spare != p.size) replace_pool(p, spare);
  if (p.pool && std::find(p.users.begin(), p.users.end(), s) == p.users.end()) {
    llama_attach_threadpool(s->context, p.pool, p.pool);
    note_named(s, p.pool);
    p.users.push_back(s);
  }
  std::int32_t n = std::min(spare, s->threads);
  if (p.pool) n = std::min(n, p.size);
  if (n == s->threads_in_use) return;
  llama_set_n_threads(s->context, n, n);
  s->threads_in_use = n;
}

// Decodes (or encodes) the batch on the threads fitted for it. A step that succeeded computed its
// graphs on the shard's pool, so its context names no other pool from then on; one that failed may
// have stopped before its first graph and still name the pool it had.
int compute(tv_shard* s, const llama_batch& b, bool encode = false) {
  fit_threads(s);
  const int rc = encode ? llama_encode(s->context, b) : llama_decode(s->context, b);
  auto& p = compute_pool();
  if (rc == 0 && p.pool && std::find(p.users.begin(), p.users.end(), s) != p.users.end()) {
    s->pools_named.assign(1, p.pool);
    free_unnamed_pools(p);
  }
  return rc;
}

Status decode_result(int rc) {
  if (rc == 0) return Status::Ok;
  if (rc == 1) return set_error(Status::Capacity, "the KV cache of the shard is full");
  std::string msg = tv_last_error().empty() ? "llama_decode failed (" + std::to_string(rc) + ")"
                                            : tv_last_error();
  return set_error(rc == -1 ? Status::InvalidArgument : Status::Backend, std::move(msg));
}

// The batch's carried part: on a head-only window without all outputs only the last token runs.
struct Carried {
  std::uint32_t first_token = 0;  // index into the batch's inputs
  std::uint32_t count = 0;
};

Carried carried(const tv_shard* s, const tv_batch& b) {
  const bool head_only = s->layer_start >= s->info.n_layer;
  if (head_only && !b.all_outputs) return {b.token_count - 1, 1};
  return {0, b.token_count};
}

bool out_wanted(const tv_shard* s, const tv_batch& b, std::uint32_t i, std::uint32_t n) {
  const bool head_only = s->layer_start >= s->info.n_layer;
  return !s->head() || head_only || b.all_outputs || i + 1 == n;
}

Status copy_rows(tv_shard* s, std::int32_t first, std::int32_t count, bool all, float* out,
                 std::uint64_t& at) {
  const std::uint64_t w = width_of(s);
  const std::int32_t from = all ? first : first + count - 1;
  for (std::int32_t i = from; i < first + count; ++i) {
    const float* row =
        s->head() ? llama_get_logits_ith(s->context, i) : llama_get_embeddings_ith(s->context, i);
    if (!row)
      return set_error(Status::Backend,
                       "the shard produced no output for token " + std::to_string(i - first));
    std::memcpy(out + at, row, w * sizeof(float));
    at += w;
  }
  return Status::Ok;
}

}  // namespace

Status tv_shard_run(tv_shard* s, const tv_batch* b, float* out, std::uint64_t out_floats) {
  if (!s || !b || !out)
    return set_error(Status::InvalidArgument, "shard, batch and out are required");
  if (b->token_count < 1 || b->token_count > s->max_tokens)
    return set_error(Status::InvalidArgument, "token_count must be between 1 and max_tokens");
  if (auto st = check_kind(s, *b); st != Status::Ok) return st;
  const std::uint64_t need = rows_of(s, *b) * width_of(s);
  if (out_floats < need)
    return set_error(Status::InvalidArgument, "out holds " + std::to_string(out_floats) +
                                                  " floats, " + std::to_string(need) +
                                                  " are needed");
  clear_error();
  bool taken = false;
  const std::int32_t slot = slot_of(s, b->request, true, taken);
  if (slot < 0) return set_error(Status::Capacity, "all request slots of the shard are in use");
  const bool head_only = s->layer_start >= s->info.n_layer;
  if (head_only) llama_memory_seq_rm(mem(s), slot, -1, -1);
  const Carried c = carried(s, *b);
  const std::uint64_t n_embd = s->info.embedding_length;
  llama_batch lb = s->first() ? shard_batch(s, b->tokens + c.first_token, nullptr)
                              : shard_batch(s, nullptr, b->hidden + c.first_token * n_embd);
  for (std::uint32_t i = 0; i < c.count; ++i)
    batch_add(lb, b->position + static_cast<std::int32_t>(c.first_token + i), slot,
              out_wanted(s, *b, i, c.count));
  if (auto st = decode_result(compute(s, lb)); st != Status::Ok) return st;
  std::uint64_t at = 0;
  return copy_rows(s, 0, static_cast<std::int32_t>(c.count), !s->head() || b->all_outputs, out, at);
}

Status tv_shard_run_many(tv_shard* s, const tv_batch* batches, std::size_t count, float* out,
                         std::uint64_t out_floats) {
  if (!s || !batches || !out || count == 0)
    return set_error(Status::InvalidArgument, "shard, batches and out are required");
  if (count == 1) return tv_shard_run(s, batches, out, out_floats);
  std::uint64_t tokens = 0, rows = 0;
  std::unordered_map<std::uint64_t, int> seen;
  for (std::size_t k = 0; k < count; ++k) {
    const auto& b = batches[k];
    if (b.token_count < 1)
      return set_error(Status::InvalidArgument, "every batch needs at least one token");
    if (auto st = check_kind(s, b); st != Status::Ok) return st;
    if (!seen.emplace(b.request, 1).second)
      return set_error(Status::InvalidArgument, "a request appears twice in one run");
    tokens += carried(s, b).count;
    rows += rows_of(s, b);
  }
  if (tokens > s->max_tokens)
    return set_error(Status::InvalidArgument,
                     "the batches hold more than max_tokens tokens together");
  const std::uint64_t need = rows * width_of(s);
  if (out_floats < need)
    return set_error(Status::InvalidArgument, "out holds " + std::to_string(out_floats) +
                                                  " floats, " + std::to_string(need) +
                                                  " are needed");
  clear_error();
  const std::uint64_t n_embd = s->info.embedding_length;
  if (s->first()) {
    if (s->gather_tokens.size() < tokens) s->gather_tokens.resize(tokens);
  } else if (s->gather_hidden.size() < tokens * n_embd) {
    s->gather_hidden.resize(tokens * n_embd);
  }
  const bool head_only = s->layer_start >= s->info.n_layer;
  if (!s->shared_cache && !head_only) {
    // The library runs the steps of consecutive slots together, as many tokens of each as the
    // shortest has, then the rest; others each on their own.
    std::vector<std::uint64_t> run(count);
    for (std::size_t k = 0; k < count; ++k) run[k] = batches[k].request;
    if (auto st = gather_slots(s, run); st != Status::Ok) return st;
  }
  std::vector<std::int32_t> slots(count);
  for (std::size_t k = 0; k < count; ++k) {
    bool taken = false;
    slots[k] = slot_of(s, batches[k].request, true, taken);
    if (slots[k] < 0)
      return set_error(Status::Capacity, "all request slots of the shard are in use");
    if (head_only) llama_memory_seq_rm(mem(s), slots[k], -1, -1);
  }
  // The batch in the order of the slots, where the library looks for consecutive ones.
  std::vector<std::size_t> order(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = k;
  if (!s->shared_cache)
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return slots[a] < slots[b]; });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> where(count);
  llama_batch lb = s->first() ? shard_batch(s, s->gather_tokens.data(), nullptr)
                              : shard_batch(s, nullptr, s->gather_hidden.data());
  for (const std::size_t k : order) {
    const auto& b = batches[k];
    const std::int32_t slot = slots[k];
    const Carried c = carried(s, b);
    const auto at = static_cast<std::uint32_t>(lb.n_tokens);
    where[k] = {at, c.count};
    if (s->first())
      std::memcpy(s->gather_tokens.data() + at, b.tokens + c.first_token,
                  c.count * sizeof(std::int32_t));
    else
      std::memcpy(s->gather_hidden.data() + at * n_embd, b.hidden + c.first_token * n_embd,
                  c.count * n_embd * sizeof(float));
    for (std::uint32_t i = 0; i < c.count; ++i)
      batch_add(lb, b.position + static_cast<std::int32_t>(c.first_token + i), slot,
                out_wanted(s, b, i, c.count));
  }
  if (auto st = decode_result(compute(s, lb)); st != Status::Ok) return st;
  std::uint64_t pos = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const bool all = !s->head() || batches[k].all_outputs;
    if (auto st = copy_rows(s, static_cast<std::int32_t>(where[k].first),
                            static_cast<std::int32_t>(where[k].second), all, out, pos);
        st != Status::Ok)
      return st;
  }
  return Status::Ok;
}

// ---- chat templates and embeddings ----

Status tv_shard_chat_template(tv_shard* s,
                              const std::vector<std::pair<std::string, std::string>>* messages,
                              char* buffer, std::uint64_t length, std::uint64_t* out_length) {
  if (!s || !out_length || (!messages))
    return set_error(Status::InvalidArgument, "shard, messages and len are required");
  const char* tmpl = llama_model_chat_template(s->model, nullptr);
  if (!tmpl) return set_error(Status::Unsupported, "the model has no chat template");
  std::vector<llama_chat_message> chat;
  for (const auto& [role, content] : *messages) chat.push_back({role.c_str(), content.c_str()});
  const auto room = static_cast<std::int32_t>(std::min<std::uint64_t>(length, 0x7FFFFFFF));
  const std::int32_t n =
      llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buffer, room);
  if (n < 0)
    return set_error(Status::Unsupported, "the engine does not know this model's chat template");
  *out_length = static_cast<std::uint64_t>(n);
  if (static_cast<std::uint64_t>(n) > length)
    return set_error(Status::Capacity, "the buffer is too small for the prompt");
  return Status::Ok;
}

Status tv_shard_embed(tv_shard* s, const char* text, std::uint64_t length, float* out,
                      std::uint64_t room, std::uint32_t* out_dim) {
  if (!s || !text || !out || !out_dim || length >= 0x80000000ull)
    return set_error(Status::InvalidArgument, "shard, text, out and out_dim are required");
  if (s->layer_start != 0 || !s->head())
    return set_error(Status::InvalidArgument, "an embedding is the whole model's");
  std::vector<llama_token> toks(std::max<std::uint64_t>(length + 8, 16));
  std::int32_t n = llama_tokenize(s->vocab, text, static_cast<std::int32_t>(length), toks.data(),
                                  static_cast<std::int32_t>(toks.size()), true, false);
  if (n < 0) return set_error(Status::Capacity, "the text is too long");
  if (n == 0) return set_error(Status::InvalidArgument, "there is no text to embed");
  n = std::min<std::int32_t>(n, static_cast<std::int32_t>(llama_n_ctx(s->context)));
  if (s->free_slots.empty())
    return set_error(Status::Capacity, "all request slots of the shard are in use");
  const std::int32_t slot = s->free_slots.back();
  llama_memory_seq_rm(mem(s), slot, -1, -1);
  n = std::min<std::int32_t>(n, static_cast<std::int32_t>(s->max_tokens));
  llama_batch lb = shard_batch(s, toks.data(), nullptr);
  for (std::int32_t i = 0; i < n; ++i) batch_add(lb, i, slot, true);
  llama_set_embeddings(s->context, true);
  const bool encoder = llama_model_has_encoder(s->model) && !llama_model_has_decoder(s->model);
  const int rc = compute(s, lb, encoder);
  const float* e = nullptr;
  if (rc == 0) {
    e = llama_get_embeddings_seq(s->context, slot);
    if (!e) e = llama_get_embeddings_ith(s->context, n - 1);
  }
  const auto dim = static_cast<std::uint64_t>(llama_model_n_embd(s->model));
  Status st = Status::Ok;
  if (!e) {
    st = set_error(Status::Backend, "the model gave no embedding");
  } else if (room < dim) {
    st = set_error(Status::Capacity, "the embedding does not fit the output");
  } else {
    std::memcpy(out, e, dim * sizeof(float));
    *out_dim = static_cast<std::uint32_t>(dim);
  }
  llama_set_embeddings(s->context, false);
  llama_memory_seq_rm(mem(s), slot, -1, -1);
  return st;
}

// ---- samplers ----

struct tv_sampler {
  llama_sampler* chain = nullptr;
  std::vector<llama_token_data> candidates;
};

Status tv_sampler_new(const tv_sampler_params* p, tv_sampler** out) {
  if (!p || !out) return set_error(Status::InvalidArgument, "params and out are required");
  engine_init_once();
  auto* s = new tv_sampler;
  s->chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  if (p->temperature <= 0) {
    llama_sampler_chain_add(s->chain, llama_sampler_init_greedy());
  } else {
    if (p->top_k != 0) llama_sampler_chain_add(s->chain, llama_sampler_init_top_k(p->top_k));
    if (p->top_p < 1) llama_sampler_chain_add(s->chain, llama_sampler_init_top_p(p->top_p, 1));
    if (p->min_p > 0) llama_sampler_chain_add(s->chain, llama_sampler_init_min_p(p->min_p, 1));
    llama_sampler_chain_add(s->chain, llama_sampler_init_temp(p->temperature));
    llama_sampler_chain_add(s->chain, llama_sampler_init_dist(static_cast<std::uint32_t>(p->seed)));
  }
  *out = s;
  return Status::Ok;
}

Status tv_sampler_sample(tv_sampler* s, const float* logits, std::uint32_t n, std::int32_t* out) {
  if (!s || !logits || !out || n == 0)
    return set_error(Status::InvalidArgument, "sampler, logits, vocab_size and token are required");
  s->candidates.resize(n);
  for (std::uint32_t i = 0; i < n; ++i)
    s->candidates[i] = {static_cast<llama_token>(i), logits[i], 0.0f};
  llama_token_data_array arr{s->candidates.data(), n, -1, false};
  llama_sampler_apply(s->chain, &arr);
  if (arr.selected < 0 || static_cast<size_t>(arr.selected) >= arr.size)
    return set_error(Status::Backend, "the sampler selected no token");
  *out = arr.data[arr.selected].id;
  llama_sampler_accept(s->chain, *out);
  return Status::Ok;
}

void tv_sampler_free(tv_sampler* s) {
  if (!s) return;
  if (s->chain) llama_sampler_free(s->chain);
  delete s;
}

// ---- devices ----

std::uint32_t tv_list_devices(tv_device_info* records, std::uint32_t capacity) {
  engine_init_once();
  const auto gpus = gpu_devices();
  for (std::uint32_t i = 0; i < gpus.size() && records && i < capacity; ++i) {
    auto& r = records[i];
    r = tv_device_info{};
    r.backend = backend_of_device(gpus[i]);
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(gpus[i], &free, &total);
    r.memory_total = total;
    r.memory_free = free;
    const char* d = ggml_backend_dev_description(gpus[i]);
    std::strncpy(r.name, d ? d : "", sizeof r.name - 1);
    r.integrated = ggml_backend_dev_type(gpus[i]) == GGML_BACKEND_DEVICE_TYPE_IGPU;
  }
  return static_cast<std::uint32_t>(gpus.size());
}

}  // namespace tavrin::engine
