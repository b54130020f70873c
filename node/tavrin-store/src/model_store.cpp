/*
 * Names models in a blob store and hands out their bytes. Tags under a common prefix map names to
 * blob hashes; read_model_header turns a name or hash into a WindowedModel, which the copy, window
 * and source functions then take. Reads go straight to the store's data file when it holds the
 * whole range, and otherwise through export_range. The store object is shared by these functions,
 * and changes of tags are serialized by tag_lock. Failures come back as Result errors with a
 * context in front, or as an empty optional where the caller has another way.
 */
#include "tavrin/store/model_store.hpp"

#include <charconv>
#include <fmt/format.h>

#include "tavrin/common/files.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::store {
namespace fs = std::filesystem;
using platform::File;
using platform::FileAccess;

namespace {

std::string wrap_store_error(std::string_view context, std::string_view cause) {
  return fmt::format("{}: {}", context, cause);
}

// Does another process hold the index? Opens it without creating it and tries its lock, which
// closing the file releases.
bool held_elsewhere(const fs::path& index) {
  auto f = File::open(index, FileAccess::ReadWrite);
  // An index that cannot be opened, as before the first use of the folder, counts as not held,
  // which leaves it to BlobStore::open to succeed or report the reason.
  if (!f) return false;
  auto locked = f->try_lock_exclusive();
  // Only a definite "lock refused" counts as held; an error from the lock call itself does not.
  return locked && !*locked;
}

}  // namespace

Result<ModelStore> open_model_store_in(const fs::path& folder) {
  if (held_elsewhere(folder / kIndexName))
    return fail(ErrorKind::Unavailable, std::string(kStoreHeld));
  auto bs = BlobStore::open(folder, kIndexName);
  // The probe above has let go of its lock by now, so another process can take the index in
  // between. That case ends in the same message as the probe's.
  if (!bs && bs.error().is(ErrorKind::Unavailable))
    return fail(ErrorKind::Unavailable, std::string(kStoreHeld));
  if (!bs) return fail(wrap_store_error("opening the model store", bs.error().message));
  ModelStore s;
  s.store = std::move(*bs);
  s.folder = folder;
  return s;
}

// Accepts a ModelStore whose pointer is null. The pointer stays set after the shutdown, so a
// non-null pointer does not show that the store is still open.
void close_model_store(ModelStore& store) {
  if (store.store) store.store->shutdown();
}

Result<std::vector<ModelTag>> list_model_tags(const ModelStore& store) {
  auto items = store.store->list_tags(kModelTagPrefix);
  if (!items) return fail(wrap_store_error("the tags of the model store", items.error().message));
  std::vector<ModelTag> out;
  // Names are returned without the prefix and with invalid UTF-8 replaced. The substr relies on
  // list_tags returning only tags that are at least as long as the prefix.
  for (auto& it : *items)
    out.push_back({lossy_utf8(std::string_view(it.tag).substr(kModelTagPrefix.size())), it.hash});
  return out;
}

// Gives the blob a name and returns the one it ended up with. Without a wanted name, a blob that
// is already tagged keeps its first listed name, and default_name serves only an untagged one.
// With a wanted name this is a rename: the new tag is set and the blob's other tags are removed.
Result<std::string> tag_model(ModelStore& store, const Hash& hash,
                              const std::optional<std::string>& wanted,
                              const std::string& default_name) {
  // Held from the listing to the last delete: two calls in this process could otherwise both find
  // the same name free and the later one would take it over.
  std::lock_guard lock(*store.tag_lock);
  auto tags = list_model_tags(store);
  if (!tags) return std::unexpected(tags.error());
  std::vector<std::string> present;
  for (const auto& t : *tags)
    if (t.hash == hash) present.push_back(t.name);
  std::string name;
  if (!wanted) {
    if (!present.empty()) return present.front();
    name = default_name;
  } else {
    name = *wanted;
  }
  auto tag_of = [](const std::string& n) { return std::string(kModelTagPrefix) + n; };
  // A name that another blob holds gets a suffix of this hash; a suffixed name that a third blob
  // holds gets a longer one, so that no other model's tag is ever overwritten.
  std::string hex = hash.hex();
  std::string candidate = name;
  // The name is tested before it is lengthened. If "m" is taken and the hash starts with
  // 1a2b3c4d5e6f, the next tries are "m-1a2b3c4d" and "m-1a2b3c4d5e6f". The last try carries 64
  // digits, and the check on digits ends the loop after it.
  for (std::size_t digits = 8;; digits += 4) {
    auto other = store.store->get_tag(tag_of(candidate));
    if (!other) return fail(wrap_store_error("the tags of the model store", other.error().message));
    // A name that already points to this hash is as good as a free one, so tagging again with the
    // same name does not add a suffix.
    if (!*other || **other == hash) break;
    if (digits > 64)
      return fail(wrap_store_error("the tags of the model store",
                                   fmt::format("every name for {} is taken", name)));
    candidate = name + "-" + hex.substr(0, digits);
  }
  name = candidate;
  // The new tag is set before the old ones go, so a failure in between leaves the blob with a name
  // too many and never without one.
  if (auto r = store.store->set_tag(tag_of(name), hash); !r)
    return fail(wrap_store_error("the tags of the model store", r.error().message));
  for (const auto& p : present)
    if (p != name)
      if (auto r = store.store->delete_tag(tag_of(p)); !r)
        return fail(wrap_store_error("the tags of the model store", r.error().message));
  return name;
}

// The query must equal a name or the full hex hash. Both are compared against the tag list, so an
// untagged blob is not found even by its hash, and the first match in list order wins.
Result<WindowedModel> read_model_header(const ModelStore& store, std::string_view query) {
  auto tags = list_model_tags(store);
  if (!tags) return std::unexpected(tags.error());
  // Points into the vector in tags, which must stay alive and unchanged until the return.
  const ModelTag* found = nullptr;
  for (const auto& t : *tags)
    if (t.name == query || t.hash.hex() == query) {
      found = &t;
      break;
    }
  if (!found) return fail(fmt::format("no model {} on this device", query));
  // A blob held in part gives the header from the stretch it holds from its start.
  auto info = store.store->blob(found->hash);
  if (!info) return fail(wrap_store_error("reading the store", info.error().message));
  // The maximum stands for "no limit" and remains for a complete blob. For a partial one the held
  // ranges count chunks, hence the factor: a first range of chunks 0..3 allows 3 * kChunkSize
  // bytes, while one that begins at chunk 2 allows none.
  std::uint64_t held_prefix = UINT64_MAX;
  if (*info && !(*info)->complete)
    held_prefix = (*info)->held.empty() || (*info)->held[0].begin != 0
                      ? 0
                      : (*info)->held[0].end * kChunkSize;
  std::uint64_t s = kFirstHeaderRead;
  for (;;) {
    auto bytes = read_model_bytes(store, found->hash, {0, std::min(s, held_prefix)});
    if (!bytes) return std::unexpected(bytes.error());
    auto g = parse_gguf_header(*bytes);
    if (g) return open_model_window(found->name, found->hash, std::move(*g));
    const auto& e = g.error();
    // Reads again only if that can help: the parser wants more than was asked for, the last read
    // was not cut short by the blob's end or the held prefix, and the ceiling is not reached. The
    // size at least doubles until then: from 1000, a need of 1500 gives 2000 and a need of 5000
    // gives 5000.
    if (e.needs_more() && e.need > s && bytes->size() >= s && s < kGgufHeaderCeiling) {
      s = std::min(std::max(2 * s, e.need), kGgufHeaderCeiling);
      continue;
    }
    return fail(wrap_store_error("reading the model header", e.text()));
  }
}

// Returns the data file only if the whole range can be read from it directly. An empty result is
// no error to read_model_bytes, which then goes through export_range.
std::optional<File> open_blob_file(const ModelStore& store, const Hash& hash, ByteRange range) {
  // Only a blob whose bytes the store keeps itself reads its data file: a file of that name beside
  // a blob imported in place is a leftover of an earlier partial fetch, with holes.
  auto info = store.store->blob(hash);
  if (!info || !*info || (*info)->form != BlobForm::Owned) return std::nullopt;
  auto f = File::open(store.store->data_path(hash), FileAccess::Read);
  if (!f) return std::nullopt;
  auto size = f->size();
  if (!size || *size < range.end) return std::nullopt;
  std::vector<ChunkRange> want;
  if (range.begin < range.end) want = chunk_ranges_of({range});
  // The length alone proves little, since a sparse file can have its full size while chunks are
  // still missing; a read there would give zeros instead of model bytes. So the store is asked
  // about the chunks too.
  auto held = store.store->holds(hash, want);
  if (!held || !held->all) return std::nullopt;
  return std::move(*f);
}

Result<Bytes> read_model_bytes(const ModelStore& store, const Hash& hash, ByteRange range) {
  if (range.begin >= range.end) return Bytes{};
  // A read past the blob's end gives what there is.
  auto info = store.store->blob(hash);
  if (!info) return fail(wrap_store_error("reading the store", info.error().message));
  // With a size of 100, a request for 90..120 becomes 90..100, and one for 100..120 becomes empty
  // and returns no bytes below. Callers must check the length of what they get.
  if (*info) range.end = std::min(range.end, (*info)->size);
  if (range.begin >= range.end) return Bytes{};
  if (auto f = open_blob_file(store, hash, range)) {
    Bytes out(range.end - range.begin);
    auto n = f->pread_full(out, range.begin);
    if (!n) return fail(wrap_store_error("reading the store", n.error().message));
    // The buffer was sized for the full range; the cut drops the zeros behind a short read.
    out.resize(*n);
    return out;
  }
  Bytes out;
  auto r = store.store->export_range(
      hash, range, [&](std::uint64_t, std::span<const std::uint8_t> piece) -> Result<void> {
        out.insert(out.end(), piece.begin(), piece.end());
        return {};
      });
  if (!r) return fail(wrap_store_error("reading the store", r.error().message));
  return out;
}

// Streams the range into out at its current position. Success means that the whole range was
// written; after a failure, out may already hold the first part of it.
Result<void> copy_model_bytes(const ModelStore& store, const WindowedModel& model, ByteRange range,
                              File& out, std::string_view out_name) {
  if (range.begin >= range.end) return {};
  // Always through the blob's tree, also from the store's own data file: what is written for an
  // engine or a person is never bytes that no longer match the model.
  std::uint64_t pos = range.begin;
  Bytes buf;
  // Keeps an error raised inside the callback, so that a failed write is reported under out_name
  // and not as a fault in reading the store.
  std::optional<Error> own;
  auto flush = [&]() -> Result<void> {
    if (buf.empty()) return {};
    auto w = out.write_all(buf);
    // Cleared also after a failed write, so the same bytes are not written twice.
    buf.clear();
    if (!w) return fail(wrap_store_error(out_name, w.error().message));
    return {};
  };
  auto r = store.store->export_range(
      model.hash, range,
      [&](std::uint64_t offset, std::span<const std::uint8_t> piece) -> Result<void> {
        // For the range 100..300, a piece of 50 bytes at 100 moves pos to 150. A next piece at
        // 160, or one that reaches past 300, stops the copy.
        if (offset != pos || offset + piece.size() > range.end) {
          own = Error(fmt::format("the store gave bytes {}..{} out of order", offset,
                                  offset + piece.size()));
          return std::unexpected(*own);
        }
        pos = offset + piece.size();
        // Only allowed while buf is empty: otherwise this piece would overtake the earlier bytes
        // that still wait there.
        if (buf.empty() && piece.size() >= kCopyBuffer) {  // a whole buffer's worth: straight out
          if (auto w = out.write_all(piece); !w) {
            own = Error(wrap_store_error(out_name, w.error().message));
            return std::unexpected(*own);
          }
          return {};
        }
        buf.insert(buf.end(), piece.begin(), piece.end());
        if (buf.size() >= kCopyBuffer)
          if (auto w = flush(); !w) {
            own = w.error();
            return w;
          }
        return {};
      });
  if (own) return std::unexpected(*own);
  if (!r) return fail(r.error().kind, wrap_store_error("reading the store", r.error().message));
  // Writes the remainder, which is smaller than a full buffer.
  if (auto w = flush(); !w) return w;
  // Catches an export that ended early without an error.
  if (pos < range.end) return fail(fmt::format("the store ended at {}, before {}", pos, range.end));
  return {};
}

Result<std::uint64_t> window_missing_bytes(const ModelStore& store, const WindowedModel& model,
                                           LayerWindow window) {
  auto req = window_request(model, window);
  if (!req) return std::unexpected(req.error());
  auto held = store.store->holds(model.hash, req->chunks);
  if (!held) return fail(wrap_store_error("the store", held.error().message));
  if (held->all) return std::uint64_t{0};
  auto need = window_byte_count(model.layout, window);
  if (!need) return std::unexpected(need.error());
  // Zero is reserved for "all chunks are here", which open_model_source relies on. With 5000 bytes
  // needed and 4000 held the answer is 1000; if the held count reaches the need while a chunk is
  // still missing, it is 1.
  return held->bytes < *need ? *need - held->bytes : std::uint64_t{1};
}

// Best effort: a file that cannot be opened or marked is left as it is, and the caller is not
// told.
void mark_blob_sparse(const ModelStore& store, const Hash& hash) {
  auto f = File::open(store.store->data_path(hash), FileAccess::ReadWrite);
  if (f) (void)f->set_sparse();
}

fs::path sources_folder(const ModelStore& store) { return store.folder / "sources"; }

namespace {

// Size and time are either both set or both empty. A record without them matches no file's facts,
// so its file has to pass the recheck.
struct SourceRecord {
  std::string path;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime_ns;
};

// The record holds the path, and on two further lines the file's size and modification time.
SourceRecord parse_source_record(const std::string& text) {
  SourceRecord r;
  r.path = text;
  auto last = text.rfind('\n');
  if (last == std::string::npos) return r;
  auto prev = text.rfind('\n', last - 1);
  // With the only newline at index 0, last - 1 wraps to npos and the search finds that same
  // newline again; the test for last == 0 rejects this case.
  if (prev == std::string::npos || last == 0) return r;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string_view s(text.data() + prev + 1, last - prev - 1),
      m(text.data() + last + 1, text.size() - last - 1);
  auto a = std::from_chars(s.data(), s.data() + s.size(), size);
  auto b = std::from_chars(m.data(), m.data() + m.size(), mtime);
  if (a.ec != std::errc() || a.ptr != s.data() + s.size() || b.ec != std::errc() ||
      b.ptr != m.data() + m.size())
    return r;
  r.path = text.substr(0, prev);
  r.size = size;
  r.mtime_ns = mtime;
  return r;
}

}  // namespace

// Finds a plain file with the complete model: first the recorded source file, then the store's own
// data file. Returns nothing if neither qualifies.
std::optional<fs::path> open_model_source(const ModelStore& store, const WindowedModel& model) {
  fs::path rec = sources_folder(store) / model.hash.hex();
  if (auto text = read_text_file(rec, 1u << 16)) {
    SourceRecord r = parse_source_record(*text);
    auto facts = platform::file_facts_no_follow(r.path);
    if (facts && facts->regular && facts->size == model.file_length()) {
      // Unchanged size and time are taken as proof enough, which spares hashing the whole file.
      if (r.size == facts->size && r.mtime_ns == facts->mtime_ns) return fs::path(r.path);
      // The file was touched since it was hashed: it is used again only when its bytes still
      // give the model's hash.
      auto info = store.store->blob(model.hash);
      // The recheck is given only the hash, so its answer says something about r.path only if the
      // store's reference names the same path.
      if (info && *info && (*info)->form == BlobForm::Reference && (*info)->path == r.path) {
        auto same = store.store->recheck_reference(model.hash);
        if (same && *same) {
          // Asks again after the recheck to record the current size and time, so that the next
          // call can take the short way. A failed write is ignored: it costs only another recheck.
          auto fresh = store.store->blob(model.hash);
          if (fresh && *fresh)
            (void)write_file_atomic(
                rec, fmt::format("{}\n{}\n{}", r.path, (*fresh)->size, (*fresh)->mtime_ns));
          return fs::path(r.path);
        }
      }
    }
  }
  auto info = store.store->blob(model.hash);
  if (!info || !*info || (*info)->form != BlobForm::Owned) return std::nullopt;
  // The window from 0 to the layer count plus one covers every layer and the output layer, so zero
  // missing bytes means all of the model's tensors are held.
  auto missing = window_missing_bytes(store, model, {0, model.layer_count() + 1});
  if (!missing || *missing != 0) return std::nullopt;
  fs::path data = store.store->data_path(model.hash);
  std::error_code ec;
  auto size = fs::file_size(data, ec);
  if (ec || size != model.file_length()) return std::nullopt;
  return data;
}

}  // namespace tavrin::store
