/*
 * Builds, writes and parses the fixed little-endian header that precedes a tensor payload, and
 * words the reasons for refusing one. Building and parsing share one rule that derives the payload
 * length from the element type, the flags and the two dimensions, so a header whose declared
 * length disagrees is refused. A refusal names its kind and fills just the fields which that
 * kind's text prints.
 */
#include "tavrin/protocol/frame.hpp"

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

namespace tavrin::protocol {

std::string FrameError::text() const {
  switch (kind) {
    case Kind::TooShort:
      return fmt::format("frame header needs {} bytes, got {}", kFrameHeaderSize, length);
    case Kind::BadMagic:
      return fmt::format("bad magic [{:02x}, {:02x}, {:02x}, {:02x}]", magic[0], magic[1], magic[2],
                         magic[3]);
    case Kind::UnsupportedVersion: return fmt::format("unsupported frame version {}", byte);
    case Kind::UnknownDType: return fmt::format("unknown dtype {}", byte);
    case Kind::ReservedFlags: return fmt::format("reserved flag bits set: {:#06x}", flags);
    case Kind::EmptyTensor: return "token_count and hidden_dim must be at least 1";
    case Kind::PayloadMismatch:
      return fmt::format("payload_len is {}, expected {}", declared, expected);
  }
  return {};
}

// Prints the same fields as text() under the kind's name, but with the magic bytes and flags in
// decimal instead of hexadecimal.
std::string FrameError::debug_text() const {
  switch (kind) {
    case Kind::TooShort: return fmt::format("TooShort({})", length);
    case Kind::BadMagic:
      return fmt::format("BadMagic([{}, {}, {}, {}])", magic[0], magic[1], magic[2], magic[3]);
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", byte);
    case Kind::UnknownDType: return fmt::format("UnknownDType({})", byte);
    case Kind::ReservedFlags: return fmt::format("ReservedFlags({})", flags);
    case Kind::EmptyTensor: return "EmptyTensor";
    case Kind::PayloadMismatch:
      return fmt::format("PayloadMismatch {{ declared: {}, expected: {} }}", declared, expected);
  }
  return {};
}

std::uint64_t expected_payload_len(DType dtype, std::uint16_t flags, std::uint16_t token_count,
                                   std::uint16_t hidden_dim) {
  // Widened to 64 bits because 4 * 65535 * 65535 is about 17.2 billion, past what 32 bits hold.
  const std::uint64_t t = token_count, d = hidden_dim;
  // The order of these tests is a precedence: a header-only frame has no payload whatever else is
  // set, and each of the three flags overrides the element type.
  if (flags & FLAG_HEADER_ONLY) return 0;
  if (flags & FLAG_TOKENS) return 4 * t;
  if (flags & FLAG_CONTROL) return 8;
  switch (dtype) {
    case DType::F16:
    case DType::Bf16: return 2 * t * d;
    case DType::F8E4M3:
    // One byte per value plus a 4-byte scale per row, the layout of encode_f8_rows: 2 tokens of
    // width 8 take 24 bytes.
    case DType::I8: return t * (d + 4);
    default: return 4 * t * d;
  }
}

std::expected<HiddenFrameHeader, FrameError> new_frame_header(
    DType dtype, std::uint16_t flags, std::uint64_t request_id, std::uint32_t step,
    std::uint32_t position, std::uint16_t token_count, std::uint16_t hidden_dim) {
  if (token_count == 0 || hidden_dim == 0)
    return std::unexpected(FrameError{.kind = FrameError::Kind::EmptyTensor});
  const std::uint64_t len = expected_payload_len(dtype, flags, token_count, hidden_dim);
  // The header stores the length in 32 bits. At 4 bytes a value, 32768 by 32768 needs exactly 2^32
  // bytes, one more than fits, so it is refused here rather than cut to 0 by the cast below.
  if (len > 0xFFFFFFFFull) {
    return std::unexpected(FrameError{
        .kind = FrameError::Kind::PayloadMismatch, .declared = 0xFFFFFFFFu, .expected = len});
  }
  return HiddenFrameHeader{dtype,    flags,       request_id, step,
                           position, token_count, hidden_dim, static_cast<std::uint32_t>(len)};
}

// Writes the fields as given, without checking them. The offsets must stay in step with those in
// parse_frame_header.
std::array<std::uint8_t, kFrameHeaderSize> write_frame_header(const HiddenFrameHeader& h) {
  std::array<std::uint8_t, kFrameHeaderSize> out{};
  using namespace boost::endian;
  store_little_u32(&out[0], kFrameMagic);
  out[4] = kFrameVersion;
  out[5] = static_cast<std::uint8_t>(h.dtype);
  store_little_u16(&out[6], h.flags);
  store_little_u64(&out[8], h.request_id);
  store_little_u32(&out[16], h.step);
  store_little_u32(&out[20], h.position);
  store_little_u16(&out[24], h.token_count);
  store_little_u16(&out[26], h.hidden_dim);
  store_little_u32(&out[28], h.payload_len);
  return out;
}

std::expected<HiddenFrameHeader, FrameError> parse_frame_header(const std::uint8_t* p,
                                                                std::size_t length) {
  using Kind = FrameError::Kind;
  using namespace boost::endian;
  // Must come first, since every later check reads through p. A longer input is accepted and the
  // bytes after the header are not looked at.
  if (length < kFrameHeaderSize)
    return std::unexpected(FrameError{.kind = Kind::TooShort, .length = length});
  if (load_little_u32(p) != kFrameMagic) {
    return std::unexpected(FrameError{.kind = Kind::BadMagic, .magic = {p[0], p[1], p[2], p[3]}});
  }
  if (p[4] != kFrameVersion)
    return std::unexpected(FrameError{.kind = Kind::UnsupportedVersion, .byte = p[4]});
  // Checked before the cast, so that an unknown number is reported and does not fall into the
  // 4-byte default of expected_payload_len.
  if (p[5] > 4) return std::unexpected(FrameError{.kind = Kind::UnknownDType, .byte = p[5]});
  HiddenFrameHeader h;
  h.dtype = static_cast<DType>(p[5]);
  h.flags = load_little_u16(p + 6);
  if (h.flags > FLAGS_KNOWN)
    return std::unexpected(FrameError{.kind = Kind::ReservedFlags, .flags = h.flags});
  h.request_id = load_little_u64(p + 8);
  h.step = load_little_u32(p + 16);
  h.position = load_little_u32(p + 20);
  h.token_count = load_little_u16(p + 24);
  h.hidden_dim = load_little_u16(p + 26);
  h.payload_len = load_little_u32(p + 28);
  // Applies to header-only, token and control frames too, although their lengths do not depend on
  // both dimensions.
  if (h.token_count == 0 || h.hidden_dim == 0)
    return std::unexpected(FrameError{.kind = Kind::EmptyTensor});
  const std::uint64_t want = expected_payload_len(h.dtype, h.flags, h.token_count, h.hidden_dim);
  // Compared in 64 bits, so dimensions whose payload would pass 32 bits can match no declared
  // length.
  if (h.payload_len != want) {
    return std::unexpected(
        FrameError{.kind = Kind::PayloadMismatch, .declared = h.payload_len, .expected = want});
  }
  return h;
}

}  // namespace tavrin::protocol
