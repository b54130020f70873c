#pragma once
// The account that this device holds with the centre: its address and tokens. The two token texts
// live in the credential store ("centre-access", "centre-refresh"); "account.json" holds the
// address and the expiry times. An older "account.json" with the texts inside still reads, and
// the next write moves them into the store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/service/page/account/centre.hpp"

namespace tavrin::service::page::account {

struct Tokens {
  std::string access;
  std::int64_t access_expires = 0;  // Unix seconds
  std::string refresh;
  std::int64_t refresh_expires = 0;  // Unix seconds
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

struct Kept {
  std::string email;
  Tokens tokens;
  friend bool operator==(const Kept&, const Kept&) = default;
};

void write_json(json::Writer& w, const Tokens& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Tokens& v);
void write_json(json::Writer& w, const Kept& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Kept& v);

inline constexpr const char* kAccountFile = "account.json";
inline constexpr const char* kAccessSecret = "centre-access";
inline constexpr const char* kRefreshSecret = "centre-refresh";

// Whole records from JSON text; none when the text is not one.
std::optional<Kept> read_kept(std::string_view text);
std::optional<Tokens> read_tokens(std::string_view text);

// Now in whole Unix seconds (0 before 1970).
std::int64_t now_unix_seconds();

// None when there is no account (no file, a damaged one, or a token in neither place).
std::optional<Kept> read_account(const std::filesystem::path& data_dir);
// The tokens into the store, the rest into the file (whole, owner-only); the storage error.
Result<void> write_account(const std::filesystem::path& data_dir, const Kept& kept);
void remove_account(const std::filesystem::path& data_dir);
// An account exists and its refresh token has not run out.
bool signed_in(const std::optional<Kept>& kept, std::int64_t now);

// A fresh access token: the stored one while it has more than 30 seconds left (unless `force`),
// else a renewal through "/renew". A renewal answered 401 ends the sign-in.
boost::asio::awaitable<std::optional<std::string>> access_token(std::filesystem::path data_dir,
                                                                CentreSettings centre, bool force);

}  // namespace tavrin::service::page::account
