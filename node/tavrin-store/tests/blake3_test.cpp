/*
 * Tests the BLAKE3 code against the b3sum tool and checks chunk verification with stored trees and
 * with proofs. tree_hash writes a tree file that the later tests open again to verify chunks or to
 * produce proofs. Altered data, altered proofs and a foreign root must all be refused.
 */
#include <gtest/gtest.h>

#include "tavrin/store/blake3.hpp"
#include "test_util.hpp"

namespace tavrin::store {
namespace {
using namespace testing;

// Feeds the data in pieces of the given size and leaves the tree file at the given path for the
// caller. Empty data goes straight to finish without an update.
Hash tree_hash(const fs::path& tree, std::span<const std::uint8_t> data, std::size_t piece) {
  auto w = TreeWriter::create(tree);
  EXPECT_TRUE(w) << w.error().message;
  for (std::size_t at = 0; at < data.size(); at += piece)
    EXPECT_TRUE(w->update(data.subspan(at, std::min(piece, data.size() - at))));
  auto h = w->finish();
  EXPECT_TRUE(h) << h.error().message;
  return *h;
}

TEST(Blake3, HashesEqualB3sum) {
  // A missing tool fails the test instead of skipping it, so the comparison cannot go unnoticed.
  if (system("command -v b3sum >/dev/null 2>&1") != 0)
    FAIL() << "b3sum is not installed (scripts/setup)";
  TempFolder dir;
  // The sizes around the chunk edge, and one large enough for several tree levels and SIMD batches.
  for (std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{1025}, std::size_t{2048},
                           std::size_t{3 * 1024 + 5}, std::size_t{9 * 1024 * 1024 + 17}}) {
    auto data = seeded_bytes(size, static_cast<std::uint32_t>(size));
    auto file = dir / "blob";
    write_bytes(file, data);
    std::string want = run_output("b3sum --no-names " + file.string());
    // Keeps the 64 hex digits and drops the newline after them.
    want = want.substr(0, 64);
    EXPECT_EQ(blake3_hash(data).hex(), want) << size;
    EXPECT_EQ(tree_hash(dir / "tree", data, 1000).hex(), want)
        << size;  // pieces across chunk edges
    EXPECT_EQ(tree_hash(dir / "tree", data, 1 << 20).hex(), want) << size;  // large pieces
  }
}

TEST(Blake3, TreeRefusesAFlippedByteAndKeepsTheRest) {
  TempFolder dir;
  // Makes 41 chunks, numbered 0 to 40, the last with only 100 bytes.
  auto data = seeded_bytes(40 * 1024 + 100, 3);
  tree_hash(dir / "tree", data, 4096);
  auto tree = TreeFile::open(dir / "tree", data.size(), false);
  ASSERT_TRUE(tree);
  std::span<const std::uint8_t> all(data);
  EXPECT_TRUE(tree->verify_chunks(0, all));
  EXPECT_TRUE(tree->verify_chunks(7, all.subspan(7 * 1024, 3 * 1024)));
  EXPECT_TRUE(tree->verify_chunks(40, all.subspan(40 * 1024)));  // the short last chunk
  auto bad = data;
  // Byte 8197 lies in chunk 8, the second of the three checked below. The error names that chunk's
  // start, 8192, and not the byte itself.
  bad[8 * 1024 + 5] ^= 1;
  auto r = tree->verify_chunks(7, std::span<const std::uint8_t>(bad).subspan(7 * 1024, 3 * 1024));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the bytes at 8192 do not match the blob's hash");
  // Ranges that are not whole chunks are refused, never checked in part.
  EXPECT_FALSE(tree->verify_chunks(7, all.subspan(7 * 1024, 1000)));
  // Chunk 41 is one past the end, so even a full 1024 bytes are refused there.
  EXPECT_FALSE(tree->verify_chunks(41, all.subspan(0, 1024)));
}

TEST(Blake3, ProofsCheckAnyChunkRangeAgainstTheRoot) {
  TempFolder dir;
  // One short chunk, seven full ones, and fourteen of which the last holds a single byte.
  for (std::size_t size : {std::size_t{500}, std::size_t{1024 * 7}, std::size_t{1024 * 13 + 1}}) {
    auto data = seeded_bytes(size, 11);
    Hash root = tree_hash(dir / "tree", data, 8192);
    auto tree = TreeFile::open(dir / "tree", size, false);
    ASSERT_TRUE(tree);
    std::uint64_t n = tree->shape().chunks();
    // Tries each non-empty range of chunks, so both edges of the tree and its uneven right side
    // are covered.
    for (std::uint64_t a = 0; a < n; ++a) {
      for (std::uint64_t b = a + 1; b <= n; ++b) {
        auto proof = tree->proof(a, b);
        ASSERT_TRUE(proof);
        // The last chunk can be short: for 13313 bytes, chunk 13 alone gives 13313 - 13312 = 1.
        std::size_t len = std::min<std::size_t>(b * 1024, size) - a * 1024;
        std::span<const std::uint8_t> part(data.data() + a * 1024, len);
        auto ok = verify_with_proof(root, size, a, part, *proof);
        ASSERT_TRUE(ok) << size << " " << a << ":" << b << " " << ok.error().message;
        // Every learned node equals the sender's own.
        for (auto& node : *ok) EXPECT_EQ(*tree->node(node.level, node.index), node.cv);
        auto bad = std::vector<std::uint8_t>(part.begin(), part.end());
        bad[len / 2] ^= 0x80;
        EXPECT_FALSE(verify_with_proof(root, size, a, bad, *proof));
        // An empty proof has no node to change or remove. Otherwise both a changed node and a
        // missing one must make the check fail, though the data itself is right.
        if (!proof->empty()) {
          auto forged = *proof;
          forged[0].cv[0] ^= 1;
          EXPECT_FALSE(verify_with_proof(root, size, a, part, forged));
          forged = *proof;
          forged.pop_back();
          EXPECT_FALSE(verify_with_proof(root, size, a, part, forged));
        }
      }
    }
    // A root of other bytes refuses everything.
    auto other = blake3_hash(seeded_bytes(size, 12));
    // The data and the proof are genuine here, and only the root differs.
    EXPECT_FALSE(verify_with_proof(other, size, 0, data, *tree->proof(0, n)));
  }
}

}  // namespace
}  // namespace tavrin::store
