// The secrets: their form checks, hints and credential names, and the index that storing,
// deleting, reading and using them keep; the values themselves in owner-only files.
#include "tavrin/device/secrets.hpp"

#include <gtest/gtest.h>
// stat and chmod straight from the system: the secret files' modes as the system reports them.
#include <sys/stat.h>

#include <cstdlib>

#include "tavrin/common/files.hpp"
#include "tavrin/platform/credentials.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::device;
namespace fs = std::filesystem;

namespace {

std::string claude_key(std::size_t bytes) { return "sk-ant-" + std::string(bytes - 7, 'a'); }
std::string hf_token(std::size_t bytes) { return "hf_" + std::string(bytes - 3, 'B'); }

// A data folder, and a home of its own for the kept values: owner-only files, with no session
// bus named, so that a desktop's own keyring is never asked.
struct SecretsFixture : ::testing::Test {
  test_support::TempFolder tmp;
  fs::path data = tmp / "data";
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  std::string index_text() { return read_text_file(data / "secrets.json", 1 << 20).value_or(""); }
};

TEST(SecretForm, BoundsPrefixesAndCharacters) {
  struct Case {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"claude", claude_key(40), true},
      {"claude", claude_key(300), true},
      {"claude", claude_key(39), false},
      {"claude", claude_key(301), false},
      {"claude", "sk-ant-" + std::string(30, 'x') + ".abc", false},
      {"claude", "sk-ant-" + std::string(30, 'x') + " abc", false},
      {"claude", "sk-xyz-" + std::string(40, 'x'), false},
      {"huggingface", hf_token(20), true},
      {"huggingface", hf_token(200), true},
      {"huggingface", hf_token(19), false},
      {"huggingface", hf_token(201), false},
      {"Claude", claude_key(40), false},
      {"openai", claude_key(40), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secret_looks_valid(c.name, c.value), c.ok) << c.name << " " << c.value.size();
  EXPECT_EQ(secret_form_message("claude").size(), 53u);
  EXPECT_EQ(secret_form_message("huggingface").size(), 53u);
  EXPECT_EQ(secret_form_message("claude"),
            "that does not look like an Anthropic key (sk-ant-\u2026)");
}

TEST(SecretForm, HintIsTheLastFourCharacters) {
  EXPECT_EQ(secret_hint("hf_abcdefgh"), "efgh");
  EXPECT_EQ(secret_hint("abc"), "abc");
  EXPECT_EQ(secret_hint("xx\u00e9\u00e8\u00e0\u00fc"),
            "\u00e9\u00e8\u00e0\u00fc");  // characters, not bytes
}

TEST(SecretForm, CredentialTargetFoldsLetterCase) {
  const std::string a = credential_target("/Data/Tavrin", "claude");
  EXPECT_EQ(a, credential_target("/data/tavrin", "claude"));
  EXPECT_EQ(credential_target("/data/\u00c9t\u00e9", "x"),
            credential_target("/data/\u00e9t\u00e9", "x"));
  EXPECT_NE(a, credential_target("/data/other", "claude"));
  ASSERT_EQ(a.size(), 7u + 16 + 1 + 6);
  EXPECT_TRUE(a.starts_with("Tavrin/") && a.ends_with("/claude"));
  // FNV-1a 64 of the empty text is its offset basis.
  EXPECT_EQ(credential_target("", "n"), "Tavrin/cbf29ce484222325/n");
}

TEST_F(SecretsFixture, StoreReadListDeleteKeepsValuesOutOfTheDataFolder) {
  const std::string key = claude_key(45);
  ASSERT_TRUE(store_secret(data, "claude", key));
  EXPECT_EQ(read_secret(data, "claude"), key);
  EXPECT_EQ(index_text().find(key), std::string::npos);
  // The value's file is the owner's alone, in a folder that only the owner may open.
  fs::path folder = tmp / "share" / "tavrin-credentials";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ++files;
  }
  EXPECT_EQ(files, 1);

  auto list = list_secrets(data);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "claude");
  EXPECT_EQ(list[0]["set"], true);
  EXPECT_EQ(list[0]["hint"], key.substr(key.size() - 4));
  EXPECT_TRUE(list[0]["added"].is_number_integer());
  EXPECT_TRUE(list[0]["used"].is_null());
  EXPECT_EQ(list[1].dump(),
            R"({"added":null,"hint":null,"name":"huggingface","set":false,"used":null})");

  record_secret_use(data, "claude", std::string(130, 'w'));
  auto index = load_secrets_index(data);
  EXPECT_TRUE(index["claude"]["used"].is_number_integer());
  ASSERT_EQ(index["_uses"].size(), 1u);
  EXPECT_EQ(index["_uses"][0]["what"].get<std::string>().size(), 120u);
  // Storing again starts the entry afresh.
  ASSERT_TRUE(store_secret(data, "claude", key));
  EXPECT_TRUE(load_secrets_index(data)["claude"]["used"].is_null());

  delete_secret(data, "claude");
  EXPECT_FALSE(read_secret(data, "claude"));
  index = load_secrets_index(data);
  EXPECT_FALSE(index.contains("claude"));
  EXPECT_EQ(index["_uses"].size(), 1u);  // the uses stay
  EXPECT_EQ(list_secrets(data)[0]["set"], false);
}

TEST_F(SecretsFixture, IndexEntryWithoutValueAndValueWithoutEntry) {
  // An entry whose value is gone shows nothing of it; a value without an entry shows set alone.
  ASSERT_TRUE(write_file_atomic(data / "secrets.json",
                                R"({"huggingface":{"added":5,"hint":"zzzz","used":null}})"));
  EXPECT_EQ(list_secrets(data)[1]["hint"], nullptr);
  ASSERT_TRUE(
      platform::write_credential(credential_target(data, "claude"), "  " + claude_key(41) + "\n"));
  auto list = list_secrets(data);
  EXPECT_EQ(list[0].dump(), R"({"added":null,"hint":null,"name":"claude","set":true,"used":null})");
  EXPECT_EQ(read_secret(data, "claude"), claude_key(41));  // trimmed
}

TEST_F(SecretsFixture, DamagedIndexCountsAsEmptyAndLegacyKeyMovesIn) {
  for (std::string bad : {"[1,2]", "{\"a\":", "\xff\xfe", "{\"a\":1} x"}) {
    ASSERT_TRUE(write_file_atomic(data / "secrets.json", bad));
    EXPECT_EQ(load_secrets_index(data), SecretsIndex::object()) << bad;
  }
  ASSERT_TRUE(write_file_atomic(data / "helper" / "anthropic.key", "\n " + claude_key(50) + " \n"));
  EXPECT_EQ(read_secret(data, "claude"), claude_key(50));
  EXPECT_FALSE(fs::exists(data / "helper" / "anthropic.key"));
  EXPECT_EQ(load_secrets_index(data)["claude"]["hint"], "aaaa");
}

TEST_F(SecretsFixture, KeptFileOpenedToOthersIsClosedAgain) {
  ASSERT_TRUE(store_secret(data, "huggingface", hf_token(30)));
  fs::path folder = tmp / "share" / "tavrin-credentials";
  ::chmod(folder.c_str(), 0755);
  for (const auto& e : fs::directory_iterator(folder)) ::chmod(e.path().c_str(), 0644);
  EXPECT_EQ(read_secret(data, "huggingface"), hf_token(30));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(folder)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
