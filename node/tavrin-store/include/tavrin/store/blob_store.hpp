#pragma once
// The content-addressed blob store: blobs named by their BLAKE3 hash, each with its hash tree
// beside it, held whole or in verified chunk ranges; tags that name blobs, ordered by their bytes;
// and an index in one LMDB file that a single process holds at a time.
//
// Folder layout under the root: the index (e.g. "blobs.db"), and "data/" with "{hex}.data" for a
// blob whose bytes the store keeps itself and "{hex}.tree" for every blob's tree. A blob imported
// in place keeps its bytes in its own file, which the index names with its size and time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/store/blake3.hpp"
#include "tavrin/store/window.hpp"

namespace tavrin::store {

// The text of the refusal when another process holds the index.
inline constexpr std::string_view kAlreadyOpen = "Database already open by another process";

enum class BlobForm : std::uint8_t { Owned = 0, Reference = 1 };

struct BlobInfo {
  Hash hash;
  std::uint64_t size = 0;
  BlobForm form = BlobForm::Owned;
  bool complete = false;
  std::string path;              // the file of a Reference blob
  std::int64_t mtime_ns = 0;     // its modification time when it was hashed
  std::vector<ChunkRange> held;  // the chunks held, normalized (every chunk when complete)
};

struct TagItem {
  std::string tag;  // the tag's bytes
  Hash hash;
};

struct Holding {
  bool all = false;         // every chunk asked for is held
  std::uint64_t bytes = 0;  // bytes of the chunks asked for that are held
};

// What an import reports while it runs.
struct ImportProgress {
  enum Kind { Size, Hashed } kind;
  std::uint64_t bytes;
};

class BlobStore {
 public:
  // Opens (creating what is missing) the store at root with its index file. A store that another
  // process holds is refused with kAlreadyOpen, of kind Unavailable.
  [[nodiscard]] static Result<std::unique_ptr<BlobStore>> open(const std::filesystem::path& root,
                                                               std::string_view index_name);
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Leaves the index and the files consistent and releases the lock. Later calls fail.
  void shutdown();

  const std::filesystem::path& root() const;
  std::filesystem::path data_path(const Hash& h) const;
  std::filesystem::path tree_path(const Hash& h) const;

  // Tags, in ascending byte order.
  [[nodiscard]] Result<std::vector<TagItem>> list_tags(std::string_view prefix) const;
  [[nodiscard]] Result<std::optional<Hash>> get_tag(std::string_view tag) const;
  [[nodiscard]] Result<void> set_tag(std::string_view tag, const Hash& hash);
  [[nodiscard]] Result<void> delete_tag(std::string_view tag);

  [[nodiscard]] Result<std::optional<BlobInfo>> blob(const Hash& hash) const;

  // Hashes a file and records it as a blob that stays where it is. The file's bytes are read
  // once; progress gets its size first and then the bytes hashed so far.
  [[nodiscard]] Result<Hash> import_file(const std::filesystem::path& path,
                                         const std::function<void(ImportProgress)>& progress);
  // Keeps bytes as a blob of the store's own.
  [[nodiscard]] Result<Hash> add_bytes(std::span<const std::uint8_t> data);

  // Hashes a Reference blob's file again after it changed on disk: when its bytes still give the
  // blob's hash the new time is recorded and true returned; otherwise false.
  [[nodiscard]] Result<bool> recheck_reference(const Hash& hash);

  [[nodiscard]] Result<Holding> holds(const Hash& hash,
                                      const std::vector<ChunkRange>& chunks) const;
  // The parts of chunks (merged) that the store does not hold, in order.
  [[nodiscard]] Result<std::vector<ChunkRange>> missing(
      const Hash& hash, const std::vector<ChunkRange>& chunks) const;

  // Streams the bytes of [begin, end) in ascending pieces, each checked against the blob's tree
  // before it is given out.
  using Sink =
      std::function<Result<void>(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
  [[nodiscard]] Result<void> export_range(const Hash& hash, ByteRange range,
                                          const Sink& sink) const;

  // Checks chunks of a file laid out as the blob (its own file, or a full-length file that holds
  // some of its ranges) against the blob's hash, read in blocks of 8 MiB by up to four threads.
  // Each block's chunk values are hashed up to the root with the sibling values of the stored tree,
  // so that neither the file nor the tree is taken on trust; the tree's own chunk values only say,
  // in a block that fails, which chunks differ (and count only when they hash up to the root
  // themselves; else the whole block is bad). Every chunk asked for must be held here. Gives the
  // chunks that do not match, merged, in order: none when all do. Chunks that the file ends before
  // are bad too.
  [[nodiscard]] Result<std::vector<ChunkRange>> check_file_chunks(
      const Hash& hash, const std::filesystem::path& file,
      const std::vector<ChunkRange>& chunks) const;
  // The same on the bytes the store keeps: its own data file, or the file the blob was imported
  // from.
  [[nodiscard]] Result<std::vector<ChunkRange>> check_chunks(
      const Hash& hash, const std::vector<ChunkRange>& chunks) const;
  // Stops holding chunks whose bytes proved bad, so that a fetch brings them again (the bytes and
  // tree values there are written over then). A blob kept in a file of its own, imported in place,
  // is refused: its bytes can come again only from that file.
  [[nodiscard]] Result<void> drop_chunks(const Hash& hash, const std::vector<ChunkRange>& chunks);

  // The proof of chunks [begin, end) of a whole blob, for a member that fetches them.
  [[nodiscard]] Result<std::vector<TreeNode>> proof(const Hash& hash, ChunkRange chunks) const;
  // Learns a blob's size from a member that sends it: the size is believed only when the bytes
  // of the blob's last chunk under that size, with their proof, give the hash. Keeps that chunk.
  // A blob the store knows already must have the same size.
  [[nodiscard]] Result<void> put_verified_size(const Hash& hash, std::uint64_t blob_size,
                                               std::span<const std::uint8_t> last_chunk,
                                               std::span<const TreeNode> proof);
  // Keeps fetched chunks of a blob of blob_size bytes: the bytes are checked against the hash with
  // the proof before anything is written; then the data, the tree nodes and the held ranges.
  // blob_size must come from trusted metadata (the blob's record, a proven size, a hub's listing):
  // a proof of chunks other than the last one does not bind it.
  [[nodiscard]] Result<void> put_verified_range(const Hash& hash, std::uint64_t blob_size,
                                                std::uint64_t first_chunk,
                                                std::span<const std::uint8_t> data,
                                                std::span<const TreeNode> proof);
  // The two halves of put_verified_range, for a fetch that keeps many slices without waiting for
  // the disk after each: the first checks the bytes and writes them and their tree nodes, and
  // gives the chunks written (none when the blob is whole here already); the second makes what
  // was written durable and only then records it as held. Written chunks that were never kept
  // are not held: a crash between the two loses them, and nothing reads them.
  [[nodiscard]] Result<ChunkRange> write_verified_range(const Hash& hash, std::uint64_t blob_size,
                                                        std::uint64_t first_chunk,
                                                        std::span<const std::uint8_t> data,
                                                        std::span<const TreeNode> proof);
  [[nodiscard]] Result<void> keep_written(const Hash& hash, std::uint64_t blob_size,
                                          std::vector<ChunkRange> written);

  // Notices that the data file of a blob the store keeps itself is gone (deleted from under it)
  // while its record holds bytes of it: the record then holds none of them, so that they are
  // fetched again and written anew, and the text says what was lost. Its tree, its tags and every
  // other blob stay as they are. None when nothing was lost (a file that cannot be looked at counts
  // as there). Writing a blob's bytes notices it too.
  [[nodiscard]] Result<std::optional<std::string>> recover_lost_data(const Hash& hash);

 private:
  struct State;
  explicit BlobStore(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tavrin::store
