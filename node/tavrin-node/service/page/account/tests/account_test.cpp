// The account's records and file, the renewal of its access token against the centre stand-in,
// the centre's paths and the relay in the centre's answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/service/page/account/account.hpp"
#include "tavrin/service/page/account/home_relay.hpp"
#include "tavrin/service/page/account/routes.hpp"
#include "tavrin/standins/centre.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::account {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Covers both accepted forms, an object by key and an array by position, and then texts that are
// almost a record.
TEST(Kept, ReadsOnlyAWholeRecord) {
  const std::string tokens =
      R"({"access":"a","accessExpires":10,"refresh":"r","refreshExpires":20})";
  EXPECT_EQ(read_kept(R"({"email":"p@example","tokens":)" + tokens + "}"),
            (Kept{"p@example", Tokens{"a", 10, "r", 20}}));
  EXPECT_EQ(read_kept(R"(["p@example",["a",10,"r",20]])"),
            (Kept{"p@example", Tokens{"a", 10, "r", 20}}));
  // In turn: a missing key, a key given twice, null for a text, a fraction for whole seconds, text
  // after the record, an array with too few items, and nothing at all.
  for (
      const std::string& bad : std::vector<std::string>{
          std::string(
              R"({"email":"p@example","tokens":{"access":"a","accessExpires":10,"refresh":"r"}})"),
          R"({"email":"p@example","email":"q@example","tokens":)" + tokens + "}",
          R"({"email":null,"tokens":)" + tokens + "}",
          R"({"email":"p","tokens":{"access":"a","accessExpires":1.5,"refresh":"r","refreshExpires":2}})",
          R"({"email":"p","tokens":)" + tokens + "} x", "[]", ""})
    EXPECT_FALSE(read_kept(bad)) << bad;
}

// The empty entries come from a double, trailing or leading slash. A "." segment is allowed, as
// "a/./b" shows; only ".." is refused.
TEST(CentrePaths, RefuseWhatCouldNameAnotherPlace) {
  for (const char* bad : {"a//b", "a/", "/a", "a/../b", "..", "a#b", "a\\b", "a?b", ""})
    EXPECT_FALSE(centre_path_allowed(bad)) << bad;
  for (const char* good : {"a/./b", "me", "sign-in/code", "a/b.c/d"})
    EXPECT_TRUE(centre_path_allowed(good)) << good;
}

TEST(HomeRelay, TakesAnHttpsRelayTrimmed) {
  EXPECT_EQ(relay_in_answer(Json{{"relay", "  https://127.0.0.1:7000  "}}),
            std::optional<std::string>("https://127.0.0.1:7000"));
  // In turn: the wrong scheme, a number for a text, a prefix one character short, an answer that
  // is not an object, and one without the key.
  for (const Json& bad : {Json{{"relay", "http://127.0.0.1:7000"}}, Json{{"relay", 7000}},
                          Json{{"relay", "https:/"}}, Json::array(), Json{{"other", "x"}}})
    EXPECT_FALSE(relay_in_answer(bad)) << bad.dump();
}

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so the earlier value is kept for TearDown to
    // put back.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    setenv("XDG_DATA_HOME", (tmp_.path / "xdg").c_str(), 1);
    centre_.add_account("p@example");
    settings_.host = centre_.host();
    settings_.authorities = centre_.ca_file();
  }
  void TearDown() override {
    // Done before the variable is restored, so the secrets are deleted under the same environment
    // they were stored in.
    remove_account(data());
    if (old_data_home_)
      setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  fs::path data() const { return tmp_.path / "data"; }
  // Puts an account in place as a finished sign-in would, with tokens the centre itself issued and
  // will therefore accept.
  Kept adopted() {
    auto tokens = read_tokens(centre_.issue_tokens("p@example"));
    Kept kept{"p@example", *tokens};
    EXPECT_TRUE(write_account(data(), kept));
    return kept;
  }
  std::optional<std::string> token(bool force = false) {
    return test_support::run_to_value(access_token(data(), settings_, force));
  }
  std::size_t renewals() const {
    std::size_t n = 0;
    // The comparison adds 1 for a call to "/renew" and 0 for others.
    for (const auto& call : centre_.calls()) n += call.target == "/api/v1/renew";
    return n;
  }

  // Must stay above centre_, whose initializer uses its path. Members are destroyed in reverse
  // order, so the folder also outlasts the centre.
  test_support::TempFolder tmp_;
  std::optional<std::string> old_data_home_;
  standins::CentreStandin centre_{tmp_.path / "centre", {}};
  CentreSettings settings_;
};

TEST_F(Account, KeepsNoTokenTextInItsFile) {
  const Kept kept = adopted();
  const std::string file = *read_text_file(data() / kAccountFile, 1 << 20);
  // Compares the whole text, so a token text, an extra key or a changed key order would each fail
  // here.
  EXPECT_EQ(
      file,
      fmt::format(R"({{"email":"p@example","tokens":{{"accessExpires":{},"refreshExpires":{}}}}})",
                  kept.tokens.access_expires, kept.tokens.refresh_expires));
  // The texts are not in the file, so an equal record shows that they came back from the store.
  EXPECT_EQ(read_account(data()), kept);
  remove_account(data());
  EXPECT_FALSE(read_account(data()));
  // A torn file reads as no account.
  ASSERT_TRUE(write_file_atomic(data() / kAccountFile, std::string_view(R"({"email":"p@exa)")));
  EXPECT_FALSE(read_account(data()));
}

TEST_F(Account, RenewsThirtySecondsBeforeTheEndAndEndsOnARefusedRenewal) {
  centre_.set_token_life(3600, 86'400);
  const Kept kept = adopted();
  // 3600 seconds are well over the margin of 30, so the stored token comes back and the centre
  // sees no renewal.
  EXPECT_EQ(token(), kept.tokens.access);
  EXPECT_EQ(renewals(), 0u);
  // 29 seconds left: renewed first.
  centre_.set_token_life(29, 86'400);
  // With 29 seconds left, now < expiry - 30 is false, so token() renews without being forced.
  auto renewed = read_tokens(centre_.issue_tokens("p@example"));
  ASSERT_TRUE(write_account(data(), Kept{"p@example", *renewed}));
  const auto next = token();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, renewed->access);
  EXPECT_EQ(renewals(), 1u);
  // The renewed token must also be saved, or the next call would start again from the old one.
  EXPECT_EQ(read_account(data())->tokens.access, *next);
  // A refresh token the centre does not know: 401 ends the sign-in.
  Kept unknown = *read_account(data());
  unknown.tokens.refresh = "refresh-unknown";
  ASSERT_TRUE(write_account(data(), unknown));
  // Forced, so that the renewal takes place whatever time the access token has left.
  EXPECT_FALSE(token(true));
  EXPECT_FALSE(read_account(data()));
  // The file itself must be gone, not merely unreadable.
  EXPECT_FALSE(fs::exists(data() / kAccountFile));
}

TEST_F(Account, AnOlderFileLosesItsTokenTextsAtTheNextRenewal) {
  auto tokens = read_tokens(centre_.issue_tokens("p@example"));
  // The older form, with the texts inside and nothing in the store. The access expiry of 0 makes
  // the plain token() call below renew, and so write the file anew.
  Json older{{"email", "p@example"},
             {"tokens",
              {{"access", tokens->access},
               {"accessExpires", 0},
               {"refresh", tokens->refresh},
               {"refreshExpires", tokens->refresh_expires}}}};
  ASSERT_TRUE(write_file_atomic(data() / kAccountFile, older.dump()));
  // Read before any renewal, so this text can only come from the file.
  EXPECT_EQ(read_account(data())->tokens.refresh, tokens->refresh);
  ASSERT_TRUE(token());
  const std::string file = *read_text_file(data() / kAccountFile, 1 << 20);
  EXPECT_EQ(file.find("access-"), std::string::npos) << file;
  EXPECT_EQ(file.find("refresh-"), std::string::npos) << file;
  // The file no longer holds the texts, so the account reads only if the renewal put both into the
  // store.
  EXPECT_TRUE(read_account(data()));
}

TEST_F(Account, AnUnreachableCentreKeepsTheAccount) {
  adopted();
  centre_.hang_up(true);
  // Forced because the stored token may still be fresh, in which case the centre would not be
  // called. No token comes back, yet unlike after a 401 the account stays.
  EXPECT_FALSE(token(true));
  EXPECT_TRUE(read_account(data()));
}

}  // namespace
}  // namespace tavrin::service::page::account

namespace tavrin::service::page::account {
namespace {

// The home relay's attempts over parts of its own: what ends the task, what waits, and the change.
class HomeRelayAttempts : public Account {
 protected:
  // The functions read the fixture's fields when they are called, so a test steers the next
  // attempt by changing a field. "raft" keeps its default, as home_relay_attempt does not look at
  // it.
  HomeRelayParts parts() {
    HomeRelayParts p;
    p.data = data();
    p.centre = settings_;
    p.has_token_policy = [this] { return policy_; };
    p.read_relays = [this]() -> Result<std::vector<std::string>> { return relays_; };
    p.authorize = [this]() -> Result<bool> { return admin_; };
    p.set_relay = [this](std::string relay) -> boost::asio::awaitable<std::optional<std::string>> {
      // Noted before the answer is given, so a refused change counts in set_ too.
      set_.push_back(relay);
      co_return refusal_;
    };
    p.print = [this](std::string_view line) { printed_ += line; };
    return p;
  }
  // The temporary parts live until the end of this full expression, which covers the whole run of
  // the coroutine that holds them by reference.
  RelayAttempt attempt() { return test_support::run_to_value(home_relay_attempt(parts())); }
  std::size_t relay_calls() const {
    std::size_t n = 0;
    for (const auto& call : centre_.calls()) n += call.target == "/api/v1/relay";
    return n;
  }
  bool policy_ = false;
  std::vector<std::string> relays_;
  bool admin_ = true;
  std::optional<std::string> refusal_;
  std::vector<std::string> set_;
  std::string printed_;
};

TEST_F(HomeRelayAttempts, AskTheCentreOnlyWhenThereIsSomethingToDo) {
  // The spaces around the address check the trimming on the way from the centre to set_relay.
  centre_.set_relay(" https://127.0.0.1:7000 ");
  policy_ = true;
  EXPECT_EQ(attempt(), RelayAttempt::ended);
  policy_ = false;
  // A relay that is already set ends the task, even though it is not the centre's.
  relays_ = {"https://elsewhere:443"};
  EXPECT_EQ(attempt(), RelayAttempt::ended);
  relays_.clear();
  EXPECT_EQ(attempt(), RelayAttempt::later);  // not signed in
  adopted();
  admin_ = false;
  EXPECT_EQ(attempt(), RelayAttempt::later);
  // Each attempt so far stopped at a local check or for want of a token, before asking for a
  // relay.
  EXPECT_EQ(relay_calls(), 0u);
  admin_ = true;
  // A refused change is not final: the reason is printed and the attempt ends with "later".
  refusal_ = "other changes kept coming first: try again";
  EXPECT_EQ(attempt(), RelayAttempt::later);
  EXPECT_EQ(printed_,
            "tavrin: the home's relay was not set (other changes kept coming first: try again); "
            "tried again later\n");
  refusal_.reset();
  EXPECT_EQ(attempt(), RelayAttempt::ended);
  // One entry from the refused attempt and one from the accepted one, both trimmed.
  EXPECT_EQ(set_, (std::vector<std::string>{"https://127.0.0.1:7000", "https://127.0.0.1:7000"}));
  // Only the end is compared, because printed_ still holds the line of the refusal.
  EXPECT_TRUE(printed_.ends_with(
      "tavrin: this home meets through Tavrin's relay from its devices' next start\n"));
  // A relay the centre names as http:// is no relay.
  centre_.set_relay("http://127.0.0.1:7000");
  EXPECT_EQ(attempt(), RelayAttempt::later);
  // Still the two from before: the address was turned down before set_relay was called.
  EXPECT_EQ(set_.size(), 2u);
}

}  // namespace
}  // namespace tavrin::service::page::account
