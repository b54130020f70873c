/*
 * Checks how a window of layers turns into the byte ranges of a GGUF model file that an engine
 * needs, and the text forms and arithmetic around those ranges. The model tests build a small file
 * in memory, parse its header and lay it out by tensor role; window_byte_ranges then picks the
 * ranges, and carried turns them back into tensor names that can be compared. Other tests call the
 * window reader, the range arithmetic and the ranges record directly. No state passes from one
 * test to another.
 */
#include <gtest/gtest.h>

#include "tavrin/store/window.hpp"
#include "test_util.hpp"

namespace tavrin::store {
namespace {
using namespace testing;

// Takes a spec through the whole chain: file bytes, parsed header, then a window model under the
// name "m" with the hash of those same bytes. The streamed error texts are evaluated only when an
// expectation fails, so error() is not called on a success.
WindowedModel model_of(const TestModelSpec& spec) {
  auto bytes = make_gguf(spec);
  auto g = parse_gguf_header(bytes);
  EXPECT_TRUE(g) << g.error().text();
  auto m = open_model_window("m", blake3_hash(bytes), *g);
  EXPECT_TRUE(m) << m.error().message;
  return *m;
}

// The tensors that lie wholly inside the ranges.
std::vector<std::string> carried(const WindowedModel& m, const std::vector<ByteRange>& rs) {
  std::vector<std::string> out;
  // Names come out in the header's tensor order, whatever the order of the ranges, so the expected
  // lists below follow the file.
  for (const auto& t : m.gguf.tensors)
    for (const auto& r : rs)
      if (t.begin >= r.begin && t.end <= r.end) {
        out.push_back(t.name);
        // One enclosing range is enough; going on could list a tensor twice if ranges overlapped.
        break;
      }
  return out;
}

TEST(Window, ParsesTextWindows) {
  struct Case {
    std::string text;
    std::string want;  // "b:e" or the error
  };
  // The error quotes the part as it was split off: "0:" has an empty right part, so its message
  // starts with a space. The split is at the first colon, which leaves "2:3" as the second number
  // of "1:2:3". 4294967296 is 2^32, one more than a layer index can hold.
  for (const auto& c : std::vector<Case>{{"0:40", "0:40"},
                                         {" 0 : 40 ", "0:40"},
                                         {"+3:+4", "3:4"},
                                         {"0:", " is not a layer"},
                                         {"forty:1", "forty is not a layer"},
                                         {"040", "040 is not a window such as 0:40"},
                                         {"1:2:3", "2:3 is not a layer"},
                                         {"0:4294967296", "4294967296 is not a layer"},
                                         {"-1:2", "-1 is not a layer"},
                                         {"+:2", "+ is not a layer"}}) {
    auto w = parse_layer_window(c.text);
    EXPECT_EQ(w ? w->text() : w.error().message, c.want) << c.text;
  }
}

TEST(Window, WindowsNeedTheirRolesTensors) {
  // With the tensor list empty, make_gguf supplies the usual set named in the lists below. Four
  // layers make the head layer 4, so the whole model is 0:5.
  auto m = model_of({.layers = 4, .tensors = {}});
  auto names = [&](LayerWindow w) {
    auto rs = window_byte_ranges(m.layout, w);
    EXPECT_TRUE(rs) << rs.error().message;
    EXPECT_EQ(rs->front().begin, 0u);  // every window needs the header
    return carried(m, *rs);
  };
  using V = std::vector<std::string>;
  // The whole model is one range: its tensors lie back to back.
  auto whole = window_byte_ranges(m.layout, {0, 5});
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front(), (ByteRange{0, m.gguf.tensors.back().end}));
  // rope_freqs.weight belongs to no single layer and goes with every window here, while the
  // embedding comes only with layer 0.
  EXPECT_EQ(names({0, 2}),
            (V{"token_embd.weight", "blk.0.attn_norm.weight", "blk.0.ffn_up.weight",
               "blk.1.attn_norm.weight", "blk.1.ffn_up.weight", "rope_freqs.weight"}));
  EXPECT_EQ(names({2, 5}),
            (V{"blk.2.attn_norm.weight", "blk.2.ffn_up.weight", "blk.3.attn_norm.weight",
               "blk.3.ffn_up.weight", "rope_freqs.weight", "output_norm.weight", "output.weight"}));
  // Ending at 4 rather than 5 drops the head, and with it output_norm.weight and output.weight.
  EXPECT_EQ(names({2, 4}),
            (V{"blk.2.attn_norm.weight", "blk.2.ffn_up.weight", "blk.3.attn_norm.weight",
               "blk.3.ffn_up.weight", "rope_freqs.weight"}));
  EXPECT_EQ(window_byte_count(m.layout, {0, 5}).value(), whole->front().end);

  // Without its own output matrix the token embedding is the head too.
  auto tied = model_of({.layers = 4, .output_matrix = false, .tensors = {}});
  auto rs = window_byte_ranges(tied.layout, {2, 5});
  // The window starts at layer 2 and still carries the embedding, because it includes the head.
  EXPECT_EQ(carried(tied, *rs).front(), "token_embd.weight");
  EXPECT_EQ(tied.layout.roles[0], (TensorRole{RoleKind::Shared, 0}));

  // An empty window, a reversed one and one that ends past the head (6 where 5 is the limit).
  // Ranges, byte count and request must each refuse them.
  for (LayerWindow w : {LayerWindow{3, 3}, LayerWindow{5, 2}, LayerWindow{0, 6}}) {
    auto r = window_byte_ranges(m.layout, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              w.text() + " is not a window of a model with 4 layers and the output layer (0:5)");
    EXPECT_FALSE(window_byte_count(m.layout, w));
    EXPECT_FALSE(window_request(m, w));
  }
}

TEST(Window, RolesFollowNamesAndExtraPredictionBlocks) {
  TestModelSpec spec{.layers = 3,
                     .tensors = {{"token_embd.weight", {8}},
                                 {"blk.0.attn.weight", {8}},
                                 {"blk.2.x.weight", {8}},
                                 {"blk.3.nextn.weight", {8}},
                                 {"blk.x.weight", {8}},
                                 {"blk.7", {8}},
                                 {"pos_embd.weight", {8}},
                                 {"output.weight", {8}},
                                 {"cls.weight", {8}}}};
  auto bytes = make_gguf(spec);
  // Declare one of the blocks as an extra prediction layer: 3 blocks less 1.
  auto g = parse_gguf_header(bytes);
  ASSERT_TRUE(g);
  // window_layout works from the parsed header, so a key added here counts without rebuilding the
  // file.
  auto& kv = g->metadata;
  kv.emplace_back("llama.nextn_predict_layers", GgufValue(std::uint32_t{1}));
  auto l = window_layout(*g);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->layers, 2u);
  using K = RoleKind;
  // In file order: with 2 layers left, blocks 2 and 3 lie past the last layer and go with the
  // output. "blk.x.weight" has no block number and "blk.7" no dot after its number, so both are
  // Other, as is the unknown name "cls.weight".
  std::vector<TensorRole> want{{K::Input, 0},  {K::Layer, 0},  {K::Output, 0},
                               {K::Output, 0}, {K::Other, 0},  {K::Other, 0},
                               {K::Input, 0},  {K::Output, 0}, {K::Other, 0}};
  EXPECT_EQ(l->roles, want);
  g->metadata.erase(g->metadata.begin());  // no architecture: no layer count
  auto none = open_model_window("m", Hash{}, *g);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "m: the model does not say how many layers it has");
}

TEST(Window, MergesAcrossSmallGapsOnly) {
  // Tensors of 64 bytes; a skipped 32-byte tensor is carried, a skipped 64-byte one is not.
  TestModelSpec spec{.layers = 4,
                     .tensors = {{"blk.0.a", {16}},
                                 {"blk.1.a", {8}},
                                 {"blk.2.a", {16}},
                                 {"blk.3.a", {16}},
                                 {"blk.0.b", {16}}}};
  auto m = model_of(spec);
  // The header runs straight on into blk.0.a, so these two share the first range and blk.0.b makes
  // the second.
  auto rs = window_byte_ranges(m.layout, {0, 1});  // blk.0.a and blk.0.b: 128 bytes apart
  ASSERT_EQ(rs->size(), 2u);
  rs = window_byte_ranges(m.layout, {2, 3});  // header ... blk.2.a
  EXPECT_EQ(rs->size(), 2u);
  auto m2 = model_of({.layers = 4,
                      .tensors = {{"blk.0.a", {16}},
                                  {"blk.1.a", {8}},
                                  {"blk.0.b", {16}},
                                  {"blk.2.a", {16}},
                                  {"blk.3.a", {16}}}});
  rs = window_byte_ranges(m2.layout, {0, 1});
  ASSERT_EQ(rs->size(), 1u);  // the 32-byte blk.1.a between them rides along
  EXPECT_EQ(carried(m2, *rs), (std::vector<std::string>{"blk.0.a", "blk.1.a", "blk.0.b"}));
}

TEST(Window, RangeArithmetic) {
  using V = std::vector<ByteRange>;
  // The empty 5-5 vanishes, 0-4 and 4-6 join because they touch, and 10-20 and 18-30 because they
  // overlap.
  EXPECT_EQ(normalize_ranges({{10, 20}, {5, 5}, {0, 4}, {4, 6}, {18, 30}, {40, 41}}),
            (V{{0, 6}, {10, 30}, {40, 41}}));
  // One cut may span several ranges: 50-250 takes the tail of the first and the head of the
  // second.
  EXPECT_EQ(subtract_ranges({{0, 100}, {200, 300}}, {{10, 20}, {50, 250}}),
            (V{{0, 10}, {20, 50}, {250, 300}}));
  EXPECT_EQ(subtract_ranges({{0, 100}}, {}), (V{{0, 100}}));
  EXPECT_EQ(subtract_ranges({{10, 20}}, {{0, 30}}), V{});
  // Chunks are 1024 bytes and the end is exclusive: byte 1000 is in chunk 0 and the last byte,
  // 2999, in chunk 2, which gives 0 to 3.
  EXPECT_EQ(chunk_ranges_of({{1000, 3000}}), (std::vector<ChunkRange>{{0, 3}}));
  EXPECT_EQ(chunk_ranges_of({{0, 1024}, {1024, 1025}, {4096, 4097}}),
            (std::vector<ChunkRange>{{0, 2}, {4, 5}}));
  // Each length is rounded up to a multiple of 32 before adding: 100 becomes 128 and 200 becomes
  // 224.
  EXPECT_EQ(aligned_data_size(64, {{0, 100}, {128, 328}}, 32), 64u + 128 + 224);
}

TEST(Window, RangesRecordReadsOrIsVoid) {
  TempFolder dir;
  auto p = dir / "w.ranges";
  struct Case {
    std::string text;
    std::vector<ByteRange> want;
  };
  // Line ends may be CRLF, lines may be out of order, and blank lines and a leading "+" pass;
  // touching ranges are merged. A single bad line voids the whole record, even after good ones: a
  // stray word, spaces around the dash, or 2^64, which overflows 64 bits.
  for (const auto& c : std::vector<Case>{{"0-10\n20-30\n", {{0, 10}, {20, 30}}},
                                         {"20-30\r\n0-10\r\n", {{0, 10}, {20, 30}}},
                                         {"+0-+10\n10-12\n\n", {{0, 12}}},
                                         {"0-10\nx\n", {}},
                                         {"0-10\n5-18446744073709551616\n", {}},
                                         {"0 - 10\n", {}}}) {
    write_bytes(p, std::vector<std::uint8_t>(c.text.begin(), c.text.end()));
    EXPECT_EQ(read_ranges_record(p), c.want) << c.text;
  }
  // A missing file reads the same as a void record: no ranges.
  EXPECT_TRUE(read_ranges_record(dir / "missing").empty());
  EXPECT_EQ(format_ranges_record({{0, 10}, {20, 30}}), "0-10\n20-30\n");
}

}  // namespace
}  // namespace tavrin::store
