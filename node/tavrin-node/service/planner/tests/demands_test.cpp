/*
 * Checks how a model's metadata and tensor sizes turn into the figures the planner works with:
 * cache bytes per layer, the largest layer, and the bytes needed beside the layers at the head and
 * at the output. Most tests build a header by hand with ModelBuilder and compare exact sums. The
 * last one writes a GGUF file and parses it, so the same figures are also checked against a real
 * layout.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tavrin/service/planner/demands.hpp"
#include "tavrin/store/gguf.hpp"
#include "tavrin/test_support/gguf_model.hpp"

namespace tavrin::service::planner {
namespace {

using namespace testing;

// Decimal, unlike the fixture's GiB, which keeps the sums of the expert test in whole billions.
constexpr std::uint64_t GB = 1'000'000'000;

// The size is tokens x key/value heads x (key length + value length) x bytes per value, rounded
// up. The first case gives 4096 x 8 x (128 + 128) x 2 = 16,777,216, where 128 is the embedding
// length 4096 over 32 heads.
TEST(ModelDemands, CacheOfOneLayerFollowsTheAttentionShape) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, store::GgufValue>> meta;
    std::uint32_t tokens;
    // 0 is f16 with 2 bytes per value, 1 is q8_0 with 1.0625 and 2 is q4_0 with 0.5625. Other
    // numbers count as f16.
    std::uint8_t kv_type;
    std::uint64_t want;
  };
  // Missing values fall back step by step: key/value heads to the head count, the head count to 1,
  // a value length to the key length, and a missing key length to the embedding length over the
  // heads. In the last case the product would be 2^94, and the largest 64-bit value is expected
  // instead of a wrapped one.
  const std::vector<Case> cases{
      {"grouped heads, f16",
       {{"llama.attention.head_count", std::uint32_t(32)},
        {"llama.attention.head_count_kv", std::uint32_t(8)},
        {"llama.embedding_length", std::uint32_t(4096)}},
       4096,
       0,
       16'777'216},
      {"q8_0 rounds up",
       {{"llama.attention.key_length", std::uint32_t(1)}},
       1,
       1,
       3},  // 2 x 1.0625
      {"q4_0 rounds up",
       {{"llama.attention.key_length", std::uint32_t(1)}},
       1,
       2,
       2},  // 2 x 0.5625
      {"q4_0",
       {{"llama.attention.head_count", std::uint32_t(32)},
        {"llama.attention.head_count_kv", std::uint32_t(8)},
        {"llama.embedding_length", std::uint32_t(4096)}},
       4096,
       2,
       4'718'592},
      {"an unknown cache type is f16",
       {{"llama.attention.head_count", std::uint32_t(32)},
        {"llama.attention.head_count_kv", std::uint32_t(8)},
        {"llama.embedding_length", std::uint32_t(4096)}},
       4096,
       9,
       16'777'216},
      {"key and value lengths given, signed widths",
       {{"llama.attention.head_count", std::int8_t(4)},
        {"llama.attention.key_length", std::int64_t(64)},
        {"llama.attention.value_length", std::uint16_t(32)}},
       10,
       0,
       10 * 4 * 96 * 2},
      {"a float head count and a negative kv head count are missing",
       {{"llama.attention.head_count", 32.0f},
        {"llama.attention.head_count_kv", std::int32_t(-8)},
        {"llama.embedding_length", std::uint32_t(4096)}},
       1,
       0,
       1 * 1 * 8192 * 2},
      {"a head count of 0 counts as 1",
       {{"llama.attention.head_count", std::uint32_t(0)},
        {"llama.embedding_length", std::uint32_t(100)}},
       1,
       0,
       1 * 1 * 200 * 2},
      {"nothing known", {}, 4096, 0, 0},
      {"the architecture's own prefix",
       {{"general.architecture", std::string("qwen2")},
        {"llama.attention.head_count", std::uint32_t(1)},
        {"qwen2.attention.head_count", std::uint32_t(2)},
        {"qwen2.embedding_length", std::uint32_t(256)}},
       1,
       0,
       2 * 256 * 2},
      {"beyond 64 bits gives the largest value",
       {{"llama.attention.head_count_kv", std::uint64_t(1) << 40},
        {"llama.attention.key_length", std::uint64_t(1) << 40}},
       4096,
       0,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    // Apart from the qwen2 case no architecture is set, and the keys are then read under llama.
    // With qwen2 set, the llama head count beside it must be ignored.
    ModelBuilder b;
    for (const auto& [k, v] : c.meta) b.meta(k, v);
    EXPECT_EQ(model_demands(b.file, c.tokens, c.kv_type).kv_layer_bytes, c.want) << c.what;
  }
}

// Any integer width will do as long as the value is not negative. -1 must count as missing, since
// converting it to unsigned would give a huge number, and a bool, a float or a numeric string is
// not taken for an integer either.
TEST(ModelDemands, ArchitectureIntegersCountOnlyWholeNumbersThatAreNotNegative) {
  ModelBuilder b;
  b.meta("llama.a", std::uint8_t(7))
      .meta("llama.b", std::int16_t(-1))
      .meta("llama.c", 1.5)
      .meta("llama.d", true)
      .meta("llama.e", std::string("9"))
      .meta("llama.f", store::GgufArray{4, 3})
      .meta("llama.g", std::int64_t(12));
  EXPECT_EQ(arch_integer(b.file, "a"), 7u);
  EXPECT_EQ(arch_integer(b.file, "g"), 12u);
  for (const char* k : {"b", "c", "d", "e", "f", "missing"})
    EXPECT_FALSE(arch_integer(b.file, k)) << k;
}

TEST(ModelDemands, LayersHeadAndOutputFollowTheLayerMap) {
  // 40 layers; "blk.40" is beyond them and belongs to the output side; an unknown tensor to the
  // head.
  ModelBuilder b = llama(40, 1000);
  b.tensor("blk.40.nextn.weight", 777).tensor("rope_freqs.weight", 55);
  // The length of the token list is the vocabulary size, which sets the width of the logits.
  b.meta("tokenizer.ggml.tokens", store::GgufArray{8, 1000});
  const ModelDemands d = model_demands(b.file, 100'000, 0);
  EXPECT_EQ(d.layer_count, 40u);
  EXPECT_EQ(d.max_layer_bytes, 1000u);
  EXPECT_EQ(d.max_active_layer_bytes, 1000u);
  // 4096 is the header, 64 MiB the embedding and 55 the unknown tensor.
  EXPECT_EQ(d.head_bytes, 4096 + 64 * MiB + 55);
  // The output matrix and norm, blk.40 and a logits batch of 512 (not 100,000) tokens.
  EXPECT_EQ(d.output_bytes, 64 * MiB + 4096 + 777 + 1000 * 512 * 4);
  EXPECT_DOUBLE_EQ(active_fraction(d), 1.0);

  // The logits batch is the context held between 1 and 512 tokens: 0 counts as 1, 7 stays 7, and
  // 100,000 above became 512. Each token takes 1000 values of 4 bytes.
  EXPECT_EQ(model_demands(b.file, 0, 0).output_bytes, 64 * MiB + 4096 + 777 + 1000 * 1 * 4);
  EXPECT_EQ(model_demands(b.file, 7, 0).output_bytes, 64 * MiB + 4096 + 777 + 1000 * 7 * 4);
}

TEST(ModelDemands, EmbeddingWithoutOutputMatrixCountsOnBothSidesAndNoVocabularyMeansNoLogits) {
  ModelBuilder b;
  b.meta("general.architecture", std::string("llama")).meta("llama.block_count", std::uint32_t(2));
  b.tensor("token_embd.weight", 500)
      .tensor("blk.0.x", 10)
      .tensor("blk.1.x", 30)
      .tensor("output_norm.weight", 7);
  // With no output matrix the embedding serves for it, so its 500 bytes are in both sums: they are
  // needed at the head and again at the output, which may be on different members.
  const ModelDemands d = model_demands(b.file, 4096, 0);
  EXPECT_EQ(d.head_bytes, 4096u + 500);
  EXPECT_EQ(d.output_bytes, 500u + 7);
  EXPECT_EQ(d.max_layer_bytes, 30u);
}

TEST(ModelDemands, ExpertsInUseScaleTheActiveShare) {
  ModelBuilder b;
  b.meta("general.architecture", std::string("llama"))
      .meta("llama.block_count", std::uint32_t(2))
      .meta("llama.expert_count", std::uint32_t(8))
      .meta("llama.expert_used_count", std::uint32_t(2));
  // Layer 0 has 8 GB of experts, of which 2 in 8 are used, and 1 GB of attention: 9 GB in full and
  // 2 + 1 = 3 GB active. Layer 1 has no experts and is active in full with 2 GB, so layer 0 sets
  // both maximums.
  b.tensor("blk.0.ffn_up_exps.weight", 3 * GB)
      .tensor("blk.0.ffn_down_exps.weight", 3 * GB)
      .tensor("blk.0.ffn_gate_exps.weight", 2 * GB)
      .tensor("blk.0.attn_q.weight", 1 * GB)
      .tensor("blk.1.attn_q.weight", 2 * GB)
      // Not a layer number: never in the active sizes.
      .tensor("blk.x1.ffn_up_exps.weight", 5 * GB)
      .tensor("blk.+1", 1);
  const ModelDemands d = model_demands(b.file, 4096, 0);
  EXPECT_EQ(d.max_layer_bytes, 9 * GB);
  EXPECT_EQ(d.max_active_layer_bytes, 3 * GB);
  EXPECT_DOUBLE_EQ(active_fraction(d), 3.0 / 9.0);

  // Without expert_used_count every expert counts as used.
  b.file.metadata.pop_back();
  EXPECT_EQ(model_demands(b.file, 4096, 0).max_active_layer_bytes, 9 * GB);
}

TEST(ModelDemands, ActiveFractionIsCappedAndOneWithoutLayers) {
  // Without layers the share would be 0 divided by 0, so it is fixed at 1. The next check caps 20
  // of 10 at 1 as well.
  EXPECT_DOUBLE_EQ(active_fraction({}), 1.0);
  EXPECT_DOUBLE_EQ(active_fraction({.max_layer_bytes = 10, .max_active_layer_bytes = 20}), 1.0);
  EXPECT_DOUBLE_EQ(active_fraction({.max_layer_bytes = 10, .max_active_layer_bytes = 5}), 0.5);
}

TEST(ModelDemands, ReadsAWrittenFile) {
  test_support::TestModelSpec written;
  written.layers = 3;
  const Bytes bytes = test_support::make_gguf(written);
  // Here the header size comes from the parsed file's data_start, where the hand-built models
  // above have 4096.
  auto file = store::parse_gguf_header(bytes);
  ASSERT_TRUE(file) << file.error().text();
  const ModelDemands d = model_demands(*file, 4096, 0);
  EXPECT_EQ(d.layer_count, 3u);
  EXPECT_EQ(d.max_layer_bytes, 64u * 4 + 64 * 24 * 4);  // f32 norm and up matrix
  // The written model has no experts, so the active size equals the full one.
  EXPECT_EQ(d.max_active_layer_bytes, d.max_layer_bytes);
  // The header, the embedding and the unknown rope_freqs; the output norm and matrix.
  EXPECT_EQ(d.head_bytes, file->data_start + 64 * 16 * 4 + 8 * 4);
  // Just the norm and the matrix: no logits are expected for this file.
  EXPECT_EQ(d.output_bytes, 64u * 4 + 64 * 16 * 4);
}

}  // namespace
}  // namespace tavrin::service::planner
