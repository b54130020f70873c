/*
 * Tests the GGUF header parser and the helpers built on it: layer counts, metadata lookup, default
 * names and compact headers. Most inputs are built byte by byte with head and tensor on a
 * GgufWriter, so a case can stop right after the field it is about. The tests compare exact error
 * texts, so rewording a parser message means changing it here as well. The last test reads real
 * vocabulary files from disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tavrin/store/gguf.hpp"
#include "tavrin/store/window.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "test_util.hpp"

namespace tavrin::store {
namespace {
using namespace testing;

// Folds success and failure into one string, so that a header accepted by mistake shows up as "ok"
// in the comparison.
std::string parse_text(const std::vector<std::uint8_t>& b) {
  auto r = parse_gguf_header(b);
  return r ? std::string("ok") : r.error().text();
}

// A header with the given metadata and tensor-table bytes after the fixed head.
GgufWriter head(std::uint64_t tensors, std::uint64_t kvs, std::uint32_t version = 3) {
  GgufWriter w;
  w.b = {'G', 'G', 'U', 'F'};
  w.u32(version);
  w.u64(tensors);
  w.u64(kvs);
  return w;
}

// Appends one entry of the tensor table in file order: name, number of dimensions, dimensions,
// type, offset. The offset counts from the start of the data section, not of the file.
void tensor(GgufWriter& w, const std::string& name, std::vector<std::uint64_t> dims,
            std::uint32_t type, std::uint64_t offset) {
  w.str(name);
  w.u32(static_cast<std::uint32_t>(dims.size()));
  for (auto d : dims) w.u64(d);
  w.u32(type);
  w.u64(offset);
}

TEST(Gguf, EveryPrefixAsksForMoreUntilTheHeaderIsWhole) {
  auto file = make_gguf({.layers = 3, .extra_kv_strings = 5, .tensors = {}});
  auto whole = parse_gguf_header(file);
  ASSERT_TRUE(whole) << whole.error().text();
  // Cuts the header at every length, so that no field can read past the end or mistake a cut for
  // damage.
  for (std::size_t n = 0; n < whole->data_start; ++n) {
    std::vector<std::uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(n));
    auto r = parse_gguf_header(prefix);
    if (r) {
      // Only the zero padding after the tensor table may be missing.
      EXPECT_GE(n, r->data_start - r->alignment) << n;
      continue;
    }
    ASSERT_TRUE(r.error().needs_more()) << n << ": " << r.error().text();
    // The need must exceed what was given, or a reader that grows its prefix would never get
    // further. It must also stay within the header, so that no tensor data is asked for.
    EXPECT_GT(r.error().need, n);
    EXPECT_LE(r.error().need, whole->data_start);
  }
  // Magic and version are complete here, so the parser asks for the whole fixed part at once. With
  // two bytes it can ask only for the magic.
  EXPECT_EQ(parse_text({'G', 'G', 'U', 'F', 3, 0, 0, 0}),
            "the GGUF header needs at least 24 bytes");
  EXPECT_EQ(parse_text({'G', 'G'}), "the GGUF header needs at least 4 bytes");
}

TEST(Gguf, RefusesBadHeadersWithTheirOwnTexts) {
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases;
  auto add = [&](GgufWriter w, std::string msg) {
    cases.emplace_back(w.b, "not a valid GGUF file: " + msg);
  };
  cases.emplace_back(std::vector<std::uint8_t>{'G', 'G', 'M', 'L', 3, 0, 0, 0},
                     "not a valid GGUF file: the file does not start with GGUF");
  // The version 3 with its four bytes swapped, as a big-endian file would show it.
  add(head(0, 0, 0x03000000), "big-endian files are not supported");
  add(head(0, 0, 1), "version 1 is not supported (2 and 3 are)");
  // The top bit makes the count negative when it is read as a signed 64-bit number; the string
  // length and the dimension below use the same value.
  add(head(std::uint64_t{1} << 63, 0), "the tensor count is negative");
  add(head(0, std::uint64_t{1} << 63), "the metadata count is negative");
  {
    auto w = head(0, 1);
    w.u64(std::uint64_t{1} << 63);
    add(w, "a string length is negative");
  }
  {
    auto w = head(0, 1);
    w.u64(std::uint64_t{1} << 40);  // a key that claims a terabyte is refused, never allocated
    add(w, "the header is longer than 268435456 bytes");
  }
  {
    auto w = head(0, 1);
    // The byte FF cannot occur in UTF-8. The type and value that follow are well formed, which
    // leaves the key as the only fault.
    w.str("a\xff");
    w.u32(4);
    w.u32(1);
    add(w, "a metadata key is not UTF-8");
  }
  {
    auto w = head(0, 1);
    w.str("k");
    // The GGUF value types run from 0 to 12, so 13 is the first unknown one.
    w.u32(13);
    add(w, "unknown value type 13");
  }
  {
    auto w = head(0, 2);
    w.kv_u32("k", 1);
    w.kv_u32("k", 2);
    add(w, "the metadata key k appears twice");
  }
  {
    auto w = head(0, 2);  // the second key is refused before its value is wanted
    w.kv_u32("k", 1);
    w.str("k");
    add(w, "the metadata key k appears twice");
  }
  {
    auto w = head(0, 1);
    w.str("k");
    // Type 9 is an array, and the next number is its element type: 9 again here, which would nest
    // them.
    w.u32(9);
    w.u32(9);
    w.u64(1);
    add(w, "arrays of arrays are not supported");
  }
  {
    auto w = head(0, 1);
    w.str("k");
    w.u32(9);
    w.u32(13);
    w.u64(1);
    add(w, "unknown array type 13");
  }
  {
    auto w = head(0, 1);
    w.str("k");
    w.u32(9);
    w.u32(10);
    // Elements of type 10 take 8 bytes, so 2^62 of them need 2^65 bytes, more than 64 bits can
    // hold.
    w.u64(std::uint64_t{1} << 62);
    add(w, "an array length overflows");
  }
  {
    auto w = head(0, 1);
    // 64 would be a valid alignment; only its type, u64, is wrong.
    w.kv_u64("general.alignment", 64);
    add(w, "general.alignment is not a u32");
  }
  {
    auto w = head(0, 1);
    w.kv_u32("general.alignment", 48);
    add(w, "the alignment 48 is not a power of two");
  }
  {
    auto w = head(0, 1);
    w.kv_u32("general.alignment", 0);
    add(w, "the alignment 0 is not a power of two");
  }
  {
    auto w = head(1, 0);
    // One byte over the limit of 63.
    tensor(w, std::string(64, 'x'), {32}, 0, 0);
    add(w, "the tensor name " + std::string(64, 'x') + " is longer than 63 bytes");
  }
  {
    auto w = head(1, 0);
    // C3 starts a two-byte sequence that the end of the name cuts off. Nothing follows the name,
    // so it has to be checked before the rest of the entry is wanted.
    w.str("t\xc3");
    add(w, "a tensor name is not UTF-8");
  }
  {
    auto w = head(2, 0);
    tensor(w, "t", {8}, 0, 0);
    // Offset 32 is right for a second tensor, since eight 4-byte floats fill 32 bytes. The
    // repeated name is thus the only fault.
    tensor(w, "t", {8}, 0, 32);
    add(w, "the tensor t appears twice");
  }
  {
    auto w = head(1, 0);
    tensor(w, "t", {1, 1, 1, 1, 1}, 0, 0);
    add(w, "the tensor t has 5 dimensions (at most 4)");
  }
  {
    auto w = head(1, 0);
    tensor(w, "t", {std::uint64_t{1} << 63}, 0, 0);
    add(w, "a tensor dimension is negative");
  }
  {
    auto w = head(1, 0);
    tensor(w, "t", {8}, 4, 0);
    add(w, "the tensor t has the unknown type 4");
  }
  {
    auto w = head(1, 0);
    // q4_K packs 256 elements to a block, and 4000 is not a multiple of 256.
    tensor(w, "t", {4000}, 12, 0);
    add(w, "the rows of t are not whole blocks of q4_K");
  }
  {
    auto w = head(1, 0);
    // The product of the dimensions is 2^64, one more than 64 bits can hold.
    tensor(w, "t", {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 0, 0);
    add(w, "the shape of t overflows");
  }
  {
    auto w = head(1, 0);
    // The element count still fits, but at 4 bytes each the size is 2^64. This tests the byte size
    // apart from the shape.
    tensor(w, "t", {std::uint64_t{1} << 62}, 0, 0);
    add(w, "the size of t overflows");
  }
  {
    auto w = head(2, 0);
    // 4000 is already a multiple of the default alignment of 32, so the next tensor must follow
    // without a gap.
    tensor(w, "a", {1000}, 0, 0);  // 4000 bytes
    tensor(w, "b", {8}, 0, 4096);
    add(w, "the tensor b lies at 4096, not at 4000");
  }
  {
    auto w = head(1, 0);
    tensor(w, "t", {8}, 0, std::uint64_t{1} << 40);
    add(w, "the tensor t lies at 1099511627776, not at 0");
  }
  for (const auto& [bytes, want] : cases) EXPECT_EQ(parse_text(bytes), want);
}

TEST(Gguf, ReadsValuesLayerCountsAndDefaults) {
  auto w = head(0, 6);
  w.kv_str("general.architecture", "qwen3moe");
  w.kv_u32("qwen3moe.block_count", 48);
  w.kv_u32("qwen3moe.nextn_predict_layers", 1);
  w.str("tokenizer.ggml.tokens");  // an array of strings, followed by more keys
  w.u32(9);
  w.u32(8);
  // The parser keeps only the element type and the count, {8, 10} below, but has to step over all
  // ten strings to reach the next key.
  w.u64(10);
  for (int i = 0; i < 10; ++i) w.str("tok" + std::to_string(i));
  w.str("neg");
  // Type 5 is a signed 32-bit integer. The value is stored as the unsigned bit pattern of -3, and
  // get_uint must not return it as a large number.
  w.u32(5);
  w.u32(static_cast<std::uint32_t>(-3));
  // Invalid UTF-8 in a value is replaced, while in a key it makes the whole header invalid.
  w.kv_str("general.name", "bad\xff name");
  auto f = parse_gguf_header(w.b);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->alignment, 32u);
  // The 48 blocks include one prediction layer, which does not count: 48 - 1 = 47.
  EXPECT_EQ(f->layer_count(), 47u);
  EXPECT_EQ(f->get_uint("qwen3moe", "block_count"), 48u);
  EXPECT_EQ(f->get_uint("general", "architecture"), std::nullopt);
  EXPECT_EQ(f->get_uint("neg", ""), std::nullopt);
  EXPECT_EQ(std::get<GgufArray>(*f->find("tokenizer.ggml.tokens")), (GgufArray{8, 10}));
  EXPECT_EQ(f->get_string("general.name"), "bad\xEF\xBF\xBD name");

  auto w2 = head(0, 3);
  w2.kv_str("general.architecture", "x");
  w2.kv_u32("x.block_count", 48);
  // More prediction layers than blocks must give 0; a plain unsigned 48 - 60 would wrap to a huge
  // number.
  w2.kv_u32("x.nextn_predict_layers", 60);
  EXPECT_EQ(parse_gguf_header(w2.b)->layer_count(), 0u);
}

TEST(Gguf, ArchitectureMetadataAndTheEmbeddingModelTest) {
  using Entries = std::vector<std::pair<std::string, GgufValue>>;
  // The metadata of a model, the architecture expected from it, and whether it should count as an
  // embedding model.
  struct Case {
    Entries metadata;
    std::optional<std::string> architecture;
    bool embedding;
  };
  const std::vector<Case> cases{
      {{{"general.architecture", std::string("bert")}, {"bert.pooling_type", std::uint32_t{1}}},
       "bert",
       true},
      // A chat model: no pooling key of its own architecture (another's does not count).
      {{{"general.architecture", std::string("qwen3")}, {"llama.pooling_type", std::uint32_t{1}}},
       "qwen3",
       false},
      // No architecture: tested as llama.
      {{{"llama.pooling_type", std::uint32_t{2}}}, std::nullopt, true},
      {{{"qwen3.pooling_type", std::uint32_t{2}}}, std::nullopt, false},
      // An architecture that is no string is no architecture.
      {{{"general.architecture", std::uint32_t{7}}, {"llama.pooling_type", std::string("mean")}},
       std::nullopt,
       true},
      // Keys compare byte for byte.
      {{{"general.architecture", std::string("Bert")}, {"bert.pooling_type", std::uint32_t{1}}},
       "Bert",
       false},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    GgufFile f;
    // Filled in directly and not parsed, so these cases need no header bytes.
    f.metadata = c.metadata;
    EXPECT_EQ(gguf_architecture(f), c.architecture);
    EXPECT_EQ(is_embedding_model(f), c.embedding) << (c.architecture ? *c.architecture : "none");
  }
  GgufFile twice;
  // Holds the key k twice, which the parser would refuse; the lookup then takes the first. The key
  // with a trailing space is a different one.
  twice.metadata = {{"k", std::uint32_t{1}}, {"k ", std::uint32_t{2}}, {"k", std::uint32_t{3}}};
  ASSERT_NE(gguf_metadata(twice, "k"), nullptr);
  EXPECT_EQ(std::get<std::uint32_t>(*gguf_metadata(twice, "k")), 1u);
  EXPECT_EQ(std::get<std::uint32_t>(*gguf_metadata(twice, "k ")), 2u);
  EXPECT_EQ(gguf_metadata(twice, "K"), nullptr);
}

TEST(Gguf, DefaultNames) {
  Hash h;
  // Only bytes 0 and 5 are set. The fallback name shows the first six bytes as twelve hex digits,
  // so both ends of that stretch are visible in ab0000000001.
  h.bytes[0] = 0xab;
  h.bytes[5] = 0x01;
  auto named = [&](const std::string& name) {
    auto w = head(0, 1);
    w.kv_str("general.name", name);
    return default_model_name(*parse_gguf_header(w.b), h.bytes);
  };
  // The space and the slash each become a dash, while dashes and blanks at the ends are dropped.
  // If nothing is left, as for "***", the name is made from the hash.
  EXPECT_EQ(named("Qwen3 30B/A3B"), "Qwen3-30B-A3B");
  EXPECT_EQ(named("  --x--  "), "x");
  EXPECT_EQ(named("***"), "model-ab0000000001");
  EXPECT_EQ(default_model_name(*parse_gguf_header(head(0, 0).b), h.bytes), "model-ab0000000001");
}

// Builds a new header for the kept tensors and parses it again, so the writer and the parser are
// checked against each other.
TEST(Gguf, CompactHeaderPacksKeptTensorsAndParsesAgain) {
  auto w = head(2, 1);
  w.kv_str("general.architecture", "llama");
  tensor(w, "a", {25}, 0, 0);    // 100 bytes
  // Tensor a takes 100 bytes, padded to 128 under the default alignment of 32, so b must start at
  // 128.
  tensor(w, "b", {50}, 0, 128);  // 200 bytes
  auto f = parse_gguf_header(w.b);
  ASSERT_TRUE(f) << f.error().text();
  // The raw metadata entries without the 24 fixed bytes before them.
  std::span<const std::uint8_t> meta(w.b.data() + 24, f->metadata_end - 24);
  auto c = compact_gguf_header(*f, meta, f->tensors);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->header.size() % 32, 0u);
  // Positions count from the start of the new file, hence the header size in both; the offsets in
  // the parsed tensor table leave it out.
  EXPECT_EQ(c->positions, (std::vector<std::uint64_t>{c->header.size(), c->header.size() + 128}));
  auto again = parse_gguf_header(c->header);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->tensors[1].offset, 128u);
  EXPECT_EQ(again->data_end, compact_data_length(c->header.size(), f->tensors, 32));
  // Metadata that is one byte short of what the parsed header recorded must be refused.
  EXPECT_FALSE(compact_gguf_header(*f, meta.first(meta.size() - 1), f->tensors));
}

TEST(Gguf, ReadsTheVocabularyFilesOfTheInferenceLibrary) {
  auto dir = vocab_dir();
  if (!fs::exists(dir))
    FAIL() << "no vocabulary files in " << dir << " (scripts/setup fetches them)";
  int seen = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".gguf") continue;
    std::uint64_t size = fs::file_size(e.path());
    // Grow the prefix the way the store does: start small, take what the reader asks for.
    std::size_t have = 65536;
    std::expected<GgufFile, GgufError> r;
    for (;;) {
      std::vector<std::uint8_t> prefix(std::min<std::size_t>(have, size));
      std::ifstream in(e.path(), std::ios::binary);
      in.read(reinterpret_cast<char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
      r = parse_gguf_header(prefix);
      // Also stops when the whole file has been read: a parser that still wants more then fails
      // the assertion below instead of looping forever.
      if (r || !r.error().needs_more() || have >= size) break;
      // Doubling keeps the number of rereads small even if the parser asks for only a few more
      // bytes each time.
      have = std::max<std::size_t>(r.error().need, have * 2);
    }
    ASSERT_TRUE(r) << e.path() << ": " << r.error().text();
    EXPECT_TRUE(r->get_string("general.architecture")) << e.path();
    EXPECT_TRUE(r->find("tokenizer.ggml.model")) << e.path();
    EXPECT_LE(r->metadata_end, size) << e.path();
    ++seen;
  }
  // Guards against an almost empty folder, in which the loop would check next to nothing and still
  // pass.
  EXPECT_GT(seen, 5);
}

}  // namespace
}  // namespace tavrin::store
