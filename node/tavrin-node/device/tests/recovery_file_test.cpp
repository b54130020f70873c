// The recovery file: sealing and opening, the refusals, and the load onto a member device.
// Raw stat: the test checks the key file's mode.
#include "tavrin/device/recovery_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/test_support/recovery_state.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::device;
using tavrin::ClusterId;
using tavrin::membership::ClusterKey;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "correct horse battery";

using TempDir = tavrin::test_support::TempFolder;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string sealed_with(const ClusterKey& key) { return *seal_recovery_file(key, kPassword); }

std::string edited(const std::string& text,
                   const std::function<void(nlohmann::ordered_json&)>& change) {
  auto j = nlohmann::ordered_json::parse(text);
  change(j);
  return j.dump();
}

}  // namespace

TEST(RecoveryFile, SealsAndOpens) {
  auto key = ClusterKey::generate();
  std::string a = sealed_with(key), b = sealed_with(key);
  // The written form: six keys in order, two blanks of indent, no line feed after the brace.
  EXPECT_TRUE(a.starts_with("{\n  \"v\": 1,\n  \"cluster\": \"" + key.id().text() +
                            "\",\n  \"rounds\": 600000,\n  \"salt\": \""));
  EXPECT_TRUE(a.ends_with("\"\n}"));
  auto ja = nlohmann::json::parse(a), jb = nlohmann::json::parse(b);
  EXPECT_EQ(ja["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(ja["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(ja["sealed"].get<std::string>().size(), 64u);
  EXPECT_NE(ja["salt"], jb["salt"]);
  EXPECT_NE(ja["nonce"], jb["nonce"]);
  EXPECT_NE(ja["sealed"], jb["sealed"]);
  for (const auto& text : {a, b, "\n  " + a + " \r\n\t"}) {
    auto opened = open_recovery_file(bytes_of(text), kPassword);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->id().bytes, key.id().bytes);
    EXPECT_EQ(tavrin::membership::cluster_key_secret_bytes(*opened).bytes,
              tavrin::membership::cluster_key_secret_bytes(key).bytes);
  }
}

TEST(RecoveryFile, PasswordLength) {
  auto key = ClusterKey::generate();
  EXPECT_EQ(seal_recovery_file(key, "elevenchars").error().message,
            "a recovery password has 12 characters at least");
  // Twelve characters of another script take more than twelve bytes and pass.
  std::string greek = "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc";
  EXPECT_EQ(seal_recovery_file(key, greek.substr(0, greek.size() - 2)).error().message,
            "a recovery password has 12 characters at least");
  auto sealed = seal_recovery_file(key, greek);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(open_recovery_file(bytes_of(*sealed), greek));
}

TEST(RecoveryFile, RefusesChangedAndDamagedFiles) {
  auto key = ClusterKey::generate();
  const std::string good = sealed_with(key);
  const std::string kNot = "this is not an Tavrin recovery file";
  const std::string kDamaged = "the recovery file is damaged";
  const std::string kWrong = "the password is wrong, or the file was changed";
  std::string other_cluster = ClusterKey::generate().id().text();
  std::string salt_twice = good;
  salt_twice.replace(salt_twice.find("\"nonce\""), 0, "\"salt\": \"AAAA\",\n  ");
  auto j = nlohmann::ordered_json::parse(good);
  std::string as_array =
      nlohmann::json::array({j["v"], j["cluster"], j["rounds"], j["salt"], j["nonce"], j["sealed"]})
          .dump();

  struct Case {
    std::string name, text, password, error;  // error empty: opens
  };
  const std::vector<Case> cases = {
      {"wrong password", good, "not the password at all", kWrong},
      {"another cluster text", edited(good, [&](auto& x) { x["cluster"] = other_cluster; }),
       kPassword, kWrong},
      {"rounds 0", edited(good, [](auto& x) { x["rounds"] = 0; }), kPassword, kDamaged},
      {"other rounds", edited(good, [](auto& x) { x["rounds"] = 1000; }), kPassword, kWrong},
      {"nonce of 11 bytes",
       edited(good, [](auto& x) { x["nonce"] = tavrin::to_base64(std::vector<std::uint8_t>(11)); }),
       kPassword, kDamaged},
      {"nonce of 13 bytes",
       edited(good, [](auto& x) { x["nonce"] = tavrin::to_base64(std::vector<std::uint8_t>(13)); }),
       kPassword, kDamaged},
      {"bad base64", edited(good, [](auto& x) { x["salt"] = "not base64!"; }), kPassword, kDamaged},
      {"sealed too short",
       edited(good,
              [](auto& x) { x["sealed"] = tavrin::to_base64(std::vector<std::uint8_t>(15)); }),
       kPassword, kWrong},
      {"version 2", edited(good, [](auto& x) { x["v"] = 2; }), kPassword, ""},
      {"a seventh key", edited(good, [](auto& x) { x["note"] = "hello"; }), kPassword, ""},
      {"array form", as_array, kPassword, ""},
      {"salt twice", salt_twice, kPassword, kNot},
      {"no v", edited(good, [](auto& x) { x.erase("v"); }), kPassword, kNot},
      {"negative rounds", edited(good, [](auto& x) { x["rounds"] = -1; }), kPassword, kNot},
      {"byte-order mark", "\xEF\xBB\xBF" + good, kPassword, kNot},
      {"trailing text", good + "x", kPassword, kNot},
      {"not json", "hello", kPassword, kNot},
  };
  for (const auto& c : cases) {
    auto r = open_recovery_file(bytes_of(c.text), c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(RecoveryFile, LoadWritesTheKeyOnceAndOnlyForItsCluster) {
  auto key = ClusterKey::generate();
  const std::string file = sealed_with(key);

  TempDir none;
  auto r = load_recovery_file(none.path / "data", bytes_of(file), kPassword,
                              tavrin::test_support::state_knowing(std::nullopt));
  EXPECT_EQ(r.error().message,
            "this device belongs to no cluster: join it first, then load the recovery file");
  EXPECT_FALSE(fs::exists(none.path / "data" / "cluster.key"));

  TempDir other;
  r = load_recovery_file(other.path, bytes_of(file), kPassword,
                         tavrin::test_support::state_knowing(ClusterKey::generate().id()));
  EXPECT_EQ(r.error().message, "the recovery file is for another cluster");
  EXPECT_FALSE(fs::exists(other.path / "cluster.key"));

  TempDir wrong;
  r = load_recovery_file(wrong.path, bytes_of(file), "a wrong password",
                         tavrin::test_support::state_knowing(key.id()));
  EXPECT_EQ(r.error().message, "the password is wrong, or the file was changed");
  EXPECT_TRUE(fs::is_empty(wrong.path));

  TempDir member;
  ASSERT_TRUE(load_recovery_file(member.path, bytes_of(file), kPassword,
                                 tavrin::test_support::state_knowing(key.id())));
  auto stored = tavrin::read_file(member.path / "cluster.key", 64);
  ASSERT_TRUE(stored);
  const tavrin::SecretKey secret = tavrin::membership::cluster_key_secret_bytes(key);
  EXPECT_TRUE(std::equal(stored->begin(), stored->end(), secret.bytes.begin(), secret.bytes.end()));
  struct stat st{};
  ASSERT_EQ(::stat((member.path / "cluster.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(member.path / "recovered"));

  // A second load never overwrites the key and leaves no new marker.
  fs::remove(member.path / "recovered");
  r = load_recovery_file(member.path, bytes_of(file), kPassword,
                         tavrin::test_support::state_knowing(key.id()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("writing cluster.key: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(member.path / "recovered"));
}

TEST(RecoveryFile, KeyDerivationIsPbkdf2HmacSha256) {
  // RFC 7914 section 11's PBKDF2-HMAC-SHA-256 vector: "passwd", salt "salt", one round.
  auto salt = std::string("salt");
  auto key = derive_recovery_key("passwd", bytes_of(salt), 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(tavrin::to_hex(*key),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}
