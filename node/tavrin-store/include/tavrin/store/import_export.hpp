#pragma once
// Models in and out of the store: the import of a GGUF file that stays where it is, and the
// window files that the engine loads (the model's full length with holes, or a compact GGUF).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/store/gguf.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/store/window.hpp"

namespace tavrin::store {

inline constexpr std::uint64_t kHeaderCeiling = kGgufHeaderCeiling;

// The GGUF header of a file on disk, read in growing steps.
[[nodiscard]] Result<GgufFile> read_file_header(const std::filesystem::path& path);

// Adds a GGUF file to the store without copying it; progress gets the bytes hashed so far.
[[nodiscard]] Result<WindowedModel> import_model_file(
    ModelStore& store, const std::filesystem::path& path,
    const std::function<void(std::uint64_t)>& progress);

// The path with its last extension replaced (or one appended).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

// A scratch file in the output's folder whose name is gone as soon as it is open.
[[nodiscard]] Result<platform::File> open_scratch_file(const std::filesystem::path& out);

// Writes one window of a model, found by name or hash, in the chosen form.
[[nodiscard]] Result<WindowedModel> export_model_window(ModelStore& store, std::string_view model,
                                                        LayerWindow window,
                                                        const std::filesystem::path& out,
                                                        bool compact);
// The full-length form: a file of the model's length holding the windows' ranges in whole chunks,
// and beside it the record of the ranges it holds. Adds only what is missing, each block checked
// against the model's tree as it is copied: bytes of the store that do not match fail it with
// kind Corrupt, and nothing of them is written.
[[nodiscard]] Result<void> export_window_ranges(ModelStore& store, const WindowedModel& model,
                                                const std::vector<LayerWindow>& windows,
                                                const std::filesystem::path& out);
// The bytes that a full-length window file holds for the windows, and that are checked before an
// engine loads them: the header and the windows' tensors, widened to whole chunks (the last cut at
// the model's end).
[[nodiscard]] Result<std::vector<ByteRange>> window_file_ranges(
    const WindowedModel& model, const std::vector<LayerWindow>& windows);
// Checks those bytes of the windows in a file laid out as the model (the model's own file, or a
// full-length window file) against the model's hash (BlobStore::check_file_chunks). Gives the
// stretches that do not match, in whole chunks, in order: none when the windows are sound.
[[nodiscard]] Result<std::vector<ByteRange>> verify_window_ranges(
    const ModelStore& store, const WindowedModel& model, const std::vector<LayerWindow>& windows,
    const std::filesystem::path& file);
// The same on the bytes the store keeps of the windows.
[[nodiscard]] Result<std::vector<ByteRange>> verify_stored_windows(
    const ModelStore& store, const WindowedModel& model, const std::vector<LayerWindow>& windows);
// Takes ranges out of a full-length window file's record, so that the next export writes them
// again.
[[nodiscard]] Result<void> forget_window_ranges(const std::filesystem::path& out,
                                                const std::vector<ByteRange>& ranges);
// The compact form: a GGUF with the model's metadata and the windows' tensors alone.
[[nodiscard]] Result<void> write_window_file(ModelStore& store, const WindowedModel& model,
                                             const std::vector<LayerWindow>& windows,
                                             const std::filesystem::path& out);

}  // namespace tavrin::store
