#pragma once
// The 32-byte header of every frame on a ring link, little-endian, no padding:
//   0 "TVT1"  4 version (1)  5 dtype  6 flags  8 request_id  16 step  20 position
//   24 token_count  26 hidden_dim  28 payload_len
// followed by exactly payload_len payload bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/types/element_type.hpp"
#include "tavrin/types/frame_flags.hpp"

namespace tavrin::protocol {

// The frame's dtype byte is the element type's number.
using DType = ElementType;

// "F32", "F16", "Bf16", "F8E4M3", "I8"; empty for any other value.
inline std::string_view dtype_name(DType dtype) { return element_type_name(dtype); }

inline constexpr std::uint32_t kFrameMagic = 0x31545654;  // "TVT1" read as a little-endian u32
inline constexpr std::uint8_t kFrameVersion = 1;

struct HiddenFrameHeader {
  DType dtype = DType::F32;
  std::uint16_t flags = 0;
  std::uint64_t request_id = 0;
  std::uint32_t step = 0;
  std::uint32_t position = 0;
  std::uint16_t token_count = 0;
  std::uint16_t hidden_dim = 0;
  std::uint32_t payload_len = 0;
  friend bool operator==(const HiddenFrameHeader&, const HiddenFrameHeader&) = default;
};

// Why a header was refused; text() is its display form.
struct FrameError {
  enum class Kind {
    TooShort,
    BadMagic,
    UnsupportedVersion,
    UnknownDType,
    ReservedFlags,
    EmptyTensor,
    PayloadMismatch
  };
  Kind kind = Kind::TooShort;
  std::uint64_t length = 0;             // TooShort: the length offered
  std::array<std::uint8_t, 4> magic{};  // BadMagic: the four bytes received, in order
  std::uint8_t byte = 0;                // UnsupportedVersion: the version; UnknownDType: the dtype
  std::uint16_t flags = 0;              // ReservedFlags: the whole flags word
  std::uint32_t declared = 0;           // PayloadMismatch
  std::uint64_t expected = 0;           // PayloadMismatch

  std::string text() const;
  std::string what() const { return text(); }
  // The kind and its values, for logs: "TooShort(31)", "BadMagic([0, 1, 2, 3])",
  // "PayloadMismatch { declared: 10, expected: 12 }".
  std::string debug_text() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The payload length that these fields fix (header-only 0, tokens 4 per token, control 8, else by
// dtype). It does not check its arguments.
std::uint64_t expected_payload_len(DType dtype, std::uint16_t flags, std::uint16_t token_count,
                                   std::uint16_t hidden_dim);

// A header with its payload length computed; EmptyTensor for a zero count, PayloadMismatch
// (declared 4294967295) when the length does not fit 32 bits. Dtype and flags are not checked.
std::expected<HiddenFrameHeader, FrameError> new_frame_header(
    DType dtype, std::uint16_t flags, std::uint64_t request_id, std::uint32_t step,
    std::uint32_t position, std::uint16_t token_count, std::uint16_t hidden_dim);

std::array<std::uint8_t, kFrameHeaderSize> write_frame_header(const HiddenFrameHeader& header);

// Reads and checks the first 32 bytes; bytes beyond them are not looked at.
std::expected<HiddenFrameHeader, FrameError> parse_frame_header(const std::uint8_t* data,
                                                                std::size_t length);
inline std::expected<HiddenFrameHeader, FrameError> parse_frame_header(
    std::span<const std::uint8_t> bytes) {
  return parse_frame_header(bytes.data(), bytes.size());
}

}  // namespace tavrin::protocol
