// Throughput of the wire codec: PlacementPlan and AskResponse encode/decode, and f8 rows of a
// 4096-wide hidden state. Reported in bytes per second of encoded message (or of f32 row data).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tavrin/protocol/f8.hpp"
#include "tavrin/v1/messages.hpp"

using namespace tavrin::v1;

namespace {

// Fills the whole 32-byte id with one byte, so ids differ as long as i does and the messages come
// out the same on every run.
NodeId node(std::uint8_t i) { return NodeId{tavrin::Bytes(32, i)}; }

// Calls itself once for each backup, with one stage fewer and no backups, so the nesting stops at
// one level. make_plan(8, 2) gives eight stages and two nested plans of seven stages each.
PlacementPlan make_plan(int stages, int backups) {
  PlacementPlan p;
  p.version = 42;
  p.model = ModelRef{.name = "qwen3-30b-a3b",
                     .quantization = "",
                     .blake3 = tavrin::Bytes(32, 0xB3),
                     .layer_count = 48,
                     .hidden_dim = 4096};
  p.mode = PLAN_MODE_LATENCY;
  // Each stage begins at the layer where the one before it ended: stage 0 has 0 to 6, stage 7 has
  // 42 to 48, which meets the layer_count of 48. More than eight stages would run past it.
  for (int i = 0; i < stages; ++i) {
    p.stages.push_back(Stage{.node = node(static_cast<std::uint8_t>(i)),
                             .layer_begin = static_cast<std::uint32_t>(i * 6),
                             .layer_end = static_cast<std::uint32_t>(i * 6 + 6),
                             .gpu_layers = 6,
                             .disk_bytes = 3'000'000'000ull});
  }
  p.replicas.push_back(
      Replica{.node = node(100), .layer_begin = 0, .layer_end = 6, .gpu_layers = 6});
  p.source = node(0);
  p.context = 32768;
  for (int b = 0; b < backups; ++b) {
    p.backups.push_back(BackupPlan{.gone = node(static_cast<std::uint8_t>(b + 1)),
                                   .plan = make_plan(stages - 1, 0)});
  }
  p.estimated_ms_per_token = 38.5f;
  p.kv_cache = "q8_0";
  p.conversations = 1;
  return p;
}

AskResponse make_proof() {
  AskResponse r;
  // The reference leads into r, so what is filled in below is part of the message returned.
  AskProof& proof = r.set_proof();
  proof.ring = 0;
  proof.plan_version = 42;
  for (int i = 0; i < 8; ++i) {
    proof.stages.push_back(ProofStage{.node = node(static_cast<std::uint8_t>(i)),
                                      .layer_begin = static_cast<std::uint32_t>(i * 6),
                                      .layer_end = static_cast<std::uint32_t>(i * 6 + 6)});
  }
  proof.frames_checked = true;
  proof.head_layers = 6;
  return r;
}

AskResponse make_piece() {
  AskResponse r;
  r.set_piece(" the quick brown fox");
  return r;
}

// The length is taken once before the loop, as m does not change. Each pass makes a new buffer, so
// its allocation counts in the time.
template <class M>
void encode(benchmark::State& state, const M& m) {
  const std::size_t n = m.encoded_length();
  for (auto _ : state) {
    auto bytes = m.encode_to_bytes();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The message serves only to fix M and to make the input, which is encoded once outside the timed
// loop.
template <class M>
void decode(benchmark::State& state, const M& m) {
  const auto bytes = m.encode_to_bytes();
  for (auto _ : state) {
    auto back = M::decode(bytes);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The plan is a temporary that lives until encode returns, so building it stays out of the timing.
void BM_PlacementPlanEncode(benchmark::State& s) { encode(s, make_plan(8, 2)); }
void BM_PlacementPlanDecode(benchmark::State& s) { decode(s, make_plan(8, 2)); }
void BM_AskResponseProofEncode(benchmark::State& s) { encode(s, make_proof()); }
void BM_AskResponseProofDecode(benchmark::State& s) { decode(s, make_proof()); }
void BM_AskResponsePieceEncode(benchmark::State& s) { encode(s, make_piece()); }
void BM_AskResponsePieceDecode(benchmark::State& s) { decode(s, make_piece()); }

// The fixed seed gives the same values on every run, which keeps runs comparable.
std::vector<float> make_row(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  std::vector<float> row(n);
  for (auto& x : row) x = dist(rng);
  return row;
}

void BM_F8Encode4096(benchmark::State& state) {
  const auto row = make_row(4096);
  for (auto _ : state) {
    auto bytes = tavrin::protocol::encode_f8_rows(row, 4096);
    benchmark::DoNotOptimize(bytes.data());
  }
  // Counts the f32 input, 4096 * 4 = 16384 bytes a pass, and not the encoded size, so this rate
  // compares directly with the decoder's.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * row.size() * sizeof(float)));
}

void BM_F8Decode4096(benchmark::State& state) {
  // Encoded before the loop with the same width that the decoder is given, so only decoding is
  // timed.
  const auto payload = tavrin::protocol::encode_f8_rows(make_row(4096), 4096);
  for (auto _ : state) {
    auto values = tavrin::protocol::decode_f8_rows(payload, 4096);
    benchmark::DoNotOptimize(values->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4096 * sizeof(float)));
}

}  // namespace

// Registration happens while statics are initialized, before the main function that BENCHMARK_MAIN
// defines runs them.
BENCHMARK(BM_PlacementPlanEncode);
BENCHMARK(BM_PlacementPlanDecode);
BENCHMARK(BM_AskResponseProofEncode);
BENCHMARK(BM_AskResponseProofDecode);
BENCHMARK(BM_AskResponsePieceEncode);
BENCHMARK(BM_AskResponsePieceDecode);
BENCHMARK(BM_F8Encode4096);
BENCHMARK(BM_F8Decode4096);
BENCHMARK_MAIN();
