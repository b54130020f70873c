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
[[nodiscard]] Result<WindowedModel> import_model_file(ModelStore& store, const std::filesystem::path& path,
                                                      const std::function<void(std::uint64_t)>& progress);

// The path with its last extension replaced (or one appended).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

// A scratch file in the output's folder whose name is gone as soon as it is open.
[[nodiscard]] Result<platform::File> open_scratch_file(const std::filesystem::path& out);

// Writes one window of a model, found by name or hash, in the chosen form.
[[nodiscard]] Result<WindowedModel> export_model_window(ModelStore& store, std::string_view model, LayerWindow window,
                                                        const std::filesystem::path& out, bool compact);
// The full-length form: a file of the model's length holding the windows' ranges, and beside it
// the record of the ranges it holds. Adds only what is missing.
[[nodiscard]] Result<void> export_window_ranges(ModelStore& store, const WindowedModel& model,
                                                const std::vector<LayerWindow>& windows,
                                                const std::filesystem::path& out);
// The compact form: a GGUF with the model's metadata and the windows' tensors alone.
[[nodiscard]] Result<void> write_window_file(ModelStore& store, const WindowedModel& model,
                                             const std::vector<LayerWindow>& windows, const std::filesystem::path& out);

}  // namespace tavrin::store
