// The anchor's shared secret file.
#include "tavrin/device/anchor_secret.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/platform/files.hpp"
#include "tavrin/platform/random.hpp"

namespace tavrin::device {

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::uint64_t kMaxSecretFile = 64 * 1024;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kSpace) - b + 1);
}

bool is_secret_text(std::string_view text) {
  return text.size() == 2 * kSecretBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

Result<std::string> anchor_secret(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kAnchorSecretFileName;
  if (auto text = read_text_file(path, kMaxSecretFile)) {
    const std::string_view secret = trimmed(*text);
    // An empty or short secret would let in callers that send the same; such a file is refused
    // and kept for its owner to look at rather than replaced.
    if (!is_secret_text(secret))
      return fail(ErrorKind::Corrupt,
                  fmt::format("{} does not hold a secret of {} hexadecimal digits", path.string(),
                              2 * kSecretBytes));
    return std::string(secret);
  }
  std::array<std::uint8_t, kSecretBytes> random{};
  if (!platform::fill_random(random)) return fail(ErrorKind::Io, "the system's random numbers");
  std::string secret = to_hex(random);
  // Created only when absent: a file that was there but unreadable, or that appeared meanwhile,
  // is never overwritten.
  if (auto made = platform::create_owner_only_file(path, as_bytes(std::string_view(secret)));
      !made) {
    Error e = made.error();
    e.message = fmt::format("cannot create {} ({})", path.string(), e.message);
    return std::unexpected(std::move(e));
  }
  return secret;
}

}  // namespace tavrin::device
