#pragma once
// A copy of a GGUF file with one more metadata key, for tests that need a model of a kind the
// writers do not make (an embedding model: "{arch}.pooling_type"). Header-only: the test program
// links the store, whose reader finds where the sections end.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "tavrin/common/encoding.hpp"
#include "tavrin/store/gguf.hpp"

namespace tavrin::test_support {

// The file with a u32 entry `key` = `value` after its other metadata; the tensor data moves to the
// next aligned place behind the grown header (tensor offsets are relative to it, so they stay).
inline Bytes with_metadata_u32(std::span<const std::uint8_t> gguf, const std::string& key,
                               std::uint32_t value) {
  auto file = store::parse_gguf_header(gguf);
  if (!file) throw std::runtime_error(file.error().text());
  std::uint64_t table_end = file->metadata_end;
  for (const auto& t : file->tensors)
    table_end += 8 + t.name.size() + 4 + 8 * t.dims.size() + 4 + 8;
  auto le = [](Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  Bytes out(gguf.begin(), gguf.begin() + 16);
  le(out, file->metadata_count + 1, 8);
  out.insert(out.end(), gguf.begin() + 24,
             gguf.begin() + static_cast<std::ptrdiff_t>(file->metadata_end));
  le(out, key.size(), 8);
  out.insert(out.end(), key.begin(), key.end());
  le(out, 4, 4);  // GGUF_TYPE_UINT32
  le(out, value, 4);
  out.insert(out.end(), gguf.begin() + static_cast<std::ptrdiff_t>(file->metadata_end),
             gguf.begin() + static_cast<std::ptrdiff_t>(table_end));
  while (out.size() % file->alignment != 0) out.push_back(0);
  out.insert(out.end(), gguf.begin() + static_cast<std::ptrdiff_t>(file->data_start), gguf.end());
  return out;
}

}  // namespace tavrin::test_support
