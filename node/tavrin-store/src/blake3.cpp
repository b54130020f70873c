/*
 * Builds, stores and checks the BLAKE3 hash tree of a blob as a file of 32-byte nodes, level after
 * level from the chunk values up. TreeShape gives the place of each level; TreeWriter hashes a
 * stream into the lowest level, derives the upper ones from it and returns the root hash. TreeFile
 * reads and writes nodes of such a file and picks the siblings that prove a chunk range. The
 * verify functions fold bytes or chunk values with those siblings up to the expected root, so they
 * need no tree file. A TreeWriter goes through create, any number of updates, then finish once.
 */
#include "tavrin/store/blake3.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "blake3.h"
#include "blake3_kernel.h"
#include "tavrin/common/encoding.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::store {
using platform::File;
namespace {

// Reads exactly n bytes: the tree file is sized for its blob before any node is read.
Result<void> pread_all(const File& f, std::uint8_t* p, std::size_t n, std::uint64_t off) {
  // A short read is turned into an error here, so callers can use the whole buffer without looking
  // at a length.
  auto got = f.pread_full({p, n}, off);
  if (!got) return std::unexpected(got.error());
  if (*got != n) return fail("the hash tree file is shorter than its blob needs");
  return {};
}

Result<void> pwrite_all(File& f, const std::uint8_t* p, std::size_t n, std::uint64_t off) {
  return f.pwrite_all({p, n}, off);
}

std::unexpected<Error> mismatch() {
  return fail(ErrorKind::Corrupt, "the bytes do not match the blob's hash");
}

// Parents of the nodes of one level: pairs from the left, an odd last node carried up.
std::vector<Cv> parents_of(std::span<const Cv> nodes) {
  // Five nodes give two hashed parents plus the fifth node unchanged, three in all. Carrying the
  // odd node up unhashed gives the tree shape that BLAKE3 defines, so folding level by level ends
  // in the standard hash. A single node makes no pair and just moves up.
  std::size_t pairs = nodes.size() / 2;
  std::vector<Cv> up(pairs + nodes.size() % 2);
  if (pairs > 0) tv_b3_parent_cvs(nodes[0].data(), pairs, up[0].data());
  if (nodes.size() % 2 == 1) up.back() = nodes.back();
  return up;
}

}  // namespace

std::string Hash::hex() const { return to_hex(bytes); }

std::optional<Hash> Hash::from_hex(std::string_view text) {
  // The length is checked before decoding: 64 digits make exactly the 32 bytes that the copy below
  // writes into h.
  if (text.size() != 64) return std::nullopt;
  auto b = tavrin::from_hex(text);
  if (!b) return std::nullopt;
  Hash h;
  std::copy(b->begin(), b->end(), h.bytes.begin());
  return h;
}

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Blake3Hasher::~Blake3Hasher() = default;
void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_->h, data.data(), data.size());
}
// Finalizing does not change the hasher, so finish can be called midway and update continued
// afterwards.
Hash Blake3Hasher::finish() const {
  Hash out;
  blake3_hasher_finalize(&state_->h, out.bytes.data(), out.bytes.size());
  return out;
}

Hash blake3_hash(std::span<const std::uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finish();
}

// Level 0 has one node per chunk and each further level half as many, rounded up, down to a single
// node. A blob of 5,000 bytes has 5 chunks, so counts are 5, 3, 2, 1, offsets are 0, 5, 8, 10 and
// total_nodes is 11. An empty blob still counts as one chunk, so each shape has at least one
// level.
TreeShape TreeShape::of(std::uint64_t size) {
  TreeShape s;
  s.size = size;
  std::uint64_t n = size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
  s.counts.push_back(n);
  while (s.counts.back() > 1) s.counts.push_back((s.counts.back() + 1) / 2);
  std::uint64_t at = 0;
  for (auto c : s.counts) {
    s.offsets.push_back(at);
    at += c;
  }
  s.total_nodes = at;
  return s;
}

// Splits data into whole chunks and at most one short one, which can only be the last. 2,500 bytes
// give two whole chunks and one of 452 bytes at index first_chunk + 2. Empty data gives one value,
// that of the empty chunk, so the result is never empty and callers may take its first element.
std::vector<Cv> chunk_values(std::uint64_t first_chunk, std::span<const std::uint8_t> data) {
  std::size_t whole = data.size() / kChunkSize;
  std::size_t rest = data.size() % kChunkSize;
  std::vector<Cv> out(whole + ((rest > 0 || data.empty()) ? 1 : 0));
  if (whole > 0) tv_b3_chunk_cvs(data.data(), whole, first_chunk, out[0].data());
  if (rest > 0 || data.empty())
    tv_b3_partial_chunk_cv(data.data() + whole * kChunkSize, rest, first_chunk + whole,
                           out.back().data());
  return out;
}

// ---------------------------------------------------------------------------------------------
// TreeWriter

struct TreeWriter::State {
  File file;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t chunk = 0;            // next chunk index
  std::vector<std::uint8_t> pending;  // the bytes of a chunk not yet whole
  std::vector<std::uint8_t> head;     // the first chunk's bytes, for a one-chunk blob's root
  std::vector<Cv> out;                // chunk values not yet written
  // chunk already counts the values waiting in out, so the first of them belongs at index chunk -
  // out.size(). The values are dropped even when the write fails; after an error the tree cannot
  // be completed and the caller gives it up.
  Result<void> flush_out() {
    if (out.empty()) return {};
    auto r = pwrite_all(file, out[0].data(), out.size() * 32, (chunk - out.size()) * 32);
    out.clear();
    return r;
  }
  Result<void> add_whole(const std::uint8_t* p, std::size_t chunks) {
    std::size_t at = out.size();
    out.resize(at + chunks);
    tv_b3_chunk_cvs(p, chunks, chunk, out[at].data());
    chunk += chunks;
    // 32,768 values are 1 MiB of tree for 32 MiB of blob, so the memory held stays bounded however
    // long the stream is.
    if (out.size() >= 32768) return flush_out();
    return {};
  }
};

TreeWriter::TreeWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
TreeWriter::TreeWriter(TreeWriter&&) noexcept = default;
TreeWriter& TreeWriter::operator=(TreeWriter&&) noexcept = default;
TreeWriter::~TreeWriter() = default;
std::uint64_t TreeWriter::size() const { return s_->size; }

Result<TreeWriter> TreeWriter::create(const std::filesystem::path& path) {
  auto s = std::make_unique<State>();
  s->path = path;
  auto f = File::open(path, platform::FileAccess::ReadWrite, platform::FileCreation::Truncate);
  if (!f) return fail(fmt::format("{}: {}", path.string(), f.error().message));
  s->file = std::move(*f);
  return TreeWriter(std::move(s));
}

// Takes pieces of any length. With 1,500 bytes and then 1,000, the first call hashes chunk 0 and
// leaves 476 bytes pending; the second fills them up with 548, hashes chunk 1 and leaves 452.
// pending is always shorter than a chunk between calls, and a chunk that is never filled waits for
// finish.
Result<void> TreeWriter::update(std::span<const std::uint8_t> data) {
  auto& s = *s_;
  if (s.head.size() < kChunkSize) {
    std::size_t take = std::min<std::size_t>(kChunkSize - s.head.size(), data.size());
    s.head.insert(s.head.end(), data.begin(), data.begin() + take);
  }
  s.size += data.size();
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (!s.pending.empty()) {
    std::size_t take = std::min<std::size_t>(kChunkSize - s.pending.size(), n);
    s.pending.insert(s.pending.end(), p, p + take);
    p += take;
    n -= take;
    if (s.pending.size() < kChunkSize) return {};
    auto r = s.add_whole(s.pending.data(), 1);
    s.pending.clear();
    if (!r) return r;
  }
  std::size_t whole = n / kChunkSize;
  // Keep a last whole chunk back only when nothing follows it: a whole chunk's value does not
  // depend on whether it is the last, so every whole chunk can be hashed at once.
  if (whole > 0) {
    auto r = s.add_whole(p, whole);
    if (!r) return r;
  }
  s.pending.assign(p + whole * kChunkSize, p + n);
  return {};
}

Result<Hash> TreeWriter::finish() {
  auto& s = *s_;
  auto fail_path = [&](const Error& e) {
    return fail(fmt::format("{}: {}", s.path.string(), e.message));
  };
  // The last short chunk is hashed here, or the empty chunk when no byte ever came. chunk is
  // raised together with out, since flush_out derives the file position from both.
  if (!s.pending.empty() || s.size == 0) {
    Cv cv;
    tv_b3_partial_chunk_cv(s.pending.data(), s.pending.size(), s.chunk, cv.data());
    s.out.push_back(cv);
    ++s.chunk;
    s.pending.clear();
  }
  if (auto r = s.flush_out(); !r) return fail_path(r.error());
  TreeShape shape = TreeShape::of(s.size);
  // Build each level from the one below it, reading it back in blocks of an even node count.
  constexpr std::uint64_t kBlock = 65536;
  std::vector<Cv> buf;
  for (std::size_t l = 0; l + 1 < shape.counts.size(); ++l) {
    std::uint64_t count = shape.counts[l];
    // kBlock is even, so pairs are never split between blocks and at / 2 is exact: the block at
    // node 65,536 writes its parents from node 32,768 of the next level. Only the last block can
    // have an odd node to carry.
    for (std::uint64_t at = 0; at < count; at += kBlock) {
      std::uint64_t n = std::min(kBlock, count - at);
      buf.resize(n);
      if (auto r = pread_all(s.file, buf[0].data(), n * 32, shape.node_offset(l, at)); !r)
        return fail_path(r.error());
      auto up = parents_of(buf);
      if (auto r =
              pwrite_all(s.file, up[0].data(), up.size() * 32, shape.node_offset(l + 1, at / 2));
          !r)
        return fail_path(r.error());
    }
  }
  Hash root;
  // The root hash is not the top node of the file: BLAKE3 marks the final compression with a root
  // flag, while the stored nodes are plain chaining values. One chunk is therefore hashed again
  // from its kept bytes, and a larger tree from the two nodes of the level below the top.
  if (shape.chunks() == 1) {
    root = blake3_hash(s.head);
  } else {
    std::array<std::uint8_t, 64> pair;
    std::size_t below_top = shape.counts.size() - 2;
    if (auto r = pread_all(s.file, pair.data(), 64, shape.node_offset(below_top, 0)); !r)
      return fail_path(r.error());
    tv_b3_root_of_children(pair.data(), root.bytes.data());
  }
  // The tree is on disk and closed before the root is returned, so a caller can rename the file
  // into place next.
  if (auto r = s.file.sync(); !r) return fail_path(r.error());
  s.file.close();
  return root;
}

// ---------------------------------------------------------------------------------------------
// TreeFile

struct TreeFile::State {
  File file;
  std::filesystem::path path;
  TreeShape shape;
};

TreeFile::TreeFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
TreeFile::TreeFile(TreeFile&&) noexcept = default;
TreeFile& TreeFile::operator=(TreeFile&&) noexcept = default;
TreeFile::~TreeFile() = default;
const TreeShape& TreeFile::shape() const { return s_->shape; }

Result<TreeFile> TreeFile::open(const std::filesystem::path& path, std::uint64_t blob_size,
                                bool writable) {
  auto s = std::make_unique<State>();
  s->path = path;
  s->shape = TreeShape::of(blob_size);
  auto f = writable ? File::open(path, platform::FileAccess::ReadWrite,
                                 platform::FileCreation::CreateIfMissing)
                    : File::open(path, platform::FileAccess::Read);
  if (!f) return fail(fmt::format("{}: {}", path.string(), f.error().message));
  s->file = std::move(*f);
  // The full length is set at once, so every node has its fixed place and nodes can be put in any
  // order. A read-only open does not compare lengths; a file that is too short shows up when a
  // node is read.
  if (writable)
    if (auto r = s->file.set_length(s->shape.file_size()); !r)
      return fail(fmt::format("{}: {}", path.string(), r.error().message));
  return TreeFile(std::move(s));
}

Result<Cv> TreeFile::node(std::size_t level, std::uint64_t index) const {
  const auto& sh = s_->shape;
  if (level >= sh.counts.size() || index >= sh.counts[level])
    return fail("no such node in the hash tree");
  Cv cv;
  if (auto r = pread_all(s_->file, cv.data(), 32, sh.node_offset(level, index)); !r)
    return fail(fmt::format("{}: {}", s_->path.string(), r.error().message));
  return cv;
}

Result<void> TreeFile::put(const TreeNode& n) {
  const auto& sh = s_->shape;
  if (n.level >= sh.counts.size() || n.index >= sh.counts[n.level])
    return fail("no such node in the hash tree");
  if (auto r = pwrite_all(s_->file, n.cv.data(), 32, sh.node_offset(n.level, n.index)); !r)
    return fail(fmt::format("{}: {}", s_->path.string(), r.error().message));
  return {};
}

// Nodes at level 0 with indices 4, 5, 6 followed by level 1 with 2, 3 make two writes, of 96 and
// 64 bytes. When a later node is refused, the runs before it have already been written.
Result<void> TreeFile::put_all(std::span<const TreeNode> nodes) {
  // Nodes of one level with consecutive indices lie side by side in the file: one write each run,
  // not one per node (a slice of 1 MiB brings about two thousand).
  const auto& sh = s_->shape;
  std::vector<std::uint8_t> run;
  for (std::size_t i = 0; i < nodes.size();) {
    const TreeNode& first = nodes[i];
    if (first.level >= sh.counts.size() || first.index >= sh.counts[first.level])
      return fail("no such node in the hash tree");
    std::size_t j = i + 1;
    // The bound on the index ends a run at the level's last node, so it cannot spill into the next
    // level's nodes; a node beyond it then starts the next run and is refused there.
    while (j < nodes.size() && nodes[j].level == first.level &&
           nodes[j].index == first.index + (j - i) && nodes[j].index < sh.counts[first.level])
      ++j;
    run.resize((j - i) * 32);
    for (std::size_t k = i; k < j; ++k)
      std::memcpy(run.data() + (k - i) * 32, nodes[k].cv.data(), 32);
    if (auto r =
            pwrite_all(s_->file, run.data(), run.size(), sh.node_offset(first.level, first.index));
        !r)
      return fail(fmt::format("{}: {}", s_->path.string(), r.error().message));
    i = j;
  }
  return {};
}

Result<void> TreeFile::sync() {
  if (auto r = s_->file.sync(); !r)
    return fail(fmt::format("{}: {}", s_->path.string(), r.error().message));
  return {};
}

namespace {

// Checks that data starting at first_chunk is whole chunks, short only at the blob's end.
Result<std::uint64_t> chunk_span(const TreeShape& sh, std::uint64_t first_chunk, std::size_t len) {
  // For a blob of 2,500 bytes, 452 bytes from chunk 2 end at min(3072, 2500) and pass, while 500
  // bytes from chunk 0 do not reach 1,024 and are refused. Empty data passes only for the empty
  // blob, whose single chunk has no bytes.
  std::uint64_t n = sh.chunks();
  if (first_chunk >= n)
    return fail(fmt::format("chunk {} lies beyond the blob's {} chunks", first_chunk, n));
  std::uint64_t start = first_chunk * kChunkSize;
  std::uint64_t end_chunk = first_chunk + (len == 0 ? 1 : (len + kChunkSize - 1) / kChunkSize);
  std::uint64_t want_end = std::min(end_chunk * kChunkSize, sh.size);
  if (end_chunk > n || start + len != want_end)
    return fail(fmt::format("{} bytes from chunk {} are not whole chunks of a blob of {} bytes",
                            len, first_chunk, sh.size));
  return end_chunk;
}

}  // namespace

Result<void> TreeFile::verify_chunks(std::uint64_t first_chunk,
                                     std::span<const std::uint8_t> data) const {
  // Compares with the level 0 values stored in the tree file and does not climb to the root, so it
  // is as good as the stored tree. The first chunk that differs gives the Corrupt error with its
  // byte offset.
  auto end = chunk_span(s_->shape, first_chunk, data.size());
  if (!end) return std::unexpected(end.error());
  auto got = chunk_values(first_chunk, data);
  std::vector<Cv> want(got.size());
  if (auto r = pread_all(s_->file, want[0].data(), want.size() * 32,
                         s_->shape.node_offset(0, first_chunk));
      !r)
    return fail(fmt::format("{}: {}", s_->path.string(), r.error().message));
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return fail(ErrorKind::Corrupt, fmt::format("the bytes at {} do not match the blob's hash",
                                                  (first_chunk + i) * kChunkSize));
  return {};
}

Result<std::vector<Cv>> TreeFile::stored_chunk_values(std::uint64_t first_chunk,
                                                      std::uint64_t end_chunk) const {
  const auto& sh = s_->shape;
  if (first_chunk >= end_chunk || end_chunk > sh.chunks())
    return fail("the chunk range lies outside the blob");
  std::vector<Cv> out(end_chunk - first_chunk);
  if (auto r = pread_all(s_->file, out[0].data(), out.size() * 32, sh.node_offset(0, first_chunk));
      !r)
    return fail(fmt::format("{}: {}", s_->path.string(), r.error().message));
  return out;
}

// Walks up from the range and takes the left neighbour when a is odd and the right one when b is
// odd, unless b is the level's end, where the odd node is carried up and has no sibling. For
// chunks 1 to 3 (exclusive) of 5 this gives node 0 and node 3 of level 0, then node 1 of level 2.
// fold_to_root expects this very order.
Result<std::vector<TreeNode>> TreeFile::proof(std::uint64_t first_chunk,
                                              std::uint64_t end_chunk) const {
  const auto& sh = s_->shape;
  if (first_chunk >= end_chunk || end_chunk > sh.chunks())
    return fail("the chunk range lies outside the blob");
  std::vector<TreeNode> out;
  std::uint64_t a = first_chunk, b = end_chunk;
  for (std::size_t l = 0; sh.counts[l] > 1; ++l) {
    std::uint64_t c = sh.counts[l];
    if (a % 2 == 1) {
      auto cv = node(l, a - 1);
      if (!cv) return std::unexpected(cv.error());
      out.push_back({static_cast<std::uint32_t>(l), a - 1, *cv});
    }
    if (b % 2 == 1 && b < c) {
      auto cv = node(l, b);
      if (!cv) return std::unexpected(cv.error());
      out.push_back({static_cast<std::uint32_t>(l), b, *cv});
    }
    a /= 2;
    b = (b + 1) / 2;
  }
  return out;
}

namespace {

// Hashes the values of chunks [a, b) up to the root with the proof's sibling nodes, in the order
// TreeFile::proof gives them. `learned`, when given, gets every node known on the way.
Result<void> fold_to_root(const TreeShape& sh, const Hash& root, std::uint64_t a, std::uint64_t b,
                          std::vector<Cv> level, std::span<const TreeNode> proof,
                          std::vector<TreeNode>* learned) {
  // Needs a blob of at least two chunks: the loop ends at the level with two nodes, which a
  // one-chunk tree lacks. Both callers deal with that case before.
  std::size_t next = 0;
  auto take = [&](std::size_t l, std::uint64_t index) -> std::optional<Cv> {
    if (next >= proof.size() || proof[next].level != l || proof[next].index != index)
      return std::nullopt;
    return proof[next++].cv;
  };
  for (std::size_t l = 0;; ++l) {
    std::uint64_t c = sh.counts[l];
    // After these two steps level covers [a, b) with a even and b even or equal to the level's
    // count, so parents_of pairs true siblings. A node of the proof with another level or index
    // than the one due is refused.
    if (a % 2 == 1) {
      auto cv = take(l, a - 1);
      if (!cv) return fail("the proof does not fit the range");
      level.insert(level.begin(), *cv);
      --a;
    }
    if (b % 2 == 1 && b < c) {
      auto cv = take(l, b);
      if (!cv) return fail("the proof does not fit the range");
      level.push_back(*cv);
      ++b;
    }
    // These nodes are unproven until the root matches, so learned may be used only after success.
    // It holds the range and its siblings on each level below the top.
    if (learned)
      for (std::uint64_t i = 0; i < level.size(); ++i)
        learned->push_back({static_cast<std::uint32_t>(l), a + i, level[i]});
    // Both children of the root are in level now, whatever range was given, because the missing
    // one was just taken from the proof.
    if (c == 2) {
      Hash got;
      tv_b3_root_of_children(level[0].data(), got.bytes.data());
      if (got != root) return mismatch();
      break;
    }
    level = parents_of(level);
    a /= 2;
    b = (b + 1) / 2;
  }
  // Nodes left over mean that the proof was made for another range or size.
  if (next != proof.size()) return fail("the proof does not fit the range");
  return {};
}

}  // namespace

Result<std::vector<TreeNode>> verify_with_proof(const Hash& root, std::uint64_t blob_size,
                                                std::uint64_t first_chunk,
                                                std::span<const std::uint8_t> data,
                                                std::span<const TreeNode> proof) {
  TreeShape sh = TreeShape::of(blob_size);
  auto end = chunk_span(sh, first_chunk, data.size());
  if (!end) return std::unexpected(end.error());
  std::vector<TreeNode> learned;
  auto level = chunk_values(first_chunk, data);
  // A single chunk has no siblings, and its root carries the root flag, so the bytes are hashed as
  // a whole. The chunk value is still returned for the tree file.
  if (sh.chunks() == 1) {
    if (!proof.empty()) return fail("the proof does not fit the range");
    if (blake3_hash(data) != root) return mismatch();
    learned.push_back({0, 0, level[0]});
    return learned;
  }
  if (auto r = fold_to_root(sh, root, first_chunk, *end, std::move(level), proof, &learned); !r)
    return std::unexpected(r.error());
  return learned;
}

Result<void> verify_values_with_proof(const Hash& root, std::uint64_t blob_size,
                                      std::uint64_t first_chunk, std::span<const Cv> values,
                                      std::span<const TreeNode> proof) {
  TreeShape sh = TreeShape::of(blob_size);
  if (sh.chunks() == 1)
    return fail(ErrorKind::Invalid, "a blob of one chunk is checked by its bytes");
  // The length is compared with what remains after first_chunk, so a huge first_chunk cannot
  // overflow a sum and slip through.
  if (values.empty() || first_chunk >= sh.chunks() || values.size() > sh.chunks() - first_chunk)
    return fail(ErrorKind::Invalid, "the chunk range lies outside the blob");
  return fold_to_root(sh, root, first_chunk, first_chunk + values.size(),
                      {values.begin(), values.end()}, proof, nullptr);
}

}  // namespace tavrin::store
