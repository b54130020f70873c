#pragma once
// Member ids as text: 64 lower-case hexadecimal digits, two a byte. The agreed state keys its
// members, people and accounts by it; every answer, report and message writes ids this way.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/consensus/state/records.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/types/public_key.hpp"

namespace tavrin::service::people {

// Every byte as two lower-case hexadecimal digits, most significant first; empty for no bytes.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// A public key in hexadecimal: exactly 32 bytes (either case of digits) that form a valid Ed25519
// public key; nothing for anything else.
std::optional<PublicKey> parse_public_key_hex(std::string_view text);

// The role words shown to people: "admin", "developer", "user".
std::string_view role_word(consensus::state::Role role);

inline std::string member_text(const NodeId& id) { return bytes_to_hex(id.bytes); }

}  // namespace tavrin::service::people
