// Layer windows of the inference library: a model split into windows whose hidden states are
// chained gives the whole model's results; each window holds only its own layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <llama-ext.h>
#include <llama.h>

#include "tavrin/fixture/fixture.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace fs = std::filesystem;

#ifdef TAVRIN_WINDOW_GPU
// Mesa's CPU driver keeps a few allocations until the process ends
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }
#endif
using tavrin::fixture::ModelSpec;

namespace {

constexpr int kLayers = 6;  // N of every fixture here

#ifdef TAVRIN_WINDOW_GPU
// The GPU build runs the chain on the Vulkan device; Mesa's CPU device counts only when listed.
[[maybe_unused]] const int g_vk_devices = (setenv("GGML_VK_VISIBLE_DEVICES", "0", 0), 0);
constexpr int kGpuLayers = -1;
constexpr int kSteps = 4;  // the CPU device of Mesa is slow
constexpr bool kGpu = true;
#else
constexpr int kGpuLayers = 0;
constexpr int kSteps = 32;
constexpr bool kGpu = false;
#endif

// The library's error-level log lines, so that a test can check the reason of a failure.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> errors;
  static void callback(ggml_log_level level, const char* text, void* ud) {
    auto* self = static_cast<LogCapture*>(ud);
    if (level == GGML_LOG_LEVEL_ERROR) {
      std::lock_guard lock(self->mu);
      self->errors.emplace_back(text);
    }
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& e : errors) s += e;
    return s;
  }
  void clear() {
    std::lock_guard lock(mu);
    errors.clear();
  }
};
LogCapture g_log;

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
// A context with the compute threads it was given (as the engine keeps them: without a pool of its
// own the library makes one, with new threads, for every step).
struct CtxFree {
  ggml_threadpool* pool = nullptr;
  void operator()(llama_context* c) const {
    llama_free(c);
    if (pool) ggml_threadpool_free(pool);
  }
};
using ModelPtr = std::unique_ptr<llama_model, ModelFree>;
using CtxPtr = std::unique_ptr<llama_context, CtxFree>;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    llama_log_set(LogCapture::callback, &g_log);
    llama_backend_init();
  }
  void TearDown() override { llama_backend_free(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Fixture files, written once per test program into a temporary folder that is removed at exit.
class Fixtures {
 public:
  static Fixtures& get() {
    static Fixtures f;
    return f;
  }
  fs::path model(const std::string& arch, bool tied = false, const std::string& arch_name = "") {
    const std::string key =
        arch + (tied ? "-tied" : "") + (arch_name.empty() ? "" : "-as-" + arch_name);
    std::lock_guard lock(mu_);
    if (auto it = files_.find(key); it != files_.end()) return it->second;
    ModelSpec s;
    s.arch = arch;
    s.arch_name = arch_name;
    s.n_layer = kLayers;
    s.tied_output = tied;
    s.seed = 7;
    const fs::path p = dir_ / (key + ".gguf");
    auto r = tavrin::fixture::write_model(s, p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    files_[key] = p;
    return p;
  }
  fs::path dir() const { return dir_.path; }

 private:
  Fixtures() = default;
  std::mutex mu_;
  tavrin::test_support::TempFolder dir_;
  std::map<std::string, fs::path> files_;
};

ModelPtr load(const fs::path& p, int start, int end, bool mmap = true,
              int n_gpu_layers = kGpuLayers) {
  auto mp = llama_model_default_params();
  mp.n_gpu_layers = n_gpu_layers;
  mp.layer_window_start = start;
  mp.layer_window_end = end;
  mp.load_mode = mmap ? LLAMA_LOAD_MODE_MMAP : LLAMA_LOAD_MODE_NONE;
  mp.use_extra_bufts = false;
  return ModelPtr(llama_model_load_from_file(p.c_str(), mp));
}

CtxPtr context(llama_model* m, int start = 0, int end = 0, uint32_t n_ctx = 256) {
  auto cp = llama_context_default_params();
  cp.n_ctx = n_ctx;
  cp.n_batch = 64;
  cp.n_ubatch = 64;
  cp.n_seq_max = 1;
  cp.n_threads = 2;
  cp.n_threads_batch = 2;
  cp.layer_window_start = start;
  cp.layer_window_end = end;
  llama_context* c = llama_init_from_model(m, cp);
  if (!c) return nullptr;
  auto tpp = ggml_threadpool_params_default(static_cast<int>(cp.n_threads));
  ggml_threadpool* pool = ggml_threadpool_new(&tpp);
  llama_attach_threadpool(c, pool, pool);
  return CtxPtr(c, CtxFree{pool});
}

// One stage of a pipeline: a window's model and context.
struct Stage {
  ModelPtr model;
  CtxPtr ctx;
  int start = 0;
  int end = 0;
};

// Runs a batch through the chained stages: token ids into the first, hidden states between them.
// Returns the logits of the last token (from the last stage), or empty on a failed decode.
std::vector<float> run_chain(std::vector<Stage>& stages, const std::vector<llama_token>& tokens,
                             int pos0) {
  const int n = static_cast<int>(tokens.size());
  const int n_embd = llama_model_n_embd(stages.front().model.get());
  std::vector<float> hidden;
  for (size_t si = 0; si < stages.size(); ++si) {
    auto& st = stages[si];
    const bool first = si == 0;
    const bool last = si + 1 == stages.size();
    llama_batch b = llama_batch_init(n, first ? 0 : n_embd, 1);
    for (int i = 0; i < n; ++i) {
      if (first) b.token[i] = tokens[i];
      b.pos[i] = pos0 + i;
      b.n_seq_id[i] = 1;
      b.seq_id[i][0] = 0;
      b.logits[i] = i == n - 1;
    }
    if (!first) std::memcpy(b.embd, hidden.data(), hidden.size() * sizeof(float));
    b.n_tokens = n;
    const int rc = llama_decode(st.ctx.get(), b);
    llama_batch_free(b);
    if (rc != 0) return {};
    if (last) {
      const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(st.model.get()));
      const float* lg = llama_get_logits_ith(st.ctx.get(), -1);
      if (!lg) return {};
      return std::vector<float>(lg, lg + n_vocab);
    }
    hidden.assign(static_cast<size_t>(n) * n_embd, 0.0f);
    for (int i = 0; i < n; ++i) {
      const float* e = llama_get_embeddings_ith(st.ctx.get(), i);
      if (!e) return {};
      std::memcpy(hidden.data() + static_cast<size_t>(i) * n_embd, e, n_embd * sizeof(float));
    }
  }
  return {};
}

// The greedy continuation of a prompt: the last-token logits of every step.
std::vector<std::vector<float>> greedy(std::vector<Stage>& stages,
                                       const std::vector<llama_token>& prompt, int steps,
                                       std::vector<llama_token>& out_tokens) {
  std::vector<std::vector<float>> all;
  auto logits = run_chain(stages, prompt, 0);
  int pos = static_cast<int>(prompt.size());
  for (int s = 0; s < steps && !logits.empty(); ++s) {
    all.push_back(logits);
    const auto next =
        static_cast<llama_token>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    out_tokens.push_back(next);
    logits = run_chain(stages, {next}, pos++);
  }
  return all;
}

double nmse(const std::vector<float>& ref, const std::vector<float>& x) {
  double num = 0, den = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    num += (double(ref[i]) - x[i]) * (double(ref[i]) - x[i]);
    den += double(ref[i]) * ref[i];
  }
  return den == 0 ? num : num / den;
}

std::vector<llama_token> prompt_of(const llama_model* m) {
  const char* text = "The quick brown fox jumps over the lazy dog because";
  std::vector<llama_token> t(64);
  const int n = llama_tokenize(llama_model_get_vocab(m), text, static_cast<int>(std::strlen(text)),
                               t.data(), static_cast<int>(t.size()), true, false);
  t.resize(std::max(n, 0));
  return t;
}

std::vector<Stage> make_stages(const fs::path& p, const std::vector<std::pair<int, int>>& windows) {
  std::vector<Stage> st;
  for (auto [s, e] : windows) {
    Stage x;
    x.model = load(p, s, e);
    if (!x.model) return {};
    x.ctx = context(x.model.get());
    if (!x.ctx) return {};
    x.start = s;
    x.end = e;
    st.push_back(std::move(x));
  }
  return st;
}

// The GPU build of these tests does not weigh memory on the processor.
[[maybe_unused]] size_t model_bytes(llama_context* c) {
  size_t n = 0;
  for (const auto& [_, mb] : llama_get_memory_breakdown(c)) n += mb.model;
  return n;
}
[[maybe_unused]] size_t context_bytes(llama_context* c) {
  size_t n = 0;
  for (const auto& [_, mb] : llama_get_memory_breakdown(c)) n += mb.context;
  return n;
}

// Bytes of the tensors that a window [start, end) needs, read from the file's own tensor table.
size_t window_tensor_bytes(const fs::path& p, int start, int end, int n_layer) {
  gguf_init_params ip{true, nullptr};
  gguf_context* g = gguf_init_from_file(p.c_str(), ip);
  size_t sum = 0;
  bool has_output = false;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i)
    has_output |= std::strcmp(gguf_get_tensor_name(g, i), "output.weight") == 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const std::string name = gguf_get_tensor_name(g, i);
    const size_t size = gguf_get_tensor_size(g, i);
    int bid = -1;
    if (std::sscanf(name.c_str(), "blk.%d.", &bid) == 1) {
      if (bid >= start && bid < end) sum += size;
    } else if (name == "token_embd.weight") {
      if (start == 0 || (!has_output && end > n_layer)) sum += size;
    } else if (end > n_layer) {
      sum += size;
    }
  }
  gguf_free(g);
  return sum;
}

// ---------------------------------------------------------------------------------------------

class WindowChain : public ::testing::TestWithParam<std::string> {};

// The decisive check, per window-capable architecture: 2 and 3 chained windows (the 3 with a window
// of the output head alone) give the whole model's logits and greedy tokens over 32 steps.
TEST_P(WindowChain, ChainedWindowsMatchTheWholeModel) {
  const auto path = Fixtures::get().model(
      GetParam(), /*tied=*/GetParam() == "granite" || GetParam() == "deepseek2");
  auto whole = make_stages(path, {{0, 0}});
  ASSERT_FALSE(whole.empty()) << g_log.all();
  const auto prompt = prompt_of(whole[0].model.get());
  ASSERT_GT(prompt.size(), 4u);
  std::vector<llama_token> ref_tokens;
  const auto ref = greedy(whole, prompt, kSteps, ref_tokens);
  ASSERT_EQ(ref.size(), static_cast<size_t>(kSteps)) << g_log.all();

  std::vector<std::vector<std::pair<int, int>>> splits = {
      {{0, 2}, {2, kLayers}, {kLayers, kLayers + 1}},
  };
  if (!kGpu)
    splits.push_back({{0, 3}, {3, kLayers + 1}});  // Mesa's CPU device is slow: one split there
  for (const auto& split : splits) {
    SCOPED_TRACE(::testing::Message()
                 << split.size() << " windows, second starts at " << split[1].first);
    auto stages = make_stages(path, split);
    ASSERT_EQ(stages.size(), split.size()) << g_log.all();
    std::vector<llama_token> tokens;
    const auto got = greedy(stages, prompt, kSteps, tokens);
    ASSERT_EQ(got.size(), ref.size()) << g_log.all();
    EXPECT_EQ(tokens, ref_tokens);
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, nmse(ref[i], got[i]));
    EXPECT_LT(worst, 1e-4);
  }
}

#ifdef TAVRIN_WINDOW_GPU
INSTANTIATE_TEST_SUITE_P(Vulkan, WindowChain, ::testing::Values(std::string("llama")),
                         [](const auto& p) { return p.param; });

// GPU layers are counted down from the window's end: the head first when the window holds it.
TEST(WindowGpu, LayersCountedFromTheWindowEnd) {
  const auto path = Fixtures::get().model("llama");
  struct Case {
    int s, e, n_gpu, gpu_from, gpu_to;  // the GPU holds the tensors of window [gpu_from, gpu_to)
  };
  for (const Case& c : {Case{1, 5, 2, 3, 5}, Case{2, kLayers + 1, 2, kLayers - 1, kLayers + 1},
                        Case{2, 4, 5, 2, 4}}) {
    SCOPED_TRACE(::testing::Message()
                 << "[" << c.s << ", " << c.e << ") with " << c.n_gpu << " GPU layers");
    auto m = load(path, c.s, c.e, /*mmap=*/false, c.n_gpu);
    ASSERT_TRUE(m) << g_log.all();
    auto ctx = context(m.get());
    ASSERT_TRUE(ctx) << g_log.all();
    size_t gpu = 0;
    for (const auto& [buft, mb] : llama_get_memory_breakdown(ctx.get())) {
      const std::string name = ggml_backend_buft_name(buft);
      if (name.rfind("Vulkan", 0) == 0 && name.find("Host") == std::string::npos) gpu += mb.model;
    }
    EXPECT_EQ(gpu, window_tensor_bytes(path, c.gpu_from, c.gpu_to, kLayers));
  }
}
}  // namespace
#else
INSTANTIATE_TEST_SUITE_P(Architectures, WindowChain,
                         ::testing::ValuesIn(tavrin::fixture::window_architectures()),
                         [](const auto& p) { return p.param; });

// Each window's weights are exactly its tensors (input layer with layer 0, head with the last
// window), and its key-value cache holds only its layers.
TEST(WindowMemory, WindowHoldsOnlyItsLayers) {
  for (const bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied output" : "separate output");
    const auto path = Fixtures::get().model("llama", tied);
    auto whole_model = load(path, 0, 0, /*mmap=*/false);
    ASSERT_TRUE(whole_model);
    auto whole_ctx = context(whole_model.get());
    ASSERT_TRUE(whole_ctx);
    const size_t whole_kv = context_bytes(whole_ctx.get());
    ASSERT_GT(whole_kv, 0u);
    EXPECT_EQ(model_bytes(whole_ctx.get()), window_tensor_bytes(path, 0, kLayers + 1, kLayers));

    for (auto [s, e] : std::vector<std::pair<int, int>>{
             {0, 2}, {2, 5}, {5, kLayers + 1}, {kLayers, kLayers + 1}}) {
      SCOPED_TRACE(::testing::Message() << "[" << s << ", " << e << ")");
      auto m = load(path, s, e, /*mmap=*/false);
      ASSERT_TRUE(m) << g_log.all();
      EXPECT_EQ(llama_model_window_start(m.get()), s);
      EXPECT_EQ(llama_model_window_end(m.get()), e);
      auto c = context(m.get());
      ASSERT_TRUE(c) << g_log.all();
      EXPECT_EQ(model_bytes(c.get()), window_tensor_bytes(path, s, e, kLayers));
      const int blocks = std::min(e, kLayers) - s;
      EXPECT_EQ(context_bytes(c.get()), whole_kv / kLayers * std::max(blocks, 0));
    }
  }
}

// Windows given to the loader: the defaults and explicit forms of the whole model, and the bounds
// that are refused with the reason in the log.
TEST(WindowLoad, BoundsAndArchitecture) {
  const auto path = Fixtures::get().model("llama");
  for (auto [s, e] : std::vector<std::pair<int, int>>{{0, 0}, {0, kLayers + 1}, {0, -1}}) {
    auto m = load(path, s, e);
    ASSERT_TRUE(m) << s << " " << e;
    EXPECT_EQ(llama_model_window_start(m.get()), 0);
    EXPECT_EQ(llama_model_window_end(m.get()), kLayers + 1);
  }
  for (auto [s, e] : std::vector<std::pair<int, int>>{{5, 5}, {-1, 3}, {0, kLayers + 2}, {4, 2}}) {
    g_log.clear();
    EXPECT_FALSE(load(path, s, e)) << s << " " << e;
    const std::string want = "invalid layer window [" + std::to_string(s) + ", " +
                             std::to_string(e) + ") for a model with " + std::to_string(kLayers) +
                             " layers and the output layer";
    EXPECT_NE(g_log.all().find(want), std::string::npos) << g_log.all();
    // the cause is the last error line, not a generic one after it
    ASSERT_FALSE(g_log.errors.empty());
    EXPECT_NE(g_log.errors.back().find("invalid layer window"), std::string::npos)
        << g_log.errors.back();
  }

  // llama-embed shares the llama tensors but has no windows: refused even with bad bounds,
  // loaded whole with the defaults
  const auto embed = Fixtures::get().model("llama", false, "llama-embed");
  g_log.clear();
  EXPECT_FALSE(load(embed, 0, 3));
  EXPECT_NE(g_log.all().find("the llama-embed architecture does not support layer windows"),
            std::string::npos)
      << g_log.all();
  g_log.clear();
  EXPECT_FALSE(load(embed, 5, 5));
  EXPECT_NE(g_log.all().find("does not support layer windows"), std::string::npos) << g_log.all();
  EXPECT_TRUE(load(embed, 0, 0));
}

// A compact window file holds the whole model's header and only its window's tensors.
TEST(WindowLoad, CompactWindowFile) {
  const auto path = Fixtures::get().model("llama");
  const fs::path compact = Fixtures::get().dir() / "compact-2-4.gguf";
  {
    gguf_init_params ip{true, nullptr};
    gguf_context* src = gguf_init_from_file(path.c_str(), ip);
    ASSERT_TRUE(src);
    gguf_context* dst = gguf_init_empty();
    gguf_set_kv(dst, src);
    ggml_init_params gp{ggml_tensor_overhead() * 128, nullptr, true};
    ggml_context* meta = ggml_init(gp);
    std::vector<std::pair<size_t, size_t>> ranges;  // source offset, size
    for (int64_t i = 0; i < gguf_get_n_tensors(src); ++i) {
      const std::string name = gguf_get_tensor_name(src, i);
      int bid = -1;
      if (std::sscanf(name.c_str(), "blk.%d.", &bid) != 1 || bid < 2 || bid >= 4) continue;
      // shapes come from a full read of the tensor's metadata
      ggml_context* tmp = nullptr;
      gguf_init_params fp{true, &tmp};
      gguf_context* full = gguf_init_from_file(path.c_str(), fp);
      ggml_tensor* t = ggml_dup_tensor(meta, ggml_get_tensor(tmp, name.c_str()));
      ggml_set_name(t, name.c_str());
      gguf_add_tensor(dst, t);
      ranges.emplace_back(gguf_get_data_offset(src) + gguf_get_tensor_offset(src, i),
                          gguf_get_tensor_size(src, i));
      gguf_free(full);
      ggml_free(tmp);
    }
    ASSERT_TRUE(gguf_write_to_file(dst, compact.c_str(), true));
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(compact, std::ios::binary | std::ios::app);
    const size_t align = gguf_get_alignment(dst);
    for (auto [off, size] : ranges) {
      std::vector<char> buf(size);
      in.seekg(static_cast<std::streamoff>(off));
      in.read(buf.data(), static_cast<std::streamsize>(size));
      out.write(buf.data(), static_cast<std::streamsize>(size));
      std::vector<char> pad((align - size % align) % align, 0);
      out.write(pad.data(), static_cast<std::streamsize>(pad.size()));
    }
    gguf_free(dst);
    gguf_free(src);
    ggml_free(meta);
  }
  auto m = load(compact, 2, 4);
  ASSERT_TRUE(m) << g_log.all();
  auto c = context(m.get());
  ASSERT_TRUE(c) << g_log.all();
  EXPECT_EQ(model_bytes(c.get()), window_tensor_bytes(path, 2, 4, kLayers));
  EXPECT_FALSE(load(compact, 0, 0));  // the whole model is not in it
}

// Header values that would stop the library are refused with an error instead.
TEST(WindowLoad, BadHeaderValuesAreErrors) {
  const auto path = Fixtures::get().model("llama");
  struct Case {
    const char* key;
    uint32_t value;
    const char* reason;
  };
  for (const Case& c :
       {Case{"llama.block_count", 0, "invalid block count 0"},
        Case{"llama.block_count", 100000, "invalid block count 100000"},
        Case{"llama.nextn_predict_layers", 7, "invalid prediction layer count 7"}}) {
    SCOPED_TRACE(c.key);
    const fs::path bad = Fixtures::get().dir() / "bad.gguf";
    fs::copy_file(path, bad, fs::copy_options::overwrite_existing);
    gguf_init_params ip{true, nullptr};
    gguf_context* g = gguf_init_from_file(bad.c_str(), ip);
    ASSERT_TRUE(g);
    const bool had = gguf_find_key(g, c.key) >= 0;
    gguf_set_val_u32(g, c.key, c.value);
    const size_t meta = gguf_get_meta_size(g);
    std::vector<char> head(meta);
    gguf_get_meta_data(g, head.data());
    gguf_free(g);
    if (!had) {
      // a new key moves the data: rewrite the file as header + the old data
      gguf_context* old = gguf_init_from_file(path.c_str(), ip);
      const size_t old_off = gguf_get_data_offset(old);
      gguf_free(old);
      std::ifstream in(path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(old_off));
      std::vector<char> data((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      std::ofstream out(bad, std::ios::binary | std::ios::trunc);
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    } else {
      std::fstream out(bad, std::ios::binary | std::ios::in | std::ios::out);
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
    }
    g_log.clear();
    EXPECT_FALSE(load(bad, 0, 0));
    EXPECT_NE(g_log.all().find(c.reason), std::string::npos) << g_log.all();
  }
}

// Context windows against the loaded one.
TEST(WindowContext, ResolvesAndChecksItsWindow) {
  const auto path = Fixtures::get().model("llama");
  auto m = load(path, 2, 5);
  ASSERT_TRUE(m);
  auto full = context(m.get());
  ASSERT_TRUE(full) << g_log.all();
  const size_t kv3 = context_bytes(full.get());

  auto sub = context(m.get(), 3, 4);
  ASSERT_TRUE(sub) << g_log.all();
  EXPECT_EQ(context_bytes(sub.get()), kv3 / 3);

  struct Case {
    int s, e;
    std::string shown;
  };
  for (const Case& c : {Case{1, 4, "[1, 4)"}, Case{2, 6, "[2, 6)"}, Case{3, 0, "[3, 0)"},
                        Case{0, kLayers + 1, "[0, " + std::to_string(kLayers + 1) + ")"}}) {
    g_log.clear();
    EXPECT_FALSE(context(m.get(), c.s, c.e));
    const std::string want = "layer window " + c.shown + " is outside the loaded layers [2, 5)";
    EXPECT_NE(g_log.all().find(want), std::string::npos) << g_log.all();
  }

  // a window after layer 0 takes hidden states only; the refused batch changes nothing
  std::vector<llama_token> toks = {1, 2, 3};
  g_log.clear();
  EXPECT_EQ(llama_decode(full.get(), llama_batch_get_one(toks.data(), 3)), -1);
  EXPECT_NE(
      g_log.all().find(
          "the layer window starts at layer 2, so the batch must carry hidden states, not tokens"),
      std::string::npos);
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(full.get()), 0), -1);
  EXPECT_EQ(llama_get_logits(full.get()), nullptr);
}

// The graphs of windows: what they take in and what they give out.
TEST(WindowGraph, InputsAndOutputs) {
  const auto path = Fixtures::get().model("granite");
  struct Case {
    int s, e;
    bool tokens, hidden_out, head, positions;
  };
  for (const Case& c : {Case{0, 3, true, true, false, true}, Case{3, 5, false, true, false, true},
                        Case{3, kLayers + 1, false, false, true, true},
                        Case{kLayers, kLayers + 1, false, false, true, false},
                        Case{0, 0, true, false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "[" << c.s << ", " << c.e << ")");
    auto m = load(path, c.s, c.e);
    ASSERT_TRUE(m);
    auto ctx = context(m.get());
    ASSERT_TRUE(ctx) << g_log.all();
    ggml_cgraph* gf = llama_graph_reserve(ctx.get(), 8, 1, 8);
    ASSERT_TRUE(gf);
    auto has = [&](const char* name) { return ggml_graph_get_tensor(gf, name) != nullptr; };
    EXPECT_EQ(has("result_hidden"), c.hidden_out);
    EXPECT_EQ(has("result_norm"), c.head);
    EXPECT_EQ(has("result_output"), c.head);
    // granite scales token embeddings ("embd"); incoming hidden states are taken as they are
    EXPECT_EQ(has("embd"), c.tokens);
    int attn_nodes = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i)
      attn_nodes += std::strncmp(ggml_get_name(ggml_graph_node(gf, i)), "attn_norm-", 10) == 0;
    const int blocks = c.e == 0 ? kLayers : std::max(std::min(c.e, kLayers) - c.s, 0);
    EXPECT_EQ(attn_nodes, blocks);
  }
}

// A window of the head alone scores every row; a window without the head returns every row's
// hidden state whatever the batch's output flags say.
TEST(WindowContext, OutputRows) {
  const auto path = Fixtures::get().model("llama");
  auto first = make_stages(path, {{0, 3}});
  auto head = make_stages(path, {{kLayers, kLayers + 1}});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(head.empty());
  const int n_embd = llama_model_n_embd(first[0].model.get());
  llama_batch b = llama_batch_init(4, 0, 1);
  for (int i = 0; i < 4; ++i) {
    b.token[i] = 100 + i;
    b.pos[i] = i;
    b.n_seq_id[i] = 1;
    b.seq_id[i][0] = 0;
    b.logits[i] = 0;
  }
  b.n_tokens = 4;
  ASSERT_EQ(llama_decode(first[0].ctx.get(), b), 0);
  llama_batch_free(b);
  llama_batch h = llama_batch_init(4, n_embd, 1);
  for (int i = 0; i < 4; ++i) {
    const float* e = llama_get_embeddings_ith(first[0].ctx.get(), i);
    ASSERT_NE(e, nullptr) << i;
    std::memcpy(h.embd + i * n_embd, e, n_embd * sizeof(float));
    h.pos[i] = i;
    h.n_seq_id[i] = 1;
    h.seq_id[i][0] = 0;
    h.logits[i] = 0;
  }
  h.n_tokens = 4;
  ASSERT_EQ(llama_decode(head[0].ctx.get(), h), 0) << g_log.all();
  llama_batch_free(h);
  for (int i = 0; i < 4; ++i) EXPECT_NE(llama_get_logits_ith(head[0].ctx.get(), i), nullptr) << i;
}

// The text of tokens up to the first end token, and whether one came.
std::pair<std::string, bool> text_of(const llama_model* m, const std::vector<llama_token>& tokens) {
  const llama_vocab* vocab = llama_model_get_vocab(m);
  std::string text;
  for (llama_token t : tokens) {
    if (llama_vocab_is_eog(vocab, t)) return {text, true};
    char piece[64];
    const int n = llama_token_to_piece(vocab, t, piece, sizeof piece, 0, false);
    if (n > 0) text.append(piece, static_cast<size_t>(n));
  }
  return {text, false};
}

// A model made to write given texts: after each prompt (through its chat template, tokenized as
// the engine does) greedy decoding writes the text and the end token, whole and in chained
// windows; a prompt it does not know gets the filler word. The texts repeat tokens with different
// tokens after them, which only a model that reads back further than the current token gets right.
TEST(WritingModel, GreedyDecodingWritesTheTextsWholeAndInWindows) {
  const std::string call =
      "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": "
      "\"Paris\"}}\n</tool_call>";
  tavrin::fixture::WritingSpec spec;
  spec.n_layer = kLayers;
  spec.chat_template = tavrin::fixture::llama2_template();
  spec.writings = {{"degrees\n</tool_response> [/INST]", "It is sunny in Paris."},
                   {"in Paris? [/INST]", call},
                   {"as JSON. [/INST]", "{\"capital\": \"Paris\"}"},
                   {"Say hello. [/INST]", "Hello there, friend."}};
  const fs::path path = Fixtures::get().dir() / "writes.gguf";
  auto written = tavrin::fixture::write_writing_model(spec, path);
  ASSERT_TRUE(written) << written.error().message;

  using Chat = std::vector<llama_chat_message>;
  struct Case {
    Chat chat;
    std::string text;  // with the space the vocabulary puts before a first word
  };
  const std::vector<Case> cases{
      {{{"user", "Say hello."}}, " Hello there, friend."},
      {{{"system", "You may call get_weather."}, {"user", "What is the weather in Paris?"}},
       " " + call},
      {{{"user", "What is the weather in Paris?"},
        {"assistant", call.c_str()},
        {"user", "<tool_response>\nsunny, 21 degrees\n</tool_response>"}},
       " It is sunny in Paris."},
      {{{"system", "Answer with one JSON object."},
        {"user", "Give the capital of France as JSON."}},
       " {\"capital\": \"Paris\"}"},
      {{{"user", "Tell a long story."}}, " and and and and"},
  };
  for (const auto& split : std::vector<std::vector<std::pair<int, int>>>{
           {{0, 0}}, {{0, 2}, {2, kLayers}, {kLayers, kLayers + 1}}}) {
    SCOPED_TRACE(::testing::Message() << split.size() << " windows");
    auto stages = make_stages(path, split);
    ASSERT_EQ(stages.size(), split.size()) << g_log.all();
    const llama_model* m = stages.front().model.get();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.chat.back().content);
      const char* tmpl = llama_model_chat_template(m, nullptr);
      ASSERT_NE(tmpl, nullptr);
      std::vector<char> prompt(4096);
      const int n =
          llama_chat_apply_template(tmpl, c.chat.data(), c.chat.size(), true, prompt.data(), 4096);
      ASSERT_GT(n, 0);
      std::vector<llama_token> tokens(1024);
      const int count = llama_tokenize(llama_model_get_vocab(m), prompt.data(), n, tokens.data(),
                                       1024, false, true);
      ASSERT_GT(count, 0);
      tokens.resize(static_cast<size_t>(count));
      for (auto& st : stages) llama_memory_clear(llama_get_memory(st.ctx.get()), true);
      // The prompt in chunks of 16, as a ring sends a long one: the heads read back across them.
      std::vector<float> logits;
      for (size_t from = 0; from < tokens.size(); from += 16) {
        const std::vector<llama_token> chunk(
            tokens.begin() + static_cast<std::ptrdiff_t>(from),
            tokens.begin() + static_cast<std::ptrdiff_t>(std::min(from + 16, tokens.size())));
        logits = run_chain(stages, chunk, static_cast<int>(from));
        ASSERT_FALSE(logits.empty()) << g_log.all();
      }
      std::vector<llama_token> out;
      for (int pos = static_cast<int>(tokens.size()); out.size() < 40 && !logits.empty(); ++pos) {
        out.push_back(static_cast<llama_token>(std::max_element(logits.begin(), logits.end()) -
                                               logits.begin()));
        logits = run_chain(stages, {out.back()}, pos);
      }
      const auto [text, ended] = text_of(m, out);
      if (c.text.starts_with(" and")) {
        EXPECT_EQ(text.substr(0, c.text.size()), c.text);
      } else {
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(ended);
      }
    }
  }
}

}  // namespace

namespace {

// A saved request cache restores into a context of the same window only, not into another window
// with as many layers.
TEST(WindowState, CacheRestoresOnlyIntoItsWindow) {
  const auto path = Fixtures::get().model("llama");
  auto a = make_stages(path, {{0, 3}});
  auto same = make_stages(path, {{0, 3}});
  auto other = make_stages(path, {{3, kLayers}});
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(same.empty());
  ASSERT_FALSE(other.empty());
  std::vector<llama_token> toks = {10, 11, 12, 13};
  ASSERT_EQ(llama_decode(a[0].ctx.get(), llama_batch_get_one(toks.data(), 4)), 0);
  const size_t size = llama_state_seq_get_size(a[0].ctx.get(), 0);
  std::vector<uint8_t> state(size);
  ASSERT_EQ(llama_state_seq_get_data(a[0].ctx.get(), state.data(), state.size(), 0), size);

  EXPECT_EQ(llama_state_seq_set_data(same[0].ctx.get(), state.data(), state.size(), 0), size);
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(same[0].ctx.get()), 0), 3);

  g_log.clear();
  EXPECT_EQ(llama_state_seq_set_data(other[0].ctx.get(), state.data(), state.size(), 0), 0u);
  EXPECT_NE(g_log.all().find("the saved cache holds layers [0, 3), this one layers [3, 6)"),
            std::string::npos)
      << g_log.all();
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(other[0].ctx.get()), 0), -1);
}

}  // namespace
#endif  // TAVRIN_WINDOW_GPU
