/*
 * Keeps blobs under their BLAKE3 hash: an LMDB index maps tags to hashes and hashes to records,
 * and a data folder holds each blob's tree file and, unless the record names an imported file, its
 * bytes. Bytes arrive by import, by add_bytes or as verified ranges, and the record is written
 * last, so it names only what is already in place. Reads look up the record, then check each block
 * against the tree before passing it on. State carries the index lock, the LMDB environment and
 * the two mutexes that all methods share; after shutdown, index access fails.
 */
#include "tavrin/store/blob_store.hpp"

#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "tavrin/common/byte_order.hpp"
#include "tavrin/common/lmdb.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/platform/this_process.hpp"

namespace tavrin::store {
namespace fs = std::filesystem;
using platform::File;
using platform::FileAccess;

namespace {

// A whole multiple of the chunk size, 8,192 chunks, so that a block of a file can be checked chunk
// by chunk without bytes left over.
constexpr std::size_t kReadBlock = 8u << 20;
constexpr unsigned kCheckThreads = 4;
constexpr std::uint8_t kRecordVersion = 1;

std::string_view key_of(const Hash& h) { return lmdb::bytes_of(h.bytes); }

// The index record of one blob, its integers little-endian.
Bytes encode_blob(const BlobInfo& info) {
  // The layout is three bytes (version, form, complete), then size, time and path length, the
  // path, the number of held ranges and the ranges. A record without a path and with two ranges
  // takes 3 + 24 + 8 + 32 = 67 bytes. A complete blob stores no ranges, since decode_blob rebuilds
  // the one range from the size; a record with complete set therefore loses whatever held says.
  Bytes b;
  b.push_back(kRecordVersion);
  b.push_back(static_cast<std::uint8_t>(info.form));
  b.push_back(info.complete ? 1 : 0);
  append_little_u64(b, info.size);
  append_little_u64(b, static_cast<std::uint64_t>(info.mtime_ns));
  append_little_u64(b, info.path.size());
  b.insert(b.end(), info.path.begin(), info.path.end());
  append_little_u64(b, info.complete ? 0 : info.held.size());
  if (!info.complete)
    for (const auto& r : info.held) {
      append_little_u64(b, r.begin);
      append_little_u64(b, r.end);
    }
  return b;
}

std::uint64_t chunk_count(std::uint64_t size) {
  return size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
}

// Reads what encode_blob wrote and checks each length against the bytes left before using it, so a
// cut or damaged record gives an error instead of a read past its end. at never passes b.size(),
// which keeps the subtractions from wrapping.
Result<BlobInfo> decode_blob(const Hash& h, std::span<const std::uint8_t> b) {
  std::size_t at = 0;
  auto bad = [] { return fail("a damaged blob record in the index"); };
  auto u64 = [&](std::uint64_t& v) {
    if (b.size() - at < 8) return false;
    v = boost::endian::load_little_u64(b.data() + at);
    at += 8;
    return true;
  };
  if (b.size() < 3 || b[0] != kRecordVersion || b[1] > 1) return bad();
  BlobInfo info;
  info.hash = h;
  info.form = static_cast<BlobForm>(b[1]);
  info.complete = b[2] != 0;
  at = 3;
  std::uint64_t mtime, path_len, held;
  if (!u64(info.size) || !u64(mtime) || !u64(path_len) || path_len > b.size() - at) return bad();
  info.mtime_ns = static_cast<std::int64_t>(mtime);
  info.path.assign(reinterpret_cast<const char*>(b.data() + at), path_len);
  at += path_len;
  // Each range takes 16 bytes, so a count larger than the rest can hold is refused before the loop
  // starts.
  if (!u64(held) || held > (b.size() - at) / 16) return bad();
  for (std::uint64_t i = 0; i < held; ++i) {
    ChunkRange r;
    if (!u64(r.begin) || !u64(r.end)) return bad();
    info.held.push_back(r);
  }
  // A complete blob of 5,000 bytes gets the single range {0, 5}, so that holds and missing need no
  // special case for it.
  if (info.complete) info.held = {{0, chunk_count(info.size)}};
  return info;
}

// Gives sorted, disjoint ranges without empty ones; ranges that only touch are joined as well, so
// {5, 8}, {0, 3}, {3, 5} become {0, 8}. The walks over held ranges in this file and the test for
// completeness in keep_written rely on this form.
std::vector<ChunkRange> merge_chunks(std::vector<ChunkRange> rs) {
  std::sort(rs.begin(), rs.end(),
            [](const ChunkRange& a, const ChunkRange& b) { return a.begin < b.begin; });
  std::vector<ChunkRange> out;
  for (const auto& r : rs) {
    if (r.begin >= r.end) continue;
    if (!out.empty() && r.begin <= out.back().end)
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  return out;
}

}  // namespace

// mu guards closed and the transactions and is held only for one index access; blob_writer spans a
// whole change of a record and its files. The order is blob_writer first, then mu inside read_blob
// or put_blob. Neither of those may be called with mu held, as the mutex is not recursive.
struct BlobStore::State {
  fs::path root;
  fs::path index;
  File lock;  // the index file, locked for the store's whole life
  lmdb::Env env;
  lmdb::Table tags;
  lmdb::Table blobs;
  mutable std::mutex mu;
  // One change of a blob's record at a time: a read of the record, the files, then its write.
  std::mutex blob_writer;
  bool closed = false;
  std::atomic<std::uint64_t> temp_counter{0};

  // Closes the environment before the members go, so the lock on the index file outlasts it, also
  // when open fails halfway and no BlobStore exists to shut down.
  ~State() { env.close(); }

  // An unknown blob gives an empty optional and a damaged record an error. The value is decoded
  // while the transaction is open, because LMDB's memory may be used only until then; the BlobInfo
  // has its own copies.
  Result<std::optional<BlobInfo>> get_blob(const lmdb::Txn& txn, const Hash& h) const {
    auto v = txn.get(blobs, key_of(h));
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<BlobInfo>{};
    auto info = decode_blob(h, lmdb::as_bytes(**v));
    if (!info) return std::unexpected(info.error());
    return std::optional<BlobInfo>(std::move(*info));
  }

  // Replaces the whole record. A caller that changes an earlier record holds blob_writer from its
  // read to this call, or it could overwrite a change made in between.
  Result<void> put_blob(const BlobInfo& info) {
    std::lock_guard guard(mu);
    if (closed) return fail("the blob store is shut down");
    auto txn = lmdb::Txn::write(env);
    if (!txn) return std::unexpected(txn.error());
    Bytes rec = encode_blob(info);
    if (auto r = txn->put(blobs, key_of(info.hash), lmdb::bytes_of(rec)); !r) return r;
    return txn->commit();
  }

  // Gives a copy of the record as it is now; once mu is released, another thread may change the
  // index while the caller still works with the copy.
  Result<std::optional<BlobInfo>> read_blob(const Hash& h) const {
    std::lock_guard guard(mu);
    if (closed) return fail("the blob store is shut down");
    auto txn = lmdb::Txn::read(env);
    if (!txn) return std::unexpected(txn.error());
    return get_blob(*txn, h);
  }

  // With blob_writer held: a record of an owned blob that holds bytes while its data file is
  // certainly gone holds none from now on. Gives what was lost, none when nothing was.
  Result<std::optional<std::string>> forget_lost_data(const fs::path& data,
                                                      const std::optional<BlobInfo>& info) {
    if (!info || info->form != BlobForm::Owned || info->held.empty())
      return std::optional<std::string>{};
    std::error_code ec;
    // A failed look, for example for lack of permission, does not prove the file gone, so the
    // record then stays as it is.
    if (fs::exists(data, ec) || ec) return std::optional<std::string>{};
    // Both ends are cut to the blob's size because its last chunk may be short: chunks {3, 5} of
    // 5,000 bytes count min(5120, 5000) - 3072 = 1,928 bytes.
    std::uint64_t bytes = 0;
    for (const auto& h : info->held)
      bytes +=
          std::min(h.end * kChunkSize, info->size) - std::min(h.begin * kChunkSize, info->size);
    BlobInfo emptied = *info;
    emptied.held.clear();
    emptied.complete = false;
    if (auto r = put_blob(emptied); !r) return std::unexpected(r.error());
    return std::optional<std::string>(fmt::format(
        "this device's store lost its data file {} ({} bytes of the blob {} were there); it holds "
        "none of them now, and they are fetched again",
        data.string(), bytes, info->hash.hex()));
  }

  fs::path temp_tree() {
    // The counter gives imports running at once different names. The file lies in the data folder,
    // beside its final place, so a rename can move it there without copying.
    return root / "data" /
           fmt::format(".import-{}-{}.tree", platform::this_process_id(), temp_counter++);
  }
};

BlobStore::BlobStore(std::unique_ptr<State> s) : s_(std::move(s)) {}
BlobStore::~BlobStore() { shutdown(); }

// The lock is taken before LMDB opens the file, so a second process is turned away without
// touching the index. A lock held elsewhere is reported with kind Unavailable; other failures
// carry the path. Both tables are opened in a write transaction, and in LMDB their handles serve
// other transactions only after it has committed, which is why they are kept last.
Result<std::unique_ptr<BlobStore>> BlobStore::open(const fs::path& root,
                                                   std::string_view index_name) {
  auto s = std::make_unique<State>();
  s->root = root;
  s->index = root / index_name;
  std::error_code ec;
  fs::create_directories(root / "data", ec);
  if (ec) return fail(fmt::format("{}: {}", (root / "data").string(), ec.message()));
  // One process at a time: an exclusive lock on the index file for the store's whole life.
  auto lock = File::open(s->index, FileAccess::ReadWrite, platform::FileCreation::CreateIfMissing);
  if (!lock) return fail(fmt::format("{}: {}", s->index.string(), lock.error().message));
  s->lock = std::move(*lock);
  auto locked = s->lock.try_lock_exclusive();
  if (!locked) return fail(fmt::format("{}: {}", s->index.string(), locked.error().message));
  if (!*locked) return fail(ErrorKind::Unavailable, std::string(kAlreadyOpen));
  // The map is address space, not disk: room for millions of tags and blobs.
  auto env = lmdb::Env::open(
      s->index,
      {.max_tables = 4, .map_size = std::size_t{1} << 32, .unbound_readers = true, .mode = 0644});
  if (!env)
    return fail(env.error().kind, fmt::format("{}: {}", s->index.string(), env.error().message));
  s->env = std::move(*env);
  auto txn = lmdb::Txn::write(s->env);
  if (!txn) return std::unexpected(txn.error());
  auto tags = txn->open_table("tags");
  if (!tags) return std::unexpected(tags.error());
  auto blobs = txn->open_table("blobs");
  if (!blobs) return std::unexpected(blobs.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  s->tags = *tags;
  s->blobs = *blobs;
  return std::unique_ptr<BlobStore>(new BlobStore(std::move(s)));
}

// Can be called more than once; the destructor calls it too. Waiting for mu lets a running
// transaction end first, and closed then turns later index calls into errors. The environment is
// closed before the lock is released, so no other process can enter while it is still open.
void BlobStore::shutdown() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  if (s_->env) {
    (void)s_->env.sync();  // closing follows either way; a failed flush has nothing to report to
    s_->env.close();
  }
  s_->lock.close();
}

const fs::path& BlobStore::root() const { return s_->root; }
fs::path BlobStore::data_path(const Hash& h) const {
  return s_->root / "data" / (h.hex() + ".data");
}
fs::path BlobStore::tree_path(const Hash& h) const {
  return s_->root / "data" / (h.hex() + ".tree");
}

// LMDB keeps keys in byte order, so the tags with one prefix lie together: the cursor starts at
// the first key not below the prefix and stops at the first key without it. Among "lab/x",
// "model/a", "model/b" and "other", the prefix "model/" reads from "model/a" and stops at "other".
Result<std::vector<TagItem>> BlobStore::list_tags(std::string_view prefix) const {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return fail("the blob store is shut down");
  auto txn = lmdb::Txn::read(s_->env);
  if (!txn) return std::unexpected(txn.error());
  auto cur = txn->cursor(s_->tags);
  if (!cur) return std::unexpected(cur.error());
  std::vector<TagItem> out;
  // LMDB has no empty keys to seek, so an empty prefix starts at the first entry and lists all
  // tags.
  for (auto at = prefix.empty() ? cur->first() : cur->seek(prefix);; at = cur->next()) {
    if (!at) return std::unexpected(at.error());
    if (!*at) break;
    const auto [key, value] = **at;
    if (!key.starts_with(prefix)) break;
    // The size is checked before the copy of 32 bytes; one entry of another size fails the whole
    // listing.
    if (value.size() != 32) return fail(fmt::format("the tag {} holds no hash", key));
    TagItem item;
    item.tag = std::string(key);
    std::memcpy(item.hash.bytes.data(), value.data(), 32);
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::optional<Hash>> BlobStore::get_tag(std::string_view tag) const {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return fail("the blob store is shut down");
  // set_tag refuses such a tag, so it cannot be in the table: the answer is that there is none,
  // not an error.
  if (tag.empty() || tag.size() > 511) return std::optional<Hash>{};
  auto txn = lmdb::Txn::read(s_->env);
  if (!txn) return std::unexpected(txn.error());
  auto v = txn->get(s_->tags, tag);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<Hash>{};
  if ((*v)->size() != 32) return fail(fmt::format("the tag {} holds no hash", tag));
  Hash h;
  std::memcpy(h.bytes.data(), (*v)->data(), 32);
  return std::optional<Hash>(h);
}

Result<void> BlobStore::set_tag(std::string_view tag, const Hash& hash) {
  // LMDB keys are at most 511 bytes.
  if (tag.empty() || tag.size() > 511) return fail("a tag is 1 to 511 bytes");
  std::lock_guard lock(s_->mu);
  if (s_->closed) return fail("the blob store is shut down");
  auto txn = lmdb::Txn::write(s_->env);
  if (!txn) return std::unexpected(txn.error());
  if (auto r = txn->put(s_->tags, tag, key_of(hash)); !r) return r;
  return txn->commit();
}

Result<void> BlobStore::delete_tag(std::string_view tag) {
  // No such tag can have been set, so there is nothing to delete.
  if (tag.empty() || tag.size() > 511) return {};
  std::lock_guard lock(s_->mu);
  if (s_->closed) return fail("the blob store is shut down");
  auto txn = lmdb::Txn::write(s_->env);
  if (!txn) return std::unexpected(txn.error());
  if (auto r = txn->remove(s_->tags, tag); !r) return std::unexpected(r.error());
  return txn->commit();
}

Result<std::optional<BlobInfo>> BlobStore::blob(const Hash& hash) const {
  return s_->read_blob(hash);
}

namespace {

// Hashes an open file into a tree file; the hash, the bytes read, and the file's state after.
struct Hashed {
  Hash hash;
  std::uint64_t size;
  std::int64_t mtime_ns;
};

// Reads the file from its start in blocks of 8 MiB and feeds the TreeWriter. progress, if given,
// gets the expected size first and then running totals: a 20 MiB file reports 8, 16 and 20 MiB. On
// failure a started tree file may stay behind, and the caller removes it.
Result<Hashed> hash_file(File& f, const fs::path& tree,
                         const std::function<void(ImportProgress)>& progress) {
  auto before = f.facts();
  if (!before) return std::unexpected(before.error());
  if (!before->regular) return fail("not a regular file");
  auto w = TreeWriter::create(tree);
  if (!w) return std::unexpected(w.error());
  if (progress) progress({ImportProgress::Size, before->size});
  std::vector<std::uint8_t> buf(kReadBlock);
  std::uint64_t done = 0;
  for (;;) {
    auto n = f.read_full(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto r = w->update({buf.data(), *n}); !r) return std::unexpected(r.error());
    done += *n;
    if (progress) progress({ImportProgress::Hashed, done});
  }
  auto h = w->finish();
  if (!h) return std::unexpected(h.error());
  auto after = f.facts();
  if (!after) return std::unexpected(after.error());
  // The bytes read must equal the size found afterwards and the time must not have moved, or the
  // hash could mix two states of the file. The time returned is the one the record keeps.
  if (after->size != done || after->mtime_ns != before->mtime_ns)
    return fail("the file changed while it was read");
  return Hashed{*h, done, after->mtime_ns};
}

}  // namespace

// Records the file where it lies, without copying its bytes: only the tree goes into the store.
// Hashing runs before blob_writer is taken, so a long import does not hold up other changes. From
// there the order is: look up the record, remove a partial data file, move the tree into place,
// write the record. Each failure before the tree is in place removes the temporary tree.
Result<Hash> BlobStore::import_file(const fs::path& path,
                                    const std::function<void(ImportProgress)>& progress) {
  auto f = File::open(path, FileAccess::Read);
  if (!f) return std::unexpected(f.error());
  fs::path tmp = s_->temp_tree();
  auto hashed = hash_file(*f, tmp, progress);
  std::error_code ec;
  if (!hashed) {
    fs::remove(tmp, ec);
    return std::unexpected(hashed.error());
  }
  std::lock_guard writer(s_->blob_writer);
  auto existing = s_->read_blob(hashed->hash);
  if (!existing) {
    fs::remove(tmp, ec);
    return std::unexpected(existing.error());
  }
  if (*existing && (*existing)->complete && (*existing)->form == BlobForm::Owned) {
    fs::remove(tmp, ec);  // the store already keeps these bytes itself
    return hashed->hash;
  }
  // A part of the blob fetched earlier is served from the whole file from now on: its data file
  // goes before the record names the file, so that no crash leaves it behind to be read.
  if (*existing && (*existing)->form == BlobForm::Owned) {
    // A crash right after this leaves a record with held ranges and no data file, the state that
    // forget_lost_data clears. Removing a file that does not exist sets no error.
    fs::remove(data_path(hashed->hash), ec);
    if (ec) {
      fs::remove(tmp, ec);
      return fail(fmt::format("{}: {}", data_path(hashed->hash).string(), ec.message()));
    }
  }
  fs::rename(tmp, tree_path(hashed->hash), ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(fmt::format("{}: {}", tree_path(hashed->hash).string(), ec.message()));
  }
  // The new record replaces an earlier one for the same hash, so importing equal content from
  // another path makes the blob refer to that path.
  BlobInfo info;
  info.hash = hashed->hash;
  info.size = hashed->size;
  info.form = BlobForm::Reference;
  info.complete = true;
  info.path = path.string();
  info.mtime_ns = hashed->mtime_ns;
  if (auto r = s_->put_blob(info); !r) return std::unexpected(r.error());
  return hashed->hash;
}

// Hashes the imported file again and, when the content is still the blob's, takes its present time
// into the record. False means that there is no such reference, that the file cannot be opened or
// read steadily, or that its content differs; the record then stays unchanged. Errors are left for
// the index.
Result<bool> BlobStore::recheck_reference(const Hash& hash) {
  auto info = s_->read_blob(hash);
  if (!info) return std::unexpected(info.error());
  if (!*info || (*info)->form != BlobForm::Reference) return false;
  auto f = File::open((*info)->path, FileAccess::Read);
  if (!f) return false;
  fs::path tmp = s_->temp_tree();
  auto hashed = hash_file(*f, tmp, nullptr);
  std::error_code ec;
  if (!hashed || hashed->hash != hash || hashed->size != (*info)->size) {
    fs::remove(tmp, ec);
    return false;
  }
  std::lock_guard writer(s_->blob_writer);
  fs::rename(tmp, tree_path(hash), ec);
  if (ec) fs::remove(tmp, ec);
  BlobInfo updated = **info;
  updated.mtime_ns = hashed->mtime_ns;
  if (auto r = s_->put_blob(updated); !r) return std::unexpected(r.error());
  return true;
}

// Writes the tree to a temporary file and the bytes to a ".part" file, then moves both into place
// and writes the record. The hash that names the files is known only after finish, so the tree
// cannot be written under its own name from the start.
Result<Hash> BlobStore::add_bytes(std::span<const std::uint8_t> data) {
  fs::path tmp = s_->temp_tree();
  auto w = TreeWriter::create(tmp);
  if (!w) return std::unexpected(w.error());
  std::error_code ec;
  Result<Hash> h = fail("");
  if (auto u = w->update(data); !u)
    h = std::unexpected(u.error());
  else
    h = w->finish();
  if (!h) {
    fs::remove(tmp, ec);
    return std::unexpected(h.error());
  }
  fs::path part = data_path(*h);
  part += ".part";
  {
    auto f = File::open(part, FileAccess::Write, platform::FileCreation::Truncate);
    Result<void> r = f ? f->write_all(data) : Result<void>(std::unexpected(f.error()));
    // The bytes are on disk before the rename gives them the blob's name, so that name does not
    // stand for half-written data after a crash.
    if (r) r = f->sync();
    if (!r) {
      fs::remove(tmp, ec);
      fs::remove(part, ec);
      return fail(fmt::format("{}: {}", part.string(), r.error().message));
    }
  }
  fs::rename(part, data_path(*h), ec);
  if (!ec) fs::rename(tmp, tree_path(*h), ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(fmt::format("{}: {}", data_path(*h).string(), ec.message()));
  }
  BlobInfo info;
  info.hash = *h;
  info.size = data.size();
  info.complete = true;
  if (auto r = s_->put_blob(info); !r) return std::unexpected(r.error());
  return *h;
}

// Tells whether all the chunks are held and how many of their bytes are. For a blob of 5,000 bytes
// holding {0, 2} and {4, 5}, asking for {1, 5} covers 2 of 4 chunks: all is false, and bytes is
// 1,024 + 904 = 1,928. An unknown blob holds nothing, yet an empty request gives all = true for it
// too.
Result<Holding> BlobStore::holds(const Hash& hash, const std::vector<ChunkRange>& chunks) const {
  auto info = s_->read_blob(hash);
  if (!info) return std::unexpected(info.error());
  Holding out;
  out.all = true;
  std::uint64_t size = *info ? (*info)->size : 0;
  // Merging first keeps a chunk that was named twice from being counted twice.
  for (const auto& c : merge_chunks(chunks)) {
    std::uint64_t covered = 0;
    if (*info) {
      for (const auto& h : (*info)->held) {
        std::uint64_t a = std::max(c.begin, h.begin), b = std::min(c.end, h.end);
        if (a >= b) continue;
        covered += b - a;
        std::uint64_t lo = a * kChunkSize, hi = std::min(b * kChunkSize, size);
        if (hi > lo) out.bytes += hi - lo;
      }
    }
    if (covered < c.end - c.begin) out.all = false;
  }
  return out;
}

// Walks the held ranges with at as the first chunk not yet accounted for, and puts out each gap
// before a held range. With {0, 2} and {4, 5} held, asking for {1, 5} moves at to 2, gives {2, 4},
// and ends at 5. For an unknown blob the whole merged request is missing.
Result<std::vector<ChunkRange>> BlobStore::missing(const Hash& hash,
                                                   const std::vector<ChunkRange>& chunks) const {
  auto info = s_->read_blob(hash);
  if (!info) return std::unexpected(info.error());
  std::vector<ChunkRange> out;
  for (const auto& c : merge_chunks(chunks)) {
    std::uint64_t at = c.begin;
    if (*info)
      for (const auto& h : (*info)->held) {  // normalized: sorted and disjoint
        if (h.end <= at) continue;
        if (h.begin >= c.end) break;
        if (h.begin > at) out.push_back({at, h.begin});
        at = std::max(at, h.end);
        if (at >= c.end) break;
      }
    if (at < c.end) out.push_back({at, c.end});
  }
  return out;
}

// Hands the range to sink in ascending pieces, each checked against the tree first. An error can
// come after earlier pieces were delivered, so a caller must not take what it has for the whole.
// An empty range succeeds without a look at the index.
Result<void> BlobStore::export_range(const Hash& hash, ByteRange range, const Sink& sink) const {
  if (range.begin >= range.end) return {};
  auto info = s_->read_blob(hash);
  if (!info) return std::unexpected(info.error());
  if (!*info) return fail(fmt::format("the store has no blob {}", hash.hex()));
  const BlobInfo& b = **info;
  if (range.end > b.size)
    return fail(
        fmt::format("bytes {}..{} lie beyond the blob's {} bytes", range.begin, range.end, b.size));
  // Only whole chunks can be checked, so the range is widened: bytes 1,500 to 3,000 need chunks
  // {1, 3}, read as bytes 1,024 to 3,072. The test against the size above keeps the rounding from
  // overflowing.
  ChunkRange want{range.begin / kChunkSize, (range.end + kChunkSize - 1) / kChunkSize};
  auto held = holds(hash, {want});
  if (!held) return std::unexpected(held.error());
  if (!held->all)
    return fail(fmt::format("the store does not hold all of bytes {}..{}", range.begin, range.end));
  fs::path source = b.form == BlobForm::Reference ? fs::path(b.path) : data_path(hash);
  auto f = File::open(source, FileAccess::Read);
  if (!f) {
    std::error_code ec;
    // Kind Lost is kept for a data file that is certainly gone; if the look itself fails, the
    // error from opening is given instead.
    if (b.form == BlobForm::Owned && !fs::exists(source, ec) && !ec)
      return fail(ErrorKind::Lost,
                  fmt::format("this device's store lost its data file {}", source.string()));
    return fail(fmt::format("{}: {}", source.string(), f.error().message));
  }
  auto tree = TreeFile::open(tree_path(hash), b.size, false);
  if (!tree) return std::unexpected(tree.error());
  // One block buffer per thread, kept: fresh pages for every call cost more than the copy.
  thread_local std::vector<std::uint8_t> block;
  if (block.size() < kReadBlock) block.resize(kReadBlock);
  constexpr std::uint64_t kBlockChunks = kReadBlock / kChunkSize;
  // The same buffer serves each block and each later call on this thread, so sink must be done
  // with the bytes when it returns and must not start another export on this thread.
  for (std::uint64_t c = want.begin; c < want.end; c += kBlockChunks) {
    std::uint64_t ce = std::min(want.end, c + kBlockChunks);
    std::uint64_t lo = c * kChunkSize, hi = std::min(ce * kChunkSize, b.size);
    std::span<std::uint8_t> buf(block.data(), hi - lo);
    auto n = f->pread_full(buf, lo);
    if (!n) return fail(fmt::format("{}: {}", source.string(), n.error().message));
    // The file may be shorter than the record says, for example an imported file that was cut
    // since.
    if (*n != buf.size())
      return fail(fmt::format("{} ended at {}, before {}", source.string(), lo + *n, hi));
    if (auto v = tree->verify_chunks(c, buf); !v)
      return fail(v.error().kind, fmt::format("{}: {}", source.string(), v.error().message));
    // Cuts the checked block back to what was asked. In the example above a is 1,500, so sink gets
    // 1,500 bytes from offset 476 of the block.
    std::uint64_t a = std::max(lo, range.begin), z = std::min(hi, range.end);
    if (auto r = sink(a, buf.subspan(a - lo, z - a)); !r) return r;
  }
  return {};
}

namespace {

// The parts of `held` (merged) outside `drop` (merged).
std::vector<ChunkRange> subtract_chunks(const std::vector<ChunkRange>& held,
                                        const std::vector<ChunkRange>& drop) {
  // Holding {0, 10} and dropping {2, 4} and {8, 12} leaves {0, 2} and {4, 8}. Both lists must be
  // sorted and disjoint, since at only moves forward and the inner loop stops at the first drop
  // beyond the held range.
  std::vector<ChunkRange> out;
  for (const auto& h : held) {
    std::uint64_t at = h.begin;
    for (const auto& d : drop) {
      if (d.end <= at) continue;
      if (d.begin >= h.end) break;
      if (d.begin > at) out.push_back({at, d.begin});
      at = std::max(at, d.end);
      if (at >= h.end) break;
    }
    if (at < h.end) out.push_back({at, h.end});
  }
  return out;
}

// Joins a range to the last one when it starts where that ends, so calls in ascending order give
// one range per bad stretch.
void add_bad(std::vector<ChunkRange>& bad, ChunkRange r) {
  if (r.begin >= r.end) return;
  if (!bad.empty() && bad.back().end == r.begin)
    bad.back().end = r.end;
  else
    bad.push_back(r);
}

// One block of a check: chunks [first, end) whose bytes are in `data`.
Result<void> check_block(const TreeFile& tree, const Hash& hash, std::uint64_t size,
                         std::uint64_t first, std::uint64_t end, std::span<const std::uint8_t> data,
                         std::vector<ChunkRange>& bad) {
  // A blob of one chunk has no siblings to prove it with, so its bytes are hashed directly against
  // the root.
  if (tree.shape().chunks() == 1) {
    if (blake3_hash(data) != hash) add_bad(bad, {first, end});
    return {};
  }
  // Climbs to the root instead of trusting the stored values, so damage to the tree file is
  // noticed as well. In the good case one fold settles the whole block.
  auto values = chunk_values(first, data);
  auto proof = tree.proof(first, end);
  if (!proof) return std::unexpected(proof.error());
  auto whole = verify_values_with_proof(hash, size, first, values, *proof);
  if (whole) return {};
  if (!whole.error().is(ErrorKind::Corrupt))
    add_bad(bad, {first, end});  // the tree's siblings do not fit
  else {
    auto stored = tree.stored_chunk_values(first, end);
    if (!stored) return std::unexpected(stored.error());
    // The block's values failed, so the stored ones are put to the same test. If they reach the
    // root they are right, and comparing one by one names the bad chunks: a flaw in chunk 7 alone
    // gives {7, 8}. If they fail too, the tree cannot tell which chunks are wrong, and the whole
    // block counts as bad.
    if (!verify_values_with_proof(hash, size, first, *stored, *proof)) {
      add_bad(bad, {first, end});
    } else {
      for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] != (*stored)[i]) add_bad(bad, {first + i, first + i + 1});
    }
  }
  return {};
}

}  // namespace

Result<std::vector<ChunkRange>> BlobStore::check_file_chunks(
    const Hash& hash, const fs::path& file, const std::vector<ChunkRange>& chunks) const {
  // Checks any file that should hold the blob's bytes at their usual offsets and gives the chunks
  // that do not pass, merged. Bad chunks are a result, not an error; errors are for an unknown
  // blob, chunks beyond its end or not held, and files that cannot be read.
  auto info = s_->read_blob(hash);
  if (!info) return std::unexpected(info.error());
  if (!*info) return fail(ErrorKind::NotFound, fmt::format("the store has no blob {}", hash.hex()));
  const std::uint64_t size = (*info)->size, count = chunk_count(size);
  const auto want = merge_chunks(chunks);
  if (!want.empty() && want.back().end > count)
    return fail(ErrorKind::Invalid, fmt::format("chunk {} lies beyond the blob's {} chunks",
                                                want.back().end - 1, count));
  // The tree holds values only for the chunks held: nothing else can be checked.
  auto held = holds(hash, want);
  if (!held) return std::unexpected(held.error());
  if (!held->all)
    return fail(
        ErrorKind::NotFound,
        fmt::format("the store does not hold all of the chunks of {} to check", hash.hex()));
  auto f = File::open(file, FileAccess::Read);
  if (!f) return fail(f.error().kind, fmt::format("{}: {}", file.string(), f.error().message));
  auto tree = TreeFile::open(tree_path(hash), size, false);
  if (!tree) return std::unexpected(tree.error());
  constexpr std::uint64_t kBlockChunks = kReadBlock / kChunkSize;
  std::vector<ChunkRange> blocks;
  for (const auto& c : want)
    for (std::uint64_t at = c.begin; at < c.end; at += kBlockChunks)
      blocks.push_back({at, std::min(c.end, at + kBlockChunks)});
  // Each thread allocates one buffer of this size, so a check of a few chunks does not take 8 MiB
  // per thread.
  std::uint64_t largest = 0;
  for (const auto& b : blocks)
    largest = std::max(largest, std::min(b.end * kChunkSize, size) - b.begin * kChunkSize);

  // The blocks are shared out among a few threads: one hashes about 2 GB/s, and the windows of a
  // large model are tens of gigabytes.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<ChunkRange> bad;
  std::optional<Error> failure;
  auto work = [&] {
    std::vector<std::uint8_t> block(largest);
    std::vector<ChunkRange> found;
    Result<void> r;
    // next++ gives each block to exactly one thread. It comes last in the condition, so after a
    // failure anywhere a thread stops without taking another block.
    for (std::size_t i; r && !failed && (i = next++) < blocks.size();) {
      const auto [at, end] = blocks[i];
      const std::uint64_t lo = at * kChunkSize, hi = std::min(end * kChunkSize, size);
      auto n = f->pread_full({block.data(), hi - lo}, lo);
      if (!n) {
        r = fail(n.error().kind, fmt::format("{}: {}", file.string(), n.error().message));
        break;
      }
      // A file that ends early: what it lacks is bad, whatever the bytes it has.
      const std::uint64_t got = *n == hi - lo ? end : at + *n / kChunkSize;
      if (got > at)
        r = check_block(*tree, hash, size, at, got,
                        {block.data(), std::min(got * kChunkSize, size) - lo}, found);
      add_bad(found, {got, end});
    }
    // Threads collect into their own found and take the mutex once at the end. The first failure
    // to get here is the one reported.
    std::lock_guard guard(mu);
    if (!r) {
      failed = true;
      if (!failure) failure = r.error();
    }
    bad.insert(bad.end(), found.begin(), found.end());
  };
  // hardware_concurrency may give 0 when the number is unknown; the clamp makes that 1. There are
  // never more threads than blocks, and the calling thread is one of them, so the helpers start at
  // 1.
  const std::size_t threads = std::min<std::size_t>(
      blocks.size(), std::clamp(std::thread::hardware_concurrency(), 1u, kCheckThreads));
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, the same work
    }
  }
  work();
  // The helpers use locals of this call by reference, so they must end before it returns; only
  // then are failure and bad read without the mutex.
  for (auto& h : helpers) h.join();
  if (failure) return std::unexpected(*failure);
  // Blocks finish in any order, so the findings are sorted and joined here.
  return merge_chunks(std::move(bad));
}

Result<std::vector<ChunkRange>> BlobStore::check_chunks(
    const Hash& hash, const std::vector<ChunkRange>& chunks) const {
  // The record decides which file is checked: the imported file for a reference, else the store's
  // own data file.
  auto info = s_->read_blob(hash);
  if (!info) return std::unexpected(info.error());
  if (!*info) return fail(ErrorKind::NotFound, fmt::format("the store has no blob {}", hash.hex()));
  return check_file_chunks(
      hash, (*info)->form == BlobForm::Reference ? fs::path((*info)->path) : data_path(hash),
      chunks);
}

// Changes only the record; the bytes and tree nodes stay in their files and are written again when
// the chunks come back. Dropping from an unknown blob, or dropping chunks that are not held,
// succeeds without a write.
Result<void> BlobStore::drop_chunks(const Hash& hash, const std::vector<ChunkRange>& chunks) {
  std::lock_guard writer(s_->blob_writer);
  auto existing = s_->read_blob(hash);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return {};
  BlobInfo info = **existing;
  if (info.form == BlobForm::Reference)
    return fail(
        ErrorKind::Refused,
        fmt::format("{} is the file the blob was imported from: its chunks stay", info.path));
  auto left = subtract_chunks(info.held, merge_chunks(chunks));
  if (left == info.held) return {};
  info.held = std::move(left);
  // Must be cleared together with held: encode_blob writes no ranges for a complete blob, so the
  // dropped chunks would be back at the next read.
  info.complete = false;
  return s_->put_blob(info);
}

// Only for complete blobs, because the tree of a partial one has just the nodes learned with its
// ranges, and a sibling needed here might never have been put.
Result<std::vector<TreeNode>> BlobStore::proof(const Hash& hash, ChunkRange chunks) const {
  auto info = s_->read_blob(hash);
  if (!info) return std::unexpected(info.error());
  if (!*info || !(*info)->complete)
    return fail(fmt::format("the store does not hold all of {}", hash.hex()));
  auto tree = TreeFile::open(tree_path(hash), (*info)->size, false);
  if (!tree) return std::unexpected(tree.error());
  return tree->proof(chunks.begin, chunks.end);
}

// Takes a blob's size as proven once its last chunk fits the hash at the index and length which
// that size implies. For 5,000 bytes this is chunk 4 with 904 bytes, for 2,048 bytes chunk 1 with
// 1,024, and for an empty blob chunk 0 with none. The chunk is then kept like any other range.
Result<void> BlobStore::put_verified_size(const Hash& hash, std::uint64_t blob_size,
                                          std::span<const std::uint8_t> last_chunk,
                                          std::span<const TreeNode> proof) {
  const std::uint64_t last = chunk_count(blob_size) - 1;
  if (last_chunk.size() != blob_size - last * kChunkSize)
    return fail(fmt::format("the last chunk of a blob of {} bytes has {} bytes, not {}", blob_size,
                            blob_size - last * kChunkSize, last_chunk.size()));
  return put_verified_range(hash, blob_size, last, last_chunk, proof);
}

// Writes and records one range in a single call. When the chunks were held already, the write step
// gives an empty range and keep_written does nothing.
Result<void> BlobStore::put_verified_range(const Hash& hash, std::uint64_t blob_size,
                                           std::uint64_t first_chunk,
                                           std::span<const std::uint8_t> data,
                                           std::span<const TreeNode> proof) {
  auto written = write_verified_range(hash, blob_size, first_chunk, data, proof);
  if (!written) return std::unexpected(written.error());
  return keep_written(hash, blob_size, {*written});
}

Result<ChunkRange> BlobStore::write_verified_range(const Hash& hash, std::uint64_t blob_size,
                                                   std::uint64_t first_chunk,
                                                   std::span<const std::uint8_t> data,
                                                   std::span<const TreeNode> proof) {
  // Nothing of the bytes is kept before they prove to be the blob's.
  auto nodes = verify_with_proof(hash, blob_size, first_chunk, data, proof);
  if (!nodes) return std::unexpected(nodes.error());
  std::lock_guard writer(s_->blob_writer);
  auto existing = s_->read_blob(hash);
  if (!existing) return std::unexpected(existing.error());
  // Chunks held in a data file that was deleted since are not there: they are written anew.
  auto lost = s_->forget_lost_data(data_path(hash), *existing);
  if (!lost) return std::unexpected(lost.error());
  // forget_lost_data changed the record but not this copy, so the copy is emptied too. Otherwise
  // the tests below would skip a range whose bytes are gone.
  if (*lost) {
    (*existing)->held.clear();
    (*existing)->complete = false;
  }
  if (*existing) {
    if ((*existing)->size != blob_size)
      return fail(fmt::format("the blob has {} bytes here, not {}", (*existing)->size, blob_size));
    if ((*existing)->complete)
      return ChunkRange{};  // held whole already, perhaps in a file of its own
    const std::uint64_t end =
        first_chunk + (data.empty() ? 1 : (data.size() + kChunkSize - 1) / kChunkSize);
    for (const auto& h : (*existing)->held)
      if (h.begin <= first_chunk && end <= h.end)
        return ChunkRange{};  // held already: nothing to write
  }
  fs::path path = data_path(hash);
  auto f = File::open(path, FileAccess::ReadWrite, platform::FileCreation::CreateIfMissing);
  if (!f) return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), f.error().message));
  auto len = f->size();
  if (!len) return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), len.error().message));
  // The file gets its full length with the first range, so each chunk has its final offset and
  // ranges can come in any order: chunk 4 goes to byte 4,096. A file that is long enough is not
  // resized.
  Result<void> w = *len < blob_size ? f->set_length(blob_size) : Result<void>{};
  if (w) w = f->pwrite_all(data, first_chunk * kChunkSize);
  if (!w) return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), w.error().message));
  auto tree = TreeFile::open(tree_path(hash), blob_size, true);
  if (!tree) return std::unexpected(tree.error());
  // The siblings are stored along with the range's own nodes, so later checks can climb to the
  // root from this range. Nothing is recorded as held yet: the range counts only after
  // keep_written.
  if (auto r = tree->put_all(*nodes); !r) return std::unexpected(r.error());
  return ChunkRange{first_chunk,
                    first_chunk + (data.empty() ? 1 : (data.size() + kChunkSize - 1) / kChunkSize)};
}

// Records ranges that write_verified_range returned; it does not check the bytes again, so other
// ranges must not be passed. Several ranges can be given together and then share one sync of the
// data and of the tree. A blob without a record gets its first one here.
Result<void> BlobStore::keep_written(const Hash& hash, std::uint64_t blob_size,
                                     std::vector<ChunkRange> written) {
  written = merge_chunks(std::move(written));
  if (written.empty()) return {};
  std::lock_guard writer(s_->blob_writer);
  auto existing = s_->read_blob(hash);
  if (!existing) return std::unexpected(existing.error());
  BlobInfo info;
  if (*existing) {
    info = **existing;
    if (info.size != blob_size)
      return fail(fmt::format("the blob has {} bytes here, not {}", info.size, blob_size));
    if (info.complete) return {};
  } else {
    info.hash = hash;
    info.size = blob_size;
    info.form = BlobForm::Owned;
  }
  // The bytes and their tree reach the disk before the index says they are held: a crash loses
  // written slices at worst, and never leaves a held range that reads as holes.
  fs::path path = data_path(hash);
  // Opened without leave to create it: a data file that vanished after the write gives an error
  // here, not an empty file recorded as held.
  auto f = File::open(path, FileAccess::ReadWrite);
  if (!f) return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), f.error().message));
  if (auto r = f->sync(); !r)
    return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), r.error().message));
  auto tree = TreeFile::open(tree_path(hash), blob_size, true);
  if (!tree) return std::unexpected(tree.error());
  if (auto r = tree->sync(); !r) return r;
  info.held.insert(info.held.end(), written.begin(), written.end());
  info.held = merge_chunks(std::move(info.held));
  // Merged ranges leave no other form for a whole blob: 5,000 bytes are complete with exactly {0,
  // 5}, while {0, 2} and {3, 5} are not.
  info.complete = info.held.size() == 1 && info.held[0].begin == 0 &&
                  info.held[0].end == chunk_count(blob_size);
  return s_->put_blob(info);
}

// Gives the message about the loss when the data file was gone and the record has been emptied,
// and none when there was nothing to change. The next verified range for the hash then creates the
// file anew.
Result<std::optional<std::string>> BlobStore::recover_lost_data(const Hash& hash) {
  std::lock_guard writer(s_->blob_writer);
  auto info = s_->read_blob(hash);
  if (!info) return std::unexpected(info.error());
  return s_->forget_lost_data(data_path(hash), *info);
}

}  // namespace tavrin::store
