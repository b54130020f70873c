// Member ids as hexadecimal text, and the role words shown to people.
#include "tavrin/service/people/ids.hpp"

#include <algorithm>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/signing.hpp"

namespace tavrin::service::people {

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

std::optional<PublicKey> parse_public_key_hex(std::string_view text) {
  // decode_signer takes 64 digits of either case that decode to a valid Ed25519 point.
  return consensus::state::decode_signer(text);
}

std::string_view role_word(consensus::state::Role role) {
  switch (role) {
    case consensus::state::Role::Admin: return "admin";
    case consensus::state::Role::Developer: return "developer";
    case consensus::state::Role::User: return "user";
  }
  return "user";
}

}  // namespace tavrin::service::people
