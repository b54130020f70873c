// The helpers that the job routes share.
#include "tavrin/service/page/jobs/route_helpers.hpp"

#include <sodium.h>

#include <algorithm>

#include "tavrin/api/error.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/common/whole_numbers.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::service::page::jobs {

unsigned refusal_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Precondition: return 409;
    case ErrorKind::TooLarge: return 413;
    default: return static_cast<unsigned>(api::http_status(api::api_error_kind(kind)));
  }
}

api::Response refusal(const Error& error) {
  return api::error_body(refusal_status(error.kind), error.message);
}

std::optional<std::filesystem::path> given_path(std::string_view text) {
  if (text.empty() || count_characters(text).second) return std::nullopt;
  std::error_code ec;
  auto made = std::filesystem::absolute(std::filesystem::path(std::string(text)), ec);
  if (ec) return std::nullopt;
  return made;
}

std::optional<std::string_view> query_of(const api::Request& request) {
  const std::string_view target(request.message.target().data(), request.message.target().size());
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return target.substr(mark + 1);
}

std::optional<std::string_view> query_value(std::optional<std::string_view> query,
                                            std::string_view key) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
      return piece.substr(key.size() + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::uint64_t query_from(std::optional<std::string_view> query) {
  if (!query) return 0;
  std::string_view rest = *query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("from=")) return plus_decimal_or_zero(piece.substr(5));
    if (amp == std::string_view::npos) return 0;
    rest.remove_prefix(amp + 1);
  }
}

std::string clean_name(std::string_view name, std::size_t most) {
  const std::string_view trimmed = trim_unicode(name);
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < trimmed.size() && characters < most;) {
    char32_t cp = 0;
    const std::size_t length = utf8_scalar_at(trimmed, i, cp);
    if (!is_control_character(cp)) {
      kept.append(trimmed.substr(i, length));
      ++characters;
    }
    i += length;
  }
  return kept;
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
  if (sodium_init() < 0) return std::nullopt;
  auto file =
      platform::File::open(path, platform::FileAccess::Read, platform::FileCreation::OpenExisting);
  if (!file) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<std::uint8_t> buffer(1u << 20);
  for (;;) {
    auto got = file->read_full(buffer);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), *got);
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return to_hex(digest);
}

}  // namespace tavrin::service::page::jobs
