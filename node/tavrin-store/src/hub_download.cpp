/*
 * Reads the hash and size a model hub states for a file, builds the file's address, and computes
 * the SHA-256 of a local file. The two parsers give nullopt for text they cannot accept in full,
 * never a partial value. A parsed hash and a computed one are both hex text, so they can be
 * compared as strings.
 */
#include "tavrin/store/hub_download.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::store {
namespace fs = std::filesystem;
using platform::File;
using platform::FileAccess;
using platform::FileCreation;

namespace {

std::string dl_wrap(std::string_view context, std::string_view cause) {
  return fmt::format("{}: {}", context, cause);
}

// Accepts tab and the printable ASCII range, space included.
bool dl_visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string_view dl_strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

std::string dl_lower(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void dl_global_init() {
  static std::once_flag once;
  // Ends the process if libsodium cannot initialize; a positive result only means it was already
  // set up.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace

// Accepts 64 hex digits in either case, with optional quotes and weak marker, and returns them in
// lower case.
std::optional<std::string> parse_linked_etag(std::string_view value) {
  if (!dl_visible_ascii(value)) return std::nullopt;
  std::string_view v = dl_strip_quotes(value);
  if (v.starts_with("W/")) v.remove_prefix(2);
  // Quotes are stripped twice because in W/"ab12" the opening quote only comes to the front once
  // W/ is gone.
  v = dl_strip_quotes(v);
  std::string out = dl_lower(v);
  if (out.size() != 64 || !std::all_of(out.begin(), out.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  return out;
}

std::optional<std::uint64_t> parse_linked_size(std::string_view value) {
  if (!dl_visible_ascii(value)) return std::nullopt;
  // from_chars takes no plus sign, so one is removed here; "+42" gives 42 while "++42" fails the
  // digit test.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // Digits alone do not ensure a fit: a number beyond 64 bits is refused here.
  if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  return v;
}

// Repo and file are inserted as given, without any escaping.
std::string hub_file_address(std::string_view source, std::string_view repo,
                             std::string_view file) {
  while (source.ends_with('/')) source.remove_suffix(1);
  return fmt::format("{}/{}/resolve/main/{}", source, repo, file);
}

Result<std::string> file_sha256(const fs::path& path) {
  dl_global_init();
  auto f = File::open(path, FileAccess::Read, FileCreation::OpenExisting);
  if (!f) return fail(f.error().kind, dl_wrap(path.string(), f.error().message));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<std::uint8_t> buffer(kSha256ReadSize);
  for (;;) {
    auto n = f->read_full(buffer);
    if (!n) return fail(n.error().kind, dl_wrap(path.string(), n.error().message));
    if (*n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), *n);
    // A short read is taken as the end of the file, which spares one more read. A file that is an
    // exact multiple of the buffer ends at the zero test instead.
    if (*n < buffer.size()) break;
  }
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return to_hex(digest);
}

}  // namespace tavrin::store
