#pragma once
// Layer windows of a model and the byte ranges of the model file that they need. Pure
// computation on a parsed header; nothing here reads a file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/store/blake3.hpp"
#include "tavrin/store/gguf.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::store {

struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end > begin ? end - begin : 0; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RoleKind { Input, Layer, Output, Shared, Other };
struct TensorRole {
  RoleKind kind = RoleKind::Other;
  std::uint32_t layer = 0;  // for Layer
  friend bool operator==(const TensorRole&, const TensorRole&) = default;
};

struct WindowLayout {
  std::uint32_t layers = 0;
  std::vector<TensorRole> roles;  // per tensor, in the order of the tensor table
  std::vector<ByteRange> ranges;  // per tensor, absolute
  ByteRange header;               // [0, data start)
  std::uint64_t data_end = 0;
  std::uint64_t slack = 0;  // the alignment
};

Result<WindowLayout> window_layout(const GgufFile& gguf);

// A model opened for window work: the model's entry.
struct WindowedModel {
  std::string name;
  Hash hash;
  GgufFile gguf;
  WindowLayout layout;
  std::uint32_t layer_count() const { return layout.layers; }
  std::uint64_t file_length() const { return layout.data_end; }
};

Result<WindowedModel> open_model_window(std::string name, const Hash& hash, GgufFile gguf);

// The refusal of a window that does not fit; empty when it fits.
Result<void> check_window(const WindowLayout& layout, LayerWindow w);
Result<std::vector<ByteRange>> window_byte_ranges(const WindowLayout& layout, LayerWindow w);
Result<std::uint64_t> window_byte_count(const WindowLayout& layout, LayerWindow w);

std::vector<ByteRange> normalize_ranges(std::vector<ByteRange> ranges);
// The parts of wanted that present (sorted and disjoint) does not cover, in order.
std::vector<ByteRange> subtract_ranges(const std::vector<ByteRange>& wanted,
                                       const std::vector<ByteRange>& present);
std::uint64_t aligned_data_size(std::uint64_t start, const std::vector<ByteRange>& tensors,
                                std::uint64_t alignment);

// A range of 1,024-byte chunks of a blob, end exclusive.
struct ChunkRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};
// Byte ranges widened to whole chunks, merged.
std::vector<ChunkRange> chunk_ranges_of(const std::vector<ByteRange>& ranges);

struct ChunkRequest {
  Hash hash;
  std::vector<ChunkRange> chunks;
};
Result<ChunkRequest> window_request(const WindowedModel& model, LayerWindow w);

// The ranges record beside a full-length window file: "start-end\n" per range.
std::vector<ByteRange> read_ranges_record(const std::filesystem::path& path);
std::string format_ranges_record(const std::vector<ByteRange>& ranges);

}  // namespace tavrin::store
