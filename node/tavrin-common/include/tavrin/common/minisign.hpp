#pragma once
// Minisign public keys and signatures, and their verification with Ed25519. Only the prehashed kind
// (the signature made over the BLAKE2b-512 hash of the file) is accepted; the legacy kind, made
// over the raw file, reads but never verifies. The node checks installers with it, and the desktop
// app the update it downloads, both with the same key.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin {

// The update-signing key built into the programs, in minisign's base64 form. Its secret half was
// never kept: an update signed for a real release names its own key through the variable below.
inline constexpr std::string_view kBuiltInUpdateKey =
    "RWR7MV57jLc5qZfjdd8HlF+4be44pYNGv07P4Ac//038aj437AhiMDk4";
// An environment variable that, when set and not empty, names another update key in the same form
// (the base64 line of a minisign public-key file). Tests and self-built releases sign with their
// own key and set it here.
inline constexpr const char* kUpdateKeyVariable = "TAVRIN_UPDATE_KEY";

// The update key this process trusts: the variable's value when set, else the built-in key.
std::string update_key_text();

// A minisign public key: "Ed", the eight-byte key id and the Ed25519 public key.
struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The four lines of a minisign signature file.
struct MinisignSignature {
  bool prehashed = false;  // "ED" (over BLAKE2b-512 of the file) rather than the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key's base64 form (56 characters for 42 bytes); white space around it is ignored. The error
// says what is wrong with it ("it is not base64", "it is 40 bytes, not 42", ...).
[[nodiscard]] Result<MinisignKey> parse_minisign_key(std::string_view base64);

// A signature file's text; lines may end in "\n" or "\r\n", and the last line needs no line feed.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// True when `signature` is a prehashed signature of `data` by `key` whose global signature (over
// the signature followed by the trusted comment) holds too.
bool minisign_verifies(const MinisignKey& key, const MinisignSignature& signature,
                       std::span<const std::uint8_t> data);

}  // namespace tavrin
