// The update check over real folders and tar archives signed with a key made at test time.
#include <sodium.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/minisign.hpp"
#include "tavrin/device/update_check.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::device {
namespace {

namespace fs = std::filesystem;
using consensus::state::File;
using consensus::state::Offer;
using standins::UpdatePlatform;

// Lower-level check on the code under test: the digest is computed here with libsodium, so the
// expected hashes don't come from the update check itself. The hex text doubles as the file name
// an installer is kept under in the updates folder.
std::string sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(d);
}

using test_support::read_all;

// The parent folders are made first because an ofstream creates a file but no folders. An existing
// file is replaced, and binary mode keeps line ends as given, which matters for bytes that are
// hashed and signed.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary folder
// and its own signing key, and nothing kept by one test can be found by another.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The fixture's public key is handed in, so a signature passes when it was made with key_. A
  // test of a bad key has to call verify_update_files itself.
  Result<Offer> check(const fs::path& source, std::uint32_t at_once = 1) {
    return verify_update_files(data_, source, at_once, key_.public_base64());
  }
  fs::path updates() const { return data_ / "updates"; }

  // Must stay declared before data_ and src_: members are initialised in the order they are
  // declared, and both paths are built from this one.
  test_support::TempFolder tmp_;
  fs::path data_ = tmp_ / "data";
  fs::path src_ = tmp_ / "src";
  standins::UpdateKey key_ = standins::make_update_key();
  // The values are target, version, notes, installer name, installer bytes and the folder inside
  // the update. An empty folder puts the platform's files at the top of the source.
  UpdatePlatform linux_{"linux-x86_64",    "0.2.0", "", "tavrin_0.2.0_amd64.AppImage",
                        "linux installer", ""};
  UpdatePlatform windows_{"windows-x86_64",    "0.2.0",
                          "Faster rings.",     "tavrin_0.2.0_x64-setup.exe",
                          "windows installer", ""};
};

// The platforms are handed over with Windows first and come back with Linux first, so the order
// has to come from the paths and not from the order of writing.
TEST_F(UpdateCheckTest, AFolderGivesTheOfferInPathOrderAndKeepsEachInstallerUnderItsHash) {
  standins::write_update_folder(src_, {windows_, linux_}, key_);
  // An at_once of 0 is raised to 1, as the offer below shows.
  auto offer = check(src_, 0);
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->version, "0.2.0");
  EXPECT_EQ(offer->notes, "Faster rings.");  // the first platform's notes are empty
  EXPECT_EQ(offer->at_once, 1u);
  ASSERT_EQ(offer->files.size(), 2u);
  const File& first = offer->files[0];
  EXPECT_EQ(first.target, "linux-x86_64");
  EXPECT_EQ(first.name, linux_.installer);
  EXPECT_EQ(first.sha256, sha256_of(linux_.bytes));
  EXPECT_EQ(first.size, linux_.bytes.size());
  EXPECT_EQ(offer->files[1].target, "windows-x86_64");
  // Reading the kept files back shows that the name and the content agree: the bytes found under a
  // hash are the bytes that hash was taken from.
  for (const auto& p : {linux_, windows_})
    EXPECT_EQ(read_all(updates() / sha256_of(p.bytes)), p.bytes);
  EXPECT_FALSE(fs::exists(updates() / ".unpacked"));
  EXPECT_TRUE(fs::exists(src_ / (linux_.target + ".json")));  // a folder is read in place
}

// Order is by the whole path, not by target: "linux" sorts before "windows", but the folders "a"
// and "b/deeper" turn the two round.
TEST_F(UpdateCheckTest, ATarInCapitalsIsUnpackedWithChannelFilesAtAnyDepthAndTheWorkFolderGoes) {
  linux_.folder = "b/deeper";
  windows_.folder = "a";
  standins::write_update_folder(src_, {linux_, windows_}, key_);
  // The archive is written beside the source folder, not in it, so it can't become part of its own
  // content.
  standins::write_tar_of_folder(tmp_ / "update.TAR", src_);
  auto offer = check(tmp_ / "update.TAR", 3);
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_EQ(offer->files.size(), 2u);
  EXPECT_EQ(offer->files[0].target, "windows-x86_64");  // "a/..." comes before "b/..."
  EXPECT_EQ(offer->files[1].target, "linux-x86_64");
  EXPECT_EQ(offer->at_once, 3u);
  EXPECT_EQ(read_all(updates() / sha256_of(linux_.bytes)), linux_.bytes);
  EXPECT_FALSE(fs::exists(updates() / ".unpacked"));
}

TEST_F(UpdateCheckTest, ASignatureKeepsItsWhiteSpaceInTheOfferAndTwoPlatformsMayShareAnInstaller) {
  // The white space is put around a valid signature. Verification has to tolerate it, while the
  // offer has to carry the text on unchanged, byte for byte.
  const std::string signature = "\n  " + standins::channel_signature(key_, "shared") + " \r\n";
  // The installer's name is what follows the last "/" of the url, here "setup.bin". The host and
  // the folder in the url play no part in finding the file.
  write(src_ / "linux-aarch64.json",
        standins::channel_json("1.0.0", "", "https://x/dl/setup.bin", signature));
  write(src_ / "linux-x86_64.json", standins::channel_json("1.0.0", "", "setup.bin", signature));
  // Both files carry the wanted name, but the signature covers "shared". Taking the one under "b"
  // would fail verification, so the check passing at all depends on path order.
  write(src_ / "a" / "setup.bin", "shared");
  write(src_ / "b" / "setup.bin", "another file of the same name");
  auto offer = check(src_);
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_EQ(offer->files.size(), 2u);
  EXPECT_EQ(offer->files[0].signature, signature);
  EXPECT_EQ(offer->files[0].sha256, sha256_of("shared"));  // the first "setup.bin" in path order
  // Equal bytes give an equal hash, so both platforms point at the same kept installer.
  EXPECT_EQ(offer->files[1].sha256, offer->files[0].sha256);
  EXPECT_EQ(offer->files[1].name, "setup.bin");  // a url without "/" is the name itself
}

// Each case writes an update into the source folder and names the check's whole answer.
struct Failure {
  // Shown through SCOPED_TRACE when a case fails, since all the cases run through the same
  // assertions.
  const char* name;
  // Fills an empty source folder. The key is the one the check will verify against, so a case that
  // needs a wrong signature must change the key or the bytes, or sign with another key.
  std::function<void(const fs::path& src, const standins::UpdateKey& key)> make;
  std::string text;
};

TEST_F(UpdateCheckTest, EveryRefusalNamesWhatIsWrong) {
  // A valid key pair that the check is never told about.
  const auto other = standins::make_update_key();
  // The signature in the channel text and the installer's bytes are given separately, so a case
  // can sign one content and ship another.
  auto one = [](const fs::path& src, std::string_view channel, std::string_view installer) {
    write(src / "linux-x86_64.json", channel);
    write(src / "app.bin", installer);
  };
  // The url ends in "app.bin", the name under which the helper above writes the installer. With
  // legacy set, the signature is made in minisign's older form, which a case below expects to be
  // refused.
  auto signed_by = [&](const standins::UpdateKey& k, std::string_view bytes, bool legacy = false) {
    return standins::channel_json("0.2.0", "", "https://u/app.bin",
                                  standins::channel_signature(k, bytes, legacy));
  };
  const std::vector<Failure> cases = {
      {"no channel file",
       [](const fs::path& src, auto&) {
         // None of these three files is reported by name. A JSON file that can't be read as a
         // channel file is passed over, and the refusal comes when none is left.
         write(src / "linux-x86_64.json", R"({"version":"0.2.0","signature":"x"})");  // no "url"
         write(src / "notes.json", "[1, 2]");
         write(src / "x.json", R"({"version":"0.2.0","url":"a","signature":"x"} trailing)");
       },
       "no platform's channel file (<target>-<arch>.json) is in it"},
      {"channel files the record refuses",
       [](const fs::path& src, auto&) {
         // A key twice, a key in another case (skipped, so "version" is missing), a null, too many
         // values in the array form, a number where text is due.
         write(src / "a-x86_64.json",
               R"({"version":"0.2.0","version":"0.2.1","url":"a","signature":"x"})");
         write(src / "b-x86_64.json", R"({"Version":"0.2.0","url":"a","signature":"x"})");
         write(src / "c-x86_64.json", R"({"version":"0.2.0","url":null,"signature":"x"})");
         // The array form has four places: version, notes, url and signature. A fifth value makes
         // the file unreadable rather than being ignored.
         write(src / "d-x86_64.json", R"(["0.2.0","","a","x","more"])");
         write(src / "e-x86_64.json", R"({"version":2,"url":"a","signature":"x"})");
         // Three values leave the signature out, so too few are refused just like too many.
         write(src / "f-x86_64.json", R"(["0.2.0","","a"])");
       },
       "no platform's channel file (<target>-<arch>.json) is in it"},
      {"channel file in capitals",
       [&](const fs::path& src, const auto& k) {
         // The content is valid, so the name alone rules it out. Had the file been read, the
         // message would have been about the missing app.bin. Archive names differ here: ".TAR" in
         // capitals is accepted.
         write(src / "linux-x86_64.JSON", signed_by(k, "x"));
       },
       "no platform's channel file (<target>-<arch>.json) is in it"},
      {"two versions",
       [](const fs::path& src, const auto& k) {
         // The first platform in path order sets the version. a-x86_64 gives 0.2.0, so b-x86_64
         // with 0.2.1 is the one named as differing.
         standins::write_update_folder(src,
                                       {{"a-x86_64", "0.2.0", "", "a.bin", "a", ""},
                                        {"b-x86_64", "0.2.1", "", "b.bin", "b", ""}},
                                       k);
       },
       "b-x86_64 is 0.2.1 and another platform 0.2.0: one version at a time"},
      {"missing installer",
       [&](const fs::path& src, const auto& k) {
         write(src / "linux-x86_64.json", signed_by(k, "x"));
       },
       "linux-x86_64's installer app.bin is not in it"},
      {"url ending in a slash",
       [&](const fs::path& src, const auto& k) {
         // Nothing follows the last "/", so the installer's name is empty, which is why the
         // expected message has two spaces in a row.
         write(src / "linux-x86_64.json",
               standins::channel_json("0.2.0", "", "https://u/",
                                      standins::channel_signature(k, "x")));
         // An installer is present, yet it must not be taken in place of the one the url fails to
         // name.
         write(src / "app.bin", "x");
       },
       "linux-x86_64's installer  is not in it"},
      {"another key", [&](const fs::path& src, auto&) { one(src, signed_by(other, "app"), "app"); },
       "app.bin: an installer the update key did not sign"},
      {"another key id",
       [&](const fs::path& src, const auto& k) {
         auto renamed = k;
         // Flips the lowest bit of the id's first byte in a copy of the key. The signing key
         // itself stays the same, so this case fails on the id and not on the signature's
         // arithmetic.
         renamed.key_id[0] ^= 1;
         one(src, signed_by(renamed, "app"), "app");
       },
       "app.bin: an installer the update key did not sign"},
      {"legacy signature",
       [&](const fs::path& src, const auto& k) { one(src, signed_by(k, "app", true), "app"); },
       "app.bin: an installer the update key did not sign"},
      {"changed installer",
       [&](const fs::path& src, const auto& k) { one(src, signed_by(k, "app"), "app!"); },
       "app.bin: an installer the update key did not sign"},
      {"signature not base64",
       [&](const fs::path& src, auto&) {
         // The "*" is outside the base64 alphabet, so decoding fails before any signature is
         // looked at.
         one(src, standins::channel_json("0.2.0", "", "app.bin", "not*base64"), "app");
       },
       "app.bin: a signature that is not one"},
      {"signature not utf-8",
       [&](const fs::path& src, auto&) {
         // "/w==" is valid base64 for the single byte 0xFF, which can't occur in UTF-8, so this
         // case gets past the decoding and fails on the text.
         one(src, standins::channel_json("0.2.0", "", "app.bin", "/w=="), "app");
       },
       "app.bin: a signature that is not one"},
      {"signature not a signature file",
       [&](const fs::path& src, auto&) {
         // Valid base64 and valid text, so it reaches the signature parser, whose own reason is
         // then added to the end of the message.
         one(src, standins::channel_json("0.2.0", "", "app.bin", to_base64(as_bytes("hello\n"))),
             "app");
       },
       "app.bin: a signature that is not one: the first line is not an untrusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source folder for each case, since a file left by an earlier one could supply a
    // channel file or an installer that the next case needs to be without.
    test_support::TempFolder src;
    c.make(src.path, key_);
    auto offer = check(src.path);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().message, c.text);
  }
}

// A channel file in the array form, its values in the record's order; notes may be left out of
// the object form, and members the check does not read are skipped.
TEST_F(UpdateCheckTest, ChannelFilesInEitherFormOfTheirRecord) {
  const std::string signature = standins::channel_signature(key_, "app");
  // Both files name the same installer and carry the same signature, so the two forms differ just
  // in how the record is written.
  write(src_ / "linux-x86_64.json",
        nlohmann::json::array({"0.3.0", "Arrays too.", "app.bin", signature}).dump());
  write(src_ / "linux-aarch64.json",
        nlohmann::json{
            {"version", "0.3.0"}, {"url", "app.bin"}, {"signature", signature}, {"pub_date", 1}}
            .dump());
  write(src_ / "app.bin", "app");
  auto offer = check(src_);
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->version, "0.3.0");
  // linux-aarch64 comes first in path order but has no notes, so the offer's notes come from the
  // second file.
  EXPECT_EQ(offer->notes, "Arrays too.");
  EXPECT_EQ(offer->files.size(), 2u);
}

TEST_F(UpdateCheckTest, AnUpdateKeyThatIsNoKeyIsNamed) {
  standins::write_update_folder(src_, {linux_}, key_);
  // Four base64 characters carry 24 bits, hence the 3 bytes in the message. A minisign public key
  // has 42: 2 for the algorithm, 8 for the key id and 32 for the key. The other text fails
  // earlier, at its space.
  for (auto [key, reason] :
       {std::pair{"AAAA", "it is 3 bytes, not 42"}, {"not base64", "it is not base64"}}) {
    auto offer = verify_update_files(data_, src_, 1, key);
    ASSERT_FALSE(offer);
    // The update itself is valid, and the message still starts with the installer's name, followed
    // by what is wrong with the key.
    EXPECT_EQ(offer.error().message, linux_.installer + ": the update key: " + reason);
  }
}

TEST_F(UpdateCheckTest, AFailureAtTheSecondPlatformKeepsTheFirstInstallerAndTheWorkFolder) {
  standins::write_update_folder(src_, {linux_}, key_);
  // The signature is for "w" while the file holds "tampered". The name sorts after linux-x86_64,
  // so the good installer has already been kept when this one fails.
  write(src_ / "windows-x86_64.json",
        standins::channel_json("0.2.0", "", "w.exe", standins::channel_signature(key_, "w")));
  write(src_ / "w.exe", "tampered");
  standins::write_tar_of_folder(tmp_ / "update.tar", src_);
  auto offer = check(tmp_ / "update.tar");
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message, "w.exe: an installer the update key did not sign");
  EXPECT_EQ(read_all(updates() / sha256_of(linux_.bytes)), linux_.bytes);
  // After a failure the unpacked files stay, unlike after a success, where the work folder is
  // removed.
  EXPECT_TRUE(fs::exists(updates() / ".unpacked" / "w.exe"));

  // The next check of an archive starts from an empty work folder.
  fs::remove(src_ / "w.exe");
  fs::remove(src_ / "windows-x86_64.json");
  standins::write_tar_of_folder(tmp_ / "update.tar", src_);
  // The new archive holds the Linux platform alone. If the old work folder were reused as it was,
  // its leftover windows-x86_64.json and tampered w.exe would make this check fail again.
  ASSERT_TRUE(check(tmp_ / "update.tar"));
}

TEST_F(UpdateCheckTest, AnArchiveWithAnEntryOutsideItsFolderIsRefusedWhole) {
  const fs::path outside = tmp_ / "outside";
  const std::string installer = "the installer";
  // A complete, correctly signed update, so any refusal below is due to the added entry. The "./"
  // before app.bin is accepted and doesn't change the name.
  const std::vector<standins::TarEntry> update = {
      {"linux-x86_64.json",
       standins::channel_json("0.2.0", "", "app.bin", standins::channel_signature(key_, installer)),
       ""},
      {"./app.bin", installer, ""}};
  struct Case {
    // The three values are the entry's name, its content and, for a link, what it points to.
    standins::TarEntry entry;
    std::string error;  // after the archive's path
  };
  // Entries are unpacked in updates/.unpacked. From there "../escaped" would land in the updates
  // folder, and "a/../../../../escaped" goes into "a", then up four levels to the temporary
  // folder: .unpacked, updates, data, tmp.
  for (const Case& c : std::vector<Case>{
           {{"../escaped", "x", ""}, "../escaped: an entry that leaves the update's folder"},
           {{"a/../../../../escaped", "x", ""},
            "a/../../../../escaped: an entry that leaves the update's folder"},
           {{outside.string() + "/absolute", "x", ""},
            outside.string() + "/absolute: an entry that leaves the update's folder"},
           {{"link", "", outside.string()}, "link: a link that leaves the update's folder"},
           {{"up", "", "../escaped"}, "up: a link that leaves the update's folder"}}) {
    SCOPED_TRACE(c.entry.name);
    std::vector<standins::TarEntry> entries = update;
    // The bad entry goes between the channel file and the installer, so a valid entry comes before
    // it and another after it.
    entries.insert(entries.begin() + 1, c.entry);
    standins::write_tar(tmp_ / "update.tar", entries);
    auto offer = check(tmp_ / "update.tar");
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().message, (tmp_ / "update.tar").string() + ": " + c.error);
    EXPECT_FALSE(fs::exists(outside));
    // One to four levels above the work folder, so an entry that climbs a level more or less than
    // expected is noticed too.
    for (const auto& p : {updates() / "escaped", data_ / "escaped", tmp_ / "escaped",
                          tmp_.path.parent_path() / "escaped"})
      EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(updates() / sha256_of(installer)))
        << "nothing is kept from a refused archive";
  }

  // A link that stays inside is not written, and the update is taken.
  std::vector<standins::TarEntry> entries = update;
  // The third value makes this a link to app.bin beside it. It comes last, after the installer it
  // points to.
  entries.push_back({"inner", "", "app.bin"});
  standins::write_tar(tmp_ / "update.tar", entries);
  auto offer = check(tmp_ / "update.tar");
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->files.at(0).sha256, sha256_of(installer));
}

TEST_F(UpdateCheckTest, AnUnreadableArchiveAndARunningCheckAreRefused) {
  auto missing = check(tmp_ / "missing.tar");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            (tmp_ / "missing.tar").string() + ": No such file or directory");

  // 1500 bytes is not a whole number of tar's 512-byte blocks, and a run of one letter is no valid
  // header.
  write(tmp_ / "junk.tar", std::string(1500, 'j'));
  auto junk = check(tmp_ / "junk.tar");
  ASSERT_FALSE(junk);
  // The rest of the message is the archive reader's own wording, so the test fixes just the path
  // in front of it.
  EXPECT_TRUE(junk.error().message.starts_with((tmp_ / "junk.tar").string() + ": "))
      << junk.error().message;

  // The test takes the lock file that a check uses and holds it to the end of the test. The lock
  // has to work between two openings in one process, since the test and the check share one.
  auto lock = platform::File::open(updates() / ".check.lock", platform::FileAccess::ReadWrite);
  ASSERT_TRUE(lock && lock->try_lock_exclusive().value_or(false));
  // A valid update, so the held lock is the one thing left to refuse it.
  standins::write_update_folder(src_, {linux_}, key_);
  auto busy = check(src_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message,
            "another update is being checked on this device: try again when it is done");
}

// The text is compared byte for byte, so a change of indent, field order or escaping fails here
// even if the JSON still means the same.
TEST(OfferJson, IsIndentedInItsFieldOrderAndReadsBack) {
  Offer offer{"0.2.0",
              "a \"quoted\" note",
              {File{"windows-x86_64", "setup.exe", std::string(64, 'a'), 12, "c2ln\n"}},
              2};
  const std::string text = write_offer_json(offer);
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": \"0.2.0\",\n"
            "  \"notes\": \"a \\\"quoted\\\" note\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"target\": \"windows-x86_64\",\n"
            "      \"name\": \"setup.exe\",\n"
            "      \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"size\": 12,\n"
                "      \"signature\": \"c2ln\\n\"\n"
                "    }\n"
                "  ],\n"
                "  \"at_once\": 2\n"
                "}");
  // The note's quotes and the signature's line end have to come back out of their escapes for the
  // two offers to be equal.
  EXPECT_EQ(read_offer_json(text), offer);
  // An offer without files writes its list as [] on the same line, not as an opened and closed
  // block.
  EXPECT_EQ(write_offer_json(Offer{"1", "", {}, 1}),
            "{\n  \"version\": \"1\",\n  \"notes\": \"\",\n  \"files\": [],\n  \"at_once\": 1\n}");
  // Text after the closing brace makes the whole offer unreadable; it is not ignored.
  EXPECT_FALSE(read_offer_json(text + " x"));
}

TEST(UpdateKey, TheBuiltInKeyIsAKeyAndTheVariableReplacesIt) {
  // Catches a damaged built-in key at test time, which would otherwise show up as refused updates.
  EXPECT_TRUE(parse_minisign_key(kBuiltInUpdateKey));
  ::unsetenv(kUpdateKeyVariable);
  // The variable is removed first, as the environment the tests run in may have set it.
  EXPECT_EQ(update_key_text(), kBuiltInUpdateKey);
  ::setenv(kUpdateKeyVariable, "RWQ-another", 1);
  // The new value shows up on the next call, so the variable is read each time and not remembered.
  // It is handed back as it stands, with no check that it is a key; that happens when an update is
  // verified.
  EXPECT_EQ(update_key_text(), "RWQ-another");
  ::unsetenv(kUpdateKeyVariable);
}

}  // namespace
}  // namespace tavrin::device
