// Reading and verifying minisign keys and signatures with libsodium.
#include "tavrin/common/minisign.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/trim.hpp"

namespace tavrin {
namespace {

constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The next line of `text` from `pos` without its line end; false at the end of the text.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  auto end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = end + 1;
  return true;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view base64) {
  auto bytes = from_base64(trim_unicode(base64));
  if (!bytes) return fail(ErrorKind::Invalid, "it is not base64");
  if (bytes->size() != kKeyBytes)
    return fail(ErrorKind::Invalid,
                fmt::format("it is {} bytes, not {}", bytes->size(), kKeyBytes));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail(ErrorKind::Invalid, "it is not an Ed25519 key");
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::size_t pos = 0;
  std::string_view line;
  MinisignSignature s;
  if (!next_line(text, pos, line) || !line.starts_with(kUntrusted))
    return fail(ErrorKind::Invalid, "the first line is not an untrusted comment");
  s.untrusted_comment = line.substr(kUntrusted.size());
  if (!next_line(text, pos, line)) return fail(ErrorKind::Invalid, "there is no signature line");
  auto sig = from_base64(trim_unicode(line));
  if (!sig) return fail(ErrorKind::Invalid, "the signature line is not base64");
  if (sig->size() != kSignatureBytes)
    return fail(ErrorKind::Invalid,
                fmt::format("the signature is {} bytes, not {}", sig->size(), kSignatureBytes));
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else {
    return fail(ErrorKind::Invalid, "the signature's algorithm is not Ed25519");
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  if (!next_line(text, pos, line) || !line.starts_with(kTrusted))
    return fail(ErrorKind::Invalid, "the third line is not a trusted comment");
  s.trusted_comment = line.substr(kTrusted.size());
  if (!next_line(text, pos, line)) return fail(ErrorKind::Invalid, "there is no global signature");
  auto global = from_base64(trim_unicode(line));
  if (!global || global->size() != 64)
    return fail(ErrorKind::Invalid, "the global signature is not 64 bytes of base64");
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  while (next_line(text, pos, line))
    if (!trim_unicode(line).empty())
      return fail(ErrorKind::Invalid, "there is more after the global signature");
  return s;
}

bool minisign_verifies(const MinisignKey& key, const MinisignSignature& signature,
                       std::span<const std::uint8_t> data) {
  if (sodium_init() < 0) return false;
  if (!signature.prehashed || signature.key_id != key.key_id) return false;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  if (crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0) != 0)
    return false;
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                  key.public_key.data()) != 0)
    return false;
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), global.data(),
                                     global.size(), key.public_key.data()) == 0;
}

std::string update_key_text() {
  const char* v = std::getenv(kUpdateKeyVariable);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kBuiltInUpdateKey);
}

}  // namespace tavrin
