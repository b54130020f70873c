#pragma once
// The node's strict reader of GGUF headers: the metadata and the tensor table, never the tensor
// data. It parses a prefix of a file and, when the prefix is too short, says how many bytes it
// needs in all, so that callers read a file's head in growing steps.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::store {

inline constexpr std::uint64_t kGgufHeaderCeiling = 268435456;  // 256 MiB
inline constexpr std::uint64_t kGgufDefaultAlignment = 32;
inline constexpr std::uint64_t kGgufMetadataStart = 24;

// An array value keeps only its element type and count.
struct GgufArray {
  std::uint32_t type = 0;
  std::uint64_t count = 0;
  friend bool operator==(const GgufArray&, const GgufArray&) = default;
};
using GgufValue = std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                               std::uint32_t, std::int32_t, float, bool, std::string, std::uint64_t,
                               std::int64_t, double, GgufArray>;

struct GgufType {
  std::uint32_t id;
  std::string_view name;
  std::uint32_t block;
  std::uint32_t bytes;
};
const GgufType* gguf_type(std::uint32_t id);

struct GgufTensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;  // relative to the data start
  std::uint64_t begin = 0;   // absolute byte range in the file
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - begin; }
};

struct GgufFile {
  std::uint32_t version = 0;
  std::uint64_t metadata_count = 0;
  std::vector<std::pair<std::string, GgufValue>> metadata;
  std::vector<GgufTensor> tensors;
  std::uint64_t alignment = kGgufDefaultAlignment;
  std::uint64_t metadata_end = 0;  // where the tensor table begins
  std::uint64_t data_start = 0;
  std::uint64_t data_end = 0;

  const GgufValue* find(std::string_view key) const;
  // An integer value of "prefix.suffix" that is not negative, as u64.
  std::optional<std::uint64_t> get_uint(std::string_view prefix, std::string_view suffix) const;
  std::optional<std::string> get_string(std::string_view key) const;
  // The architecture's block count less its next-token-prediction layers.
  std::optional<std::uint32_t> layer_count() const;
  const GgufTensor* tensor(std::string_view name) const;
};

// The string value of "general.architecture"; none when the key is missing or holds no string.
std::optional<std::string> gguf_architecture(const GgufFile& file);
// The value of the first entry whose key equals `key` byte for byte; none when there is none.
const GgufValue* gguf_metadata(const GgufFile& file, std::string_view key);
// A model that pools its hidden states into one vector per text carries the key
// "{architecture}.pooling_type" (a file that names no architecture is read as "llama").
bool is_embedding_model(const GgufFile& file);

// A failed parse: either a fault of the file, or the need for more bytes (need > 0).
struct GgufError {
  std::string message;
  std::uint64_t need = 0;
  bool needs_more() const { return need > 0; }
  // "not a valid GGUF file: ..." or "the GGUF header needs at least N bytes".
  std::string text() const;
};

[[nodiscard]] std::expected<GgufFile, GgufError> parse_gguf_header(
    std::span<const std::uint8_t> bytes);

struct CompactHeader {
  Bytes header;                          // up to the data start, padding included
  std::vector<std::uint64_t> positions;  // per kept tensor, its data's absolute position
};
// The header of a GGUF that holds the model's metadata section unchanged and only the kept
// tensors, packed from offset 0 in the given order. metadata must be exactly the section.
[[nodiscard]] Result<CompactHeader> compact_gguf_header(const GgufFile& file,
                                                        std::span<const std::uint8_t> metadata,
                                                        std::span<const GgufTensor> kept);
// The data start plus each kept tensor's size raised to the alignment.
std::uint64_t compact_data_length(std::uint64_t data_start, std::span<const GgufTensor> kept,
                                  std::uint64_t alignment);

// The model's default name: general.name with every character but letters, digits, "-", "."
// and "_" replaced by "-", trimmed of "-"; else "model-" and 12 hex digits of the hash.
std::string default_model_name(const GgufFile& file, std::span<const std::uint8_t, 32> hash);

}  // namespace tavrin::store
