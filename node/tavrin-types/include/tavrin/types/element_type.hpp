#pragma once
// The element type of a tensor's values, as hidden-state rows carry them between windows: on ring
// frames, to and from the engine, and in the node's own buffers. The numbers are on the wire.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin {

enum class ElementType : std::uint8_t { F32 = 0, F16 = 1, Bf16 = 2, F8E4M3 = 3, I8 = 4 };

// The largest number that names an element type; a byte above it names none.
inline constexpr std::uint8_t kLastElementType = static_cast<std::uint8_t>(ElementType::I8);

// "F32", "F16", "Bf16", "F8E4M3", "I8"; empty for any other value.
constexpr std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::F32: return "F32";
    case ElementType::F16: return "F16";
    case ElementType::Bf16: return "Bf16";
    case ElementType::F8E4M3: return "F8E4M3";
    case ElementType::I8: return "I8";
  }
  return {};
}

// Bytes of one element (the scale that f8 and i8 rows carry per token is not counted); 4 for any
// other value.
constexpr std::size_t element_type_size(ElementType type) {
  switch (type) {
    case ElementType::F32: return 4;
    case ElementType::F16:
    case ElementType::Bf16: return 2;
    case ElementType::F8E4M3:
    case ElementType::I8: return 1;
  }
  return 4;
}

}  // namespace tavrin
