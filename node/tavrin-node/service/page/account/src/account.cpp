// The account's records, its file and secrets, and the renewal of its access token.
#include "tavrin/service/page/account/account.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json_record.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"

namespace tavrin::service::page::account {
using Json = nlohmann::json;

namespace {

using json::field;
using json::record;

// The file's own form: the address and the expiry times, no token text.
struct FileTimes {
  std::int64_t access_expires = 0;
  std::int64_t refresh_expires = 0;
};
// Has the same shape and keys as Kept, minus the two token texts. read_account tells the two forms
// apart by that: a file without "access" and "refresh" fails as a Kept and is then read as this.
struct FileKept {
  std::string email;
  FileTimes tokens;
};

// The order of the fields matters as well as their keys: a record also reads from an array by
// position, so ["a",10,"r",20] gives access "a", its expiry 10, refresh "r" and its expiry 20.
constexpr auto kTokens =
    record("struct Tokens", field<&Tokens::access>("access"),
           field<&Tokens::access_expires>("accessExpires"), field<&Tokens::refresh>("refresh"),
           field<&Tokens::refresh_expires>("refreshExpires"));
constexpr auto kKept =
    record("struct Kept", field<&Kept::email>("email"), field<&Kept::tokens>("tokens"));
// The keys are the same as in kTokens, so the expiry times have one spelling in the older and the
// present form of the file.
constexpr auto kFileTimes =
    record("struct Tokens", field<&FileTimes::access_expires>("accessExpires"),
           field<&FileTimes::refresh_expires>("refreshExpires"));

}  // namespace

TAVRIN_JSON_BY_TABLE(Tokens, kTokens)
TAVRIN_JSON_BY_TABLE(Kept, kKept)

namespace {

TAVRIN_JSON_BY_TABLE(FileTimes, kFileTimes)
constexpr auto kFileKept =
    record("struct Kept", field<&FileKept::email>("email"), field<&FileKept::tokens>("tokens"));
TAVRIN_JSON_BY_TABLE(FileKept, kFileKept)

// An account record is a few short texts; a larger file is not one.
constexpr std::uint64_t kAccountMostBytes = 1 << 20;
// Seconds an access token must have left to be handed out without a renewal. With an expiry of
// 1000 it is still used at 969, and renewed from 970 on.
constexpr std::int64_t kFreshMargin = 30;

// The body of "/renew" with the refresh token.
std::string renewal_body(const std::string& refresh) {
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default handler
  // would throw out of dump.
  return Json{{"refresh", refresh}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<Kept> read_kept(std::string_view text) {
  auto read = json::from_json<Kept>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<Tokens> read_tokens(std::string_view text) {
  auto read = json::from_json<Tokens>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::int64_t now_unix_seconds() {
  // The cast truncates toward zero and so does the division: 1999 ms gives 1. Times before 1970
  // are negative here and become 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms / 1000;
}

std::optional<Kept> read_account(const fs::path& data_dir) {
  auto text = read_text_file(data_dir / kAccountFile, kAccountMostBytes);
  if (!text) return std::nullopt;
  // The older form holds the token texts itself.
  if (auto whole = read_kept(*text)) return whole;
  // Reached by the present form, which lacks the texts, and by damaged files, which fail here too.
  auto file = json::from_json<FileKept>(*text);
  if (!file) return std::nullopt;
  auto access = device::read_secret(data_dir, kAccessSecret);
  auto refresh = device::read_secret(data_dir, kRefreshSecret);
  // Expiry times are of no use without both texts, so one missing secret counts as no account.
  if (!access || !refresh) return std::nullopt;
  return Kept{file->email,
              Tokens{*access, file->tokens.access_expires, *refresh, file->tokens.refresh_expires}};
}

Result<void> write_account(const fs::path& data_dir, const Kept& kept) {
  // The texts go first and the file last: a store that refuses returns its error before the file
  // is touched.
  if (auto stored = device::store_secret(data_dir, kAccessSecret, kept.tokens.access); !stored)
    return stored;
  if (auto stored = device::store_secret(data_dir, kRefreshSecret, kept.tokens.refresh); !stored)
    return stored;
  // Writing the whole file anew is also what drops the token texts from an older one.
  const FileKept file{kept.email, {kept.tokens.access_expires, kept.tokens.refresh_expires}};
  return write_file_atomic(data_dir / kAccountFile, json::to_json(file), kOwnerOnly);
}

void remove_account(const fs::path& data_dir) {
  // The error code keeps a missing file from throwing, so removing an account twice does no harm.
  std::error_code ec;
  fs::remove(data_dir / kAccountFile, ec);
  device::delete_secret(data_dir, kAccessSecret);
  device::delete_secret(data_dir, kRefreshSecret);
}

bool signed_in(const std::optional<Kept>& kept, std::int64_t now) {
  // The end is exclusive: with refresh_expires 20 the sign-in holds at 19 and is over at 20. The
  // access token's expiry plays no part, since it can be renewed.
  return kept && now < kept->tokens.refresh_expires;
}

// The folder and settings are taken by value, so they live in the coroutine's frame across the
// call to the centre. The account is read from disk on each call; nothing is cached between calls.
asio::awaitable<std::optional<std::string>> access_token(fs::path data_dir, CentreSettings centre,
                                                         bool force) {
  auto kept = read_account(data_dir);
  if (!kept) co_return std::nullopt;
  if (!force && now_unix_seconds() < kept->tokens.access_expires - kFreshMargin)
    co_return kept->tokens.access;
  CentreCall renew;
  renew.method = "POST";
  renew.path = "renew";
  renew.body = renewal_body(kept->tokens.refresh);
  auto answer = co_await call_centre(centre, std::move(renew));
  if (!answer) co_return std::nullopt;  // the centre cannot be reached: the account stays
  // Only a 401 removes the account. Other answers without readable tokens return none further down
  // and leave it in place.
  if (answer->status == 401) {
    remove_account(data_dir);
    co_return std::nullopt;
  }
  const Json parsed = Json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("tokens"))
    co_return std::nullopt;
  // Written out and read back so that the tokens pass the same strict record reading as the file
  // does.
  auto tokens = read_tokens(parsed["tokens"].dump());
  if (!tokens) co_return std::nullopt;
  // A renewal replaces the refresh token and both expiry times too, not just the access token; the
  // address stays.
  kept->tokens = std::move(*tokens);
  (void)write_account(data_dir, *kept);
  co_return kept->tokens.access;
}

}  // namespace tavrin::service::page::account
