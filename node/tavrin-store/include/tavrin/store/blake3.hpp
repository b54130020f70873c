#pragma once
// BLAKE3 hashes and the hash tree kept beside every blob. The tree holds the chaining value of
// every 1,024-byte chunk (level 0) and of every parent above them, level by level, so that any
// chunk-aligned range of a blob can be checked on its own: against the stored tree when the tree
// is already trusted, or against the root hash with the sibling values of a proof.
#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"

namespace tavrin::store {

inline constexpr std::uint64_t kChunkSize = 1024;

struct Hash {
  std::array<std::uint8_t, 32> bytes{};
  std::string hex() const;
  static std::optional<Hash> from_hex(std::string_view text);  // 64 hexadecimal digits
  auto operator<=>(const Hash&) const = default;
};
using Cv = std::array<std::uint8_t, 32>;

Hash blake3_hash(std::span<const std::uint8_t> data);

// Incremental plain BLAKE3 hashing, as b3sum computes it.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(std::span<const std::uint8_t> data);
  Hash finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The shape of a blob's tree: level 0 has one node per chunk (one chunk for an empty blob);
// each level above pairs the nodes of the one below from the left, an odd last node moving up
// unchanged, until one node is left.
struct TreeShape {
  std::uint64_t size = 0;
  std::vector<std::uint64_t> counts;   // nodes per level
  std::vector<std::uint64_t> offsets;  // first node of each level, counted in nodes
  std::uint64_t total_nodes = 0;

  static TreeShape of(std::uint64_t size);
  std::uint64_t chunks() const { return counts[0]; }
  std::uint64_t file_size() const { return total_nodes * 32; }
  std::uint64_t node_offset(std::size_t level, std::uint64_t index) const {
    return (offsets[level] + index) * 32;
  }
};

// Builds a tree from a blob's bytes in order into a file, and returns the blob's hash.
class TreeWriter {
 public:
  [[nodiscard]] static Result<TreeWriter> create(const std::filesystem::path& path);
  TreeWriter(TreeWriter&&) noexcept;
  TreeWriter& operator=(TreeWriter&&) noexcept;
  ~TreeWriter();
  [[nodiscard]] Result<void> update(std::span<const std::uint8_t> data);
  // Writes the levels above the chunks, flushes the file and returns the blob's hash.
  [[nodiscard]] Result<Hash> finish();
  std::uint64_t size() const;

 private:
  struct State;
  explicit TreeWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One node of a tree, as a proof carries it.
struct TreeNode {
  std::uint32_t level = 0;
  std::uint64_t index = 0;
  Cv cv{};
  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// Read and write access to a stored tree file.
class TreeFile {
 public:
  [[nodiscard]] static Result<TreeFile> open(const std::filesystem::path& path,
                                             std::uint64_t blob_size, bool writable);
  TreeFile(TreeFile&&) noexcept;
  TreeFile& operator=(TreeFile&&) noexcept;
  ~TreeFile();
  const TreeShape& shape() const;
  [[nodiscard]] Result<Cv> node(std::size_t level, std::uint64_t index) const;
  [[nodiscard]] Result<void> put(const TreeNode& node);
  [[nodiscard]] Result<void> put_all(std::span<const TreeNode> nodes);
  [[nodiscard]] Result<void> sync();
  // Checks bytes that begin at chunk first_chunk (the last chunk may be short only at the blob's
  // end) against the stored chunk values. Fails with the first chunk that differs.
  [[nodiscard]] Result<void> verify_chunks(std::uint64_t first_chunk,
                                           std::span<const std::uint8_t> data) const;
  // The values that the tree holds for chunks [first, end): trusted only as far as they hash up
  // to the root (verify_values_with_proof); a chunk the blob's store does not hold reads as zeros.
  [[nodiscard]] Result<std::vector<Cv>> stored_chunk_values(std::uint64_t first_chunk,
                                                            std::uint64_t end_chunk) const;
  // The sibling nodes that prove chunks [first, end) against the root hash.
  [[nodiscard]] Result<std::vector<TreeNode>> proof(std::uint64_t first_chunk,
                                                    std::uint64_t end_chunk) const;

 private:
  struct State;
  explicit TreeFile(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The chaining values of the chunks in data, the first at index first_chunk; the bytes must be
// whole chunks except at the blob's end.
std::vector<Cv> chunk_values(std::uint64_t first_chunk, std::span<const std::uint8_t> data);

// Checks data (chunks from first_chunk, as above) of a blob of blob_size bytes against the root
// hash with the proof's sibling nodes. On success returns every node it learned or computed
// (the chunks' own values included), for the caller to keep in its tree file.
[[nodiscard]] Result<std::vector<TreeNode>> verify_with_proof(const Hash& root,
                                                              std::uint64_t blob_size,
                                                              std::uint64_t first_chunk,
                                                              std::span<const std::uint8_t> data,
                                                              std::span<const TreeNode> proof);
// The same from the chunks' values (chunk_values of their bytes), for a check that reads its
// bytes in blocks. A blob of one chunk has no such check: its root is the hash of its bytes.
[[nodiscard]] Result<void> verify_values_with_proof(const Hash& root, std::uint64_t blob_size,
                                                    std::uint64_t first_chunk,
                                                    std::span<const Cv> values,
                                                    std::span<const TreeNode> proof);

}  // namespace tavrin::store
