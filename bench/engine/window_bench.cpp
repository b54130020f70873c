// Tokens per second of a whole model and of the same model as 2 and 4 chained layer windows in one
// process (hidden states copied from window to window as the engine's ring would), for prompt
// processing and for generation. The fixture has a realistic width: 2048 hidden, 16 layers, Q8_0.
//
// TAVRIN_BENCH_MODEL=<file> uses that model instead of writing the fixture.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ggml-cpu.h>
#include <llama.h>

#include "tavrin/fixture/fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Both the fixture's layer count and the number that the window bounds are computed from, so
// changing it moves both together.
constexpr int kLayers = 16;
// Also the batch size of each context, and the position where generation starts, so it has to stay
// below the 1000 at which BM_Generation rewinds.
constexpr int kPrompt = 256;

struct Model {
  fs::path path;
  fs::path temp_dir;
  Model() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    // A variable that is set but empty counts as unset. On this path temp_dir stays empty, which
    // is how the destructor knows not to delete anything.
    if (const char* m = std::getenv("TAVRIN_BENCH_MODEL"); m && *m) {
      path = m;
      return;
    }
    std::random_device rd;
    temp_dir = fs::temp_directory_path() / ("tavrin-bench-" + std::to_string(rd()));
    fs::create_directories(temp_dir);
    tavrin::fixture::ModelSpec s;
    s.n_layer = kLayers;
    s.n_embd = 2048;
    s.n_ff = 5632;
    s.n_head = 32;
    s.n_head_kv = 4;
    s.type = tavrin::fixture::WeightType::q8_0;
    path = temp_dir / "bench.gguf";
    if (auto r = tavrin::fixture::write_model(s, path); !r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::exit(1);
    }
  }
  ~Model() {
    llama_backend_free();
    std::error_code ec;
    if (!temp_dir.empty()) fs::remove_all(temp_dir, ec);
  }
};

// Built on first use, inside the first Pipeline's constructor and so before the timed loop. Later
// pipelines reuse the same file, and it is removed at program exit.
Model& model() {
  static Model m;
  return m;
}

struct Stage {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  ggml_threadpool* pool = nullptr;  // its compute threads, as the engine keeps them
};

struct Pipeline {
  std::vector<Stage> stages;
  int n_embd = 0;
  explicit Pipeline(int windows) {
    // hardware_concurrency() may return 0, hence the floor of 1. The stages decode one after
    // another, so each gets the full count.
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
    const int per = kLayers / windows;
    for (int w = 0; w < windows; ++w) {
      auto mp = llama_model_default_params();
      mp.n_gpu_layers = 0;
      // A single window leaves both bounds at 0, which loads the whole model. With 4 windows, per
      // is 4 and the bounds are [0,4), [4,8), [8,12) and [12,17); the last end is one past the
      // layer count.
      mp.layer_window_start = windows == 1 ? 0 : w * per;
      mp.layer_window_end = windows == 1 ? 0 : (w + 1 == windows ? kLayers + 1 : (w + 1) * per);
      Stage s;
      s.model = llama_model_load_from_file(model().path.c_str(), mp);
      auto cp = llama_context_default_params();
      cp.n_ctx = 1024;
      cp.n_batch = kPrompt;
      cp.n_ubatch = kPrompt;
      cp.n_seq_max = 1;
      cp.n_threads = threads;
      cp.n_threads_batch = threads;
      // A failed load or context leaves null pointers in the stage, which is still pushed. Callers
      // must therefore check ok() before clear() or run().
      s.ctx = s.model ? llama_init_from_model(s.model, cp) : nullptr;
      if (s.ctx) {
        auto tpp = ggml_threadpool_params_default(threads);
        s.pool = ggml_threadpool_new(&tpp);
        llama_attach_threadpool(s.ctx, s.pool, s.pool);
      }
      stages.push_back(s);
    }
    n_embd = stages[0].model ? llama_model_n_embd(stages[0].model) : 0;
  }
  ~Pipeline() {
    for (auto& s : stages) {
      // The context goes first, since it still refers to the attached pool and to the model.
      if (s.ctx) llama_free(s.ctx);
      if (s.pool) ggml_threadpool_free(s.pool);
      if (s.model) llama_model_free(s.model);
    }
  }
  bool ok() const {
    for (const auto& s : stages)
      if (!s.ctx) return false;
    return true;
  }
  void clear() {
    for (auto& s : stages) llama_memory_clear(llama_get_memory(s.ctx), true);
  }
  // one batch through every window; false on a failed decode
  bool run(const std::vector<llama_token>& tokens, int pos0) {
    const int n = static_cast<int>(tokens.size());
    std::vector<float> hidden;
    for (size_t si = 0; si < stages.size(); ++si) {
      const bool first = si == 0;
      // A nonzero second argument makes the library allocate embd instead of token, so token ids
      // may be written only for the first window.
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
      const int rc = llama_decode(stages[si].ctx, b);
      // Freed before the result is checked, so a failed decode does not leak the batch.
      llama_batch_free(b);
      if (rc != 0) return false;
      if (si + 1 < stages.size()) {
        // One row of n_embd floats per token: a 256-token prompt at width 2048 takes 2 MiB. The
        // last window's output is not copied.
        hidden.resize(static_cast<size_t>(n) * n_embd);
        for (int i = 0; i < n; ++i) {
          std::memcpy(hidden.data() + static_cast<size_t>(i) * n_embd,
                      llama_get_embeddings_ith(stages[si].ctx, i), n_embd * sizeof(float));
        }
      }
    }
    return true;
  }
};

std::vector<llama_token> prompt() {
  std::vector<llama_token> t(kPrompt);
  // Repeatable ids without a tokenizer: 100, 137, 174 and so on up to 9535 for i = 255.
  for (int i = 0; i < kPrompt; ++i) t[i] = 100 + (i * 37) % 20000;
  return t;
}

void BM_PromptProcessing(benchmark::State& state) {
  Pipeline p(static_cast<int>(state.range(0)));
  if (!p.ok()) {
    state.SkipWithError("failed to load the model");
    return;
  }
  const auto toks = prompt();
  for (auto _ : state) {
    // Every iteration starts again at position 0, so the old entries must go first. This clearing
    // is part of the measured time.
    p.clear();
    if (!p.run(toks, 0)) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  state.counters["tokens/s"] = benchmark::Counter(
      double(kPrompt) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Generation(benchmark::State& state) {
  Pipeline p(static_cast<int>(state.range(0)));
  if (!p.ok()) {
    state.SkipWithError("failed to load the model");
    return;
  }
  const auto toks = prompt();
  p.run(toks, 0);
  int pos = kPrompt;
  for (auto _ : state) {
    // Rewinds before the context's 1024 positions run out, with the clock stopped so that the
    // repeated prompt is not counted. Each cycle generates 744 tokens, at positions 256 to 999.
    if (pos >= 1000) {
      state.PauseTiming();
      p.clear();
      p.run(toks, 0);
      pos = kPrompt;
      state.ResumeTiming();
    }
    // The next id is derived from the position instead of sampled, from 1256 at position 256 to
    // 1999 at 999, so sampling costs nothing here.
    const llama_token next = llama_token(1000 + pos % 1000);
    if (!p.run({next}, pos++)) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  state.counters["tokens/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall time is used because the work is spread over pool threads, which the main thread's CPU time
// would miss; the tokens/s rates follow it too.
BENCHMARK(BM_PromptProcessing)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->ArgName("windows")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Generation)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->ArgName("windows")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
