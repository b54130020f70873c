/*
 * Brings GGUF files into the model store and writes chosen layer windows of a stored model back
 * out. A window leaves in one of two shapes: a file as long as the whole model with only the
 * needed chunks filled in at their original offsets, or a compact file with a rewritten header and
 * just the needed tensors. The first shape grows over several calls, and a "ranges" record beside
 * it says which bytes it holds. New output is written under a "part" name, synced and then
 * renamed, so the final name never shows a half-written new file.
 */
#include "tavrin/store/import_export.hpp"

#include <fmt/format.h>

#include "tavrin/common/files.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/this_process.hpp"

namespace tavrin::store {
namespace fs = std::filesystem;
using platform::File;
using platform::FileAccess;
using platform::FileCreation;

namespace {
std::string wrap(std::string_view context, std::string_view cause) {
  return fmt::format("{}: {}", context, cause);
}
}  // namespace

// Reads a growing prefix of the file and parses it from the start each time, until the header is
// complete or cannot become valid.
Result<GgufFile> read_file_header(const fs::path& path) {
  std::string shown = path.string();
  auto f = File::open(path, FileAccess::Read);
  if (!f) return fail(wrap(shown, f.error().message));
  std::uint64_t capacity = 65536;
  Bytes buf(capacity);
  std::size_t held = 0;
  for (;;) {
    auto n = f->read_full(std::span<std::uint8_t>(buf).subspan(held, capacity - held));
    if (!n) return fail(wrap(shown, n.error().message));
    held += *n;
    auto g = parse_gguf_header(std::span<const std::uint8_t>(buf).first(held));
    if (g) return std::move(*g);
    const auto& e = g.error();
    // Growing helps only if the buffer was filled. When held is below capacity the file itself has
    // ended, and the need for more bytes becomes the final error.
    if (e.needs_more() && held == capacity && capacity < kHeaderCeiling) {
      // Takes the larger of the stated need and a doubling, so many small needs do not cause many
      // rounds. With 65536 bytes held, a need of 70000 gives 131072 and a need of 300000 gives
      // 300000.
      capacity = std::min<std::uint64_t>(std::max<std::uint64_t>(e.need, 2 * held), kHeaderCeiling);
      buf.resize(capacity);
      continue;
    }
    return fail(wrap(shown, e.text()));
  }
}

// Adds the file to the store, tags it with a name taken from the file name, and records where it
// came from. The window it returns uses the name that tag_model gave back, which need not be the
// one asked for.
Result<WindowedModel> import_model_file(ModelStore& store, const fs::path& path,
                                        const std::function<void(std::uint64_t)>& progress) {
  if (path.empty()) return fail(wrap("", "cannot make an empty path absolute"));
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fail(wrap(path.string(), ec.message()));
  // Parsed before the import, so a file that is not GGUF is refused before the store is asked to
  // hash it.
  auto header = read_file_header(abs);
  if (!header) return std::unexpected(header.error());
  std::string name = abs.has_filename() ? lossy_utf8(abs.stem().string()) : std::string("model");
  if (name.empty()) name = "model";
  auto hash = store.store->import_file(abs, [&](ImportProgress p) {
    // Other kinds of progress are dropped, and an empty callback is allowed.
    if (p.kind == ImportProgress::Hashed && progress) progress(p.bytes);
  });
  if (!hash) return fail(fmt::format("adding {}: {}", abs.string(), hash.error().message));
  auto final_name = tag_model(store, *hash, name, name);
  if (!final_name) return std::unexpected(final_name.error());
  // The source record: the path, and the size and time the file had when it was hashed, so that a
  // file changed afterwards is never handed out unchecked.
  auto info = store.store->blob(*hash);
  std::string record = abs.string();
  // Size and time are added only if the store refers to this very path. Otherwise the record holds
  // the path alone, on a single line.
  if (info && *info && (*info)->form == BlobForm::Reference && (*info)->path == abs.string())
    record = fmt::format("{}\n{}\n{}", abs.string(), (*info)->size, (*info)->mtime_ns);
  if (auto w = write_file_atomic(sources_folder(store) / hash->hex(), record); !w)
    return fail(wrap("keeping where the model file is", w.error().message));
  return open_model_window(*final_name, *hash, std::move(*header));
}

// Replaces the last extension or adds one if there is none: "a.gguf" with "part" gives "a.part" in
// the same folder.
fs::path with_extension(const fs::path& path, std::string_view ext) {
  fs::path p = path;
  p.replace_extension(ext);
  return p;
}

// Opens a temporary file next to the output. The process id in the name keeps processes exporting
// to the same folder apart.
Result<File> open_scratch_file(const fs::path& out) {
  fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
  fs::path scratch = folder / fmt::format(".metadata-{}", platform::this_process_id());
  auto f = File::open(scratch, FileAccess::ReadWrite, FileCreation::Truncate, 0600);
  if (!f) return fail(wrap(scratch.string(), f.error().message));
  std::error_code ec;
  // On POSIX the data stays reachable through the open handle after the name is gone and is freed
  // on close, so no error path has to clean up. A failed removal is ignored.
  fs::remove(scratch, ec);
  return f;
}

namespace {

// The first part of both writers: every window must be here; their ranges, normalized.
Result<std::vector<ByteRange>> needed_ranges(const ModelStore& store, const WindowedModel& model,
                                             const std::vector<LayerWindow>& windows) {
  std::vector<ByteRange> all;
  for (const auto& w : windows) {
    auto missing = window_missing_bytes(store, model, w);
    if (!missing) return std::unexpected(missing.error());
    if (*missing != 0)
      return fail(fmt::format("{} bytes of the layers {} of {} are not here yet", *missing,
                              w.text(), model.name));
    auto rs = window_byte_ranges(model.layout, w);
    if (!rs) return std::unexpected(rs.error());
    all.insert(all.end(), rs->begin(), rs->end());
  }
  return normalize_ranges(std::move(all));
}

// The windows' ranges widened to whole chunks, the last cut at the model's end.
std::vector<ByteRange> whole_chunks(const std::vector<ByteRange>& ranges, std::uint64_t length) {
  std::vector<ByteRange> out;
  // Chunk ranges are half-open index pairs: chunks 2 to 4 cover the bytes from 2 * kChunkSize up
  // to 4 * kChunkSize. The cut at length is needed because the model's last chunk may be shorter.
  for (const auto& c : chunk_ranges_of(ranges))
    out.push_back({c.begin * kChunkSize, std::min(c.end * kChunkSize, length)});
  return out;
}

// The same conversion as whole_chunks, for input that is already in chunk indexes.
std::vector<ByteRange> bytes_of(const std::vector<ChunkRange>& chunks, std::uint64_t length) {
  std::vector<ByteRange> out;
  for (const auto& c : chunks)
    out.push_back({c.begin * kChunkSize, std::min(c.end * kChunkSize, length)});
  return out;
}

// Seeks to the range's own start, so each byte lands at the offset it has in the model. Bytes
// between the ranges are left as they were.
Result<void> copy_ranges(const ModelStore& store, const WindowedModel& model,
                         const std::vector<ByteRange>& ranges, File& f, const fs::path& path) {
  for (const auto& r : ranges) {
    if (auto s = f.seek(r.begin); !s) return fail(wrap(path.string(), s.error().message));
    if (auto c = copy_model_bytes(store, model, r, f, path.string()); !c) return c;
  }
  return {};
}

}  // namespace

// Works from the model's layout alone and does not ask whether the store holds the bytes.
Result<std::vector<ByteRange>> window_file_ranges(const WindowedModel& model,
                                                  const std::vector<LayerWindow>& windows) {
  std::vector<ByteRange> all;
  for (const auto& w : windows) {
    auto rs = window_byte_ranges(model.layout, w);
    if (!rs) return std::unexpected(rs.error());
    all.insert(all.end(), rs->begin(), rs->end());
  }
  return whole_chunks(all, model.file_length());
}

// Checks an exported file, and returns the byte ranges of the chunks the store reports as bad; an
// empty list means it reported none. It tests whole chunks, which matches what
// export_window_ranges writes.
Result<std::vector<ByteRange>> verify_window_ranges(const ModelStore& store,
                                                    const WindowedModel& model,
                                                    const std::vector<LayerWindow>& windows,
                                                    const fs::path& file) {
  auto ranges = window_file_ranges(model, windows);
  if (!ranges) return std::unexpected(ranges.error());
  auto bad = store.store->check_file_chunks(model.hash, file, chunk_ranges_of(*ranges));
  if (!bad) return std::unexpected(bad.error());
  return bytes_of(*bad, model.file_length());
}

// Does the same check on the store's own copy instead of an exported file.
Result<std::vector<ByteRange>> verify_stored_windows(const ModelStore& store,
                                                     const WindowedModel& model,
                                                     const std::vector<LayerWindow>& windows) {
  auto ranges = window_file_ranges(model, windows);
  if (!ranges) return std::unexpected(ranges.error());
  auto bad = store.store->check_chunks(model.hash, chunk_ranges_of(*ranges));
  if (!bad) return std::unexpected(bad.error());
  return bytes_of(*bad, model.file_length());
}

// Changes only the record and leaves the exported file untouched. The next export then finds these
// ranges missing and copies them again, so this pairs with the ranges that verify_window_ranges
// returns.
Result<void> forget_window_ranges(const fs::path& out, const std::vector<ByteRange>& ranges) {
  fs::path record = with_extension(out, "ranges");
  auto held = read_ranges_record(record);
  auto left = subtract_ranges(held, normalize_ranges(ranges));
  // With nothing to forget, the record is not rewritten.
  if (left == held) return {};
  if (auto w = write_file_atomic(record, format_ranges_record(left)); !w)
    return fail(wrap(record.string(), w.error().message));
  return {};
}

// Adds the windows to the file at out and copies only what it lacks. If chunks 0 to 8 are needed
// and the record lists 0 to 5, only 5 to 8 are copied. Calls with different windows therefore add
// up in the same file.
Result<void> export_window_ranges(ModelStore& store, const WindowedModel& model,
                                  const std::vector<LayerWindow>& windows, const fs::path& out) {
  auto ranges = needed_ranges(store, model, windows);
  if (!ranges) return std::unexpected(ranges.error());
  // Whole chunks, so that every byte the file holds can be checked against the model's tree.
  const auto needed = whole_chunks(*ranges, model.file_length());
  fs::path record = with_extension(out, "ranges");
  std::vector<ByteRange> held;
  std::error_code ec;
  auto size = fs::file_size(out, ec);
  // The record is believed only if the file exists with the model's full length. In any other case
  // held stays empty and the file is built anew.
  if (!ec && size == model.file_length()) held = read_ranges_record(record);
  auto missing = subtract_ranges(needed, held);
  if (missing.empty()) return {};
  if (held.empty()) {
    // A fresh file. An engine may still map the old one: it is never truncated in place (that
    // would pull the pages from under the engine), but a new file takes its name.
    fs::remove(record, ec);
    fs::path part = with_extension(out, "part");
    auto f = File::open(part, FileAccess::Write, FileCreation::Truncate);
    if (!f) return fail(wrap(part.string(), f.error().message));
    (void)f->set_sparse();
    // The full length is set before copying, because the next call uses it to decide whether the
    // record applies. Unwritten parts read as zeros.
    if (auto r = f->set_length(model.file_length()); !r)
      return fail(wrap(part.string(), r.error().message));
    if (auto r = copy_ranges(store, model, missing, *f, part); !r) return r;
    if (auto r = f->sync(); !r) return fail(wrap(part.string(), r.error().message));
    f->close();
    fs::rename(part, out, ec);
    if (ec) return fail(wrap(out.string(), ec.message()));
  } else {
    auto f = File::open(out, FileAccess::Write);
    if (!f) return fail(wrap(out.string(), f.error().message));
    // Writes in place, and only into ranges the record did not list as held.
    if (auto r = copy_ranges(store, model, missing, *f, out); !r) return r;
    if (auto r = f->sync(); !r) return fail(wrap(out.string(), r.error().message));
  }
  // The record is extended only after the data has been synced, so it does not list bytes that
  // were never flushed. If this write fails, the next call merely copies them again.
  held.insert(held.end(), needed.begin(), needed.end());
  if (auto w = write_file_atomic(record, format_ranges_record(normalize_ranges(std::move(held))));
      !w)
    return fail(wrap(record.string(), w.error().message));
  return {};
}

// Writes a self-contained GGUF file with only the tensors the windows need, packed without the
// gaps. Unlike export_window_ranges it starts from nothing on each call and keeps no ranges
// record.
Result<void> write_window_file(ModelStore& store, const WindowedModel& model,
                               const std::vector<LayerWindow>& windows, const fs::path& out) {
  auto needed = needed_ranges(store, model, windows);
  if (!needed) return std::unexpected(needed.error());
  std::vector<GgufTensor> kept;
  for (const auto& t : model.gguf.tensors)
    for (const auto& r : *needed)
      if (t.begin >= r.begin && t.end <= r.end) {
        kept.push_back(t);
        break;
      }
  fs::path part = with_extension(out, "part");
  const std::string part_name = part.string();
  auto f = File::open(part, FileAccess::ReadWrite, FileCreation::Truncate);
  if (!f) return fail(wrap(part_name, f.error().message));
  auto scratch = open_scratch_file(out);
  if (!scratch) return std::unexpected(scratch.error());
  ByteRange meta{kGgufMetadataStart, model.gguf.metadata_end};
  // copy_model_bytes writes to a file, while the header builder wants the metadata in memory, so
  // the section takes a detour through the scratch file.
  if (auto c = copy_model_bytes(store, model, meta, *scratch, part_name); !c) return c;
  Bytes metadata(meta.size());
  // The copy left the position at the end; without going back to 0 the read would return nothing.
  if (auto s = scratch->seek(0); !s) return fail(wrap(part_name, s.error().message));
  auto n = scratch->read_full(metadata);
  if (!n) return fail(wrap(part_name, n.error().message));
  if (*n != metadata.size()) return fail(wrap(part_name, "the metadata section came back short"));
  scratch->close();
  auto header = compact_gguf_header(model.gguf, metadata, kept);
  if (!header) return fail(wrap(part_name, header.error().message));
  if (auto w = f->write_all(header->header); !w) return fail(wrap(part_name, w.error().message));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Positions run parallel to kept and are absolute in the new file, whereas the begin and end
    // used below are offsets in the original model.
    if (auto s = f->seek(header->positions[i]); !s) return fail(wrap(part_name, s.error().message));
    if (auto c = copy_model_bytes(store, model, {kept[i].begin, kept[i].end}, *f, part_name); !c)
      return c;
  }
  std::uint64_t length = compact_data_length(header->header.size(), kept, model.gguf.alignment);
  // The last tensor's padding is never written, so the length is set explicitly to include it.
  if (auto r = f->set_length(length); !r) return fail(wrap(part_name, r.error().message));
  if (auto r = f->sync(); !r) return fail(wrap(part_name, r.error().message));
  // Closed before the rename, so the file takes its final name with no writer still open on it.
  f->close();
  std::error_code ec;
  fs::rename(part, out, ec);
  if (ec) return fail(wrap(out.string(), ec.message()));
  return {};
}

// Picks between the two file shapes for a single window. The returned model is the stored one in
// both cases, so after a compact export its tensor offsets do not describe the file at out.
Result<WindowedModel> export_model_window(ModelStore& store, std::string_view model,
                                          LayerWindow window, const fs::path& out, bool compact) {
  auto entry = read_model_header(store, model);
  if (!entry) return std::unexpected(entry.error());
  auto r = compact ? write_window_file(store, *entry, {window}, out)
                   : export_window_ranges(store, *entry, {window}, out);
  if (!r) return std::unexpected(r.error());
  return entry;
}

}  // namespace tavrin::store
