// Per-token round trip of a Run through the engine host: with a window too small to compute much
// (the protocol's own cost) and with a realistic window, against the library called in-process.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <ggml-cpu.h>
#include <ggml.h>
#include <llama.h>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/fixture/fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin::engine_host;

namespace {

constexpr int kThreads = 2;  // the same compute threads on both sides

struct Model {
  fs::path dir, path;
  Model(std::uint32_t layers, std::uint32_t embd, std::uint32_t ff) {
    dir = fs::temp_directory_path() /
          ("tavrin-bench-engine-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    path = dir / "m.gguf";
    tavrin::fixture::ModelSpec s;
    s.n_layer = layers;
    s.n_embd = embd;
    s.n_ff = ff;
    s.n_head = embd / 64;
    s.n_head_kv = embd / 64;
    s.type = tavrin::fixture::WeightType::q8_0;
    if (!tavrin::fixture::write_model(s, path)) std::abort();
  }
  ~Model() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// small: the protocol's own cost; real: 8 layers of width 2048 (about a 1B model's window)
Model& model(bool real) {
  static Model small(1, 64, 128);
  static Model big(8, 2048, 5632);
  return real ? big : small;
}

// A middle window [0, layers): one token id in, one f16 hidden row out.
void BM_RunThroughHost(benchmark::State& st) {
  const bool real = st.range(0) != 0;
  auto& m = model(real);
  auto h = start_engine(
      choose_engine_build(fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string(), 8 << 20);
  if (!h) return st.SkipWithError(h.error().display().c_str());
  LoadOptions o;
  o.path = m.path.string();
  o.layer_start = 0;
  o.layer_end = real ? 8 : 1;
  o.max_tokens = 4096;
  auto s = load_shard(*h, o);
  if (!s) return st.SkipWithError(s.error().display().c_str());
  (void)set_threads(*h, s->id, kThreads);
  std::int32_t tok = 1, pos = 0;
  for (auto _ : st) {
    if (pos == 4000) {
      (void)drop_request(*h, s->id, 1);
      pos = 0;
    }
    auto r = run(*h, *s,
                 {.input = std::span<const std::int32_t>(&tok, 1),
                  .request_id = 1,
                  .position = pos++,
                  .output = DType::F16});
    if (!r) return st.SkipWithError(r.error().display().c_str());
  }
  (void)shutdown(std::move(*h));
}
BENCHMARK(BM_RunThroughHost)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunInProcess(benchmark::State& st) {
  const bool real = st.range(0) != 0;
  auto& m = model(real);
  llama_backend_init();
  auto mp = llama_model_default_params();
  mp.layer_window_start = 0;
  mp.layer_window_end = real ? 8 : 1;
  llama_model* model = llama_model_load_from_file(m.path.c_str(), mp);
  auto cp = llama_context_default_params();
  cp.n_ctx = 4096;
  cp.n_batch = 4096;
  cp.n_ubatch = 512;
  cp.n_seq_max = 64;
  cp.kv_unified = true;
  cp.n_threads = cp.n_threads_batch = kThreads;
  cp.layer_window_start = 0;
  cp.layer_window_end = real ? 8 : 1;
  llama_context* ctx = llama_init_from_model(model, cp);
  if (!ctx) return st.SkipWithError("no context");
  // A pool of the library's own threads, as the engine keeps them (between back-to-back steps its
  // polling level does not matter).
  auto tpp = ggml_threadpool_params_default(kThreads);
  ggml_threadpool* pool = ggml_threadpool_new(&tpp);
  llama_attach_threadpool(ctx, pool, pool);
  llama_batch b = llama_batch_init(1, 0, 1);
  std::int32_t pos = 0;
  std::vector<std::uint16_t> out(static_cast<std::size_t>(llama_model_n_embd(model)));
  for (auto _ : st) {
    if (pos == 4000) {
      llama_memory_seq_rm(llama_get_memory(ctx), 0, -1, -1);
      pos = 0;
    }
    b.n_tokens = 1;
    b.token[0] = 1;
    b.pos[0] = pos++;
    b.n_seq_id[0] = 1;
    b.seq_id[0][0] = 0;
    b.logits[0] = 1;
    if (llama_decode(ctx, b) != 0) return st.SkipWithError("decode failed");
    const float* e = llama_get_embeddings_ith(ctx, 0);
    ggml_fp32_to_fp16_row(e, reinterpret_cast<ggml_fp16_t*>(out.data()),
                          static_cast<int64_t>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  llama_batch_free(b);
  llama_free(ctx);
  ggml_threadpool_free(pool);
  llama_model_free(model);
}
BENCHMARK(BM_RunInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
