#pragma once
// The ring frame's header size and the bits of its flags word: the protocol writes and reads the
// header, the ring link carries it, and both speak of it by these names. The numbers are on the
// wire.
#include <cstddef>
#include <cstdint>

namespace tavrin {

// The fixed header in front of every frame on a ring link.
inline constexpr std::size_t kFrameHeaderSize = 32;

inline constexpr std::uint16_t FLAG_SPECULATIVE = 0x001;
inline constexpr std::uint16_t FLAG_LAST_CHUNK = 0x002;
inline constexpr std::uint16_t FLAG_RESENT = 0x004;
inline constexpr std::uint16_t FLAG_COPY = 0x008;
inline constexpr std::uint16_t FLAG_TOKENS = 0x010;
inline constexpr std::uint16_t FLAG_CHECK = 0x020;
inline constexpr std::uint16_t FLAG_KEEP = 0x040;
inline constexpr std::uint16_t FLAG_RESUME = 0x080;
inline constexpr std::uint16_t FLAG_HEADER_ONLY = 0x100;
inline constexpr std::uint16_t FLAG_CONTROL = 0x200;
// Every bit above is known; a frame with another bit set is refused.
inline constexpr std::uint16_t FLAGS_KNOWN = 0x3FF;

}  // namespace tavrin
