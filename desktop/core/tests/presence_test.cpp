// The presence confirmation against verifier stand-ins: each exit code, a missing verifier, none
// set, and a data folder that cannot be written; which verifier the app asks.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "tavrin/desktop/core/presence.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::desktop::core {
namespace {

namespace fs = std::filesystem;

// A verifier that records its argument and exits with `code`.
std::string verifier(const test_support::TempFolder& dir, int code) {
  // The code is part of the file name, so verifiers with different codes can stand side by side in
  // one folder.
  const fs::path script = dir / ("verify-" + std::to_string(code));
  // The argument goes into a file beside the script, which each run overwrites, so a test reads
  // the latest question.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/asked\"\nexit "
                        << code << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

TEST(Presence, EachAnswerOfTheVerifier) {
  // Codes 1 to 3 mean that the question could not be put, 4 and 6 that it was put and not
  // confirmed. Zero has to stay last: the file it writes remains, and a refusal after it would
  // fail the check that no file exists.
  const struct {
    int code;
    std::string_view text;
  } cases[] = {
      {1, "Cannot ask here: set up the presence verifier for this account"},
      {2, "Cannot ask here: set up the presence verifier for this account"},
      {3, "Cannot ask here: set up the presence verifier for this account"},
      {4, "Not confirmed: confirm it is me"},
      {6, "Not confirmed: confirm it is me"},
      {0, "Confirmed: changes for 10 minutes"},
  };
  test_support::TempFolder dir;
  // Neither of these two folders exists yet, so a confirmation has to create both.
  const fs::path data = dir / "data" / "tavrin";
  for (const auto& c : cases) {
    EXPECT_EQ(confirm_presence(verifier(dir, c.code), data), c.text) << c.code;
    EXPECT_EQ(test_support::read_all(dir / "asked"), kPresencePrompt);
    // Only a verified answer writes the file.
    EXPECT_EQ(fs::exists(data / "presence"), c.code == 0) << c.code;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string written = test_support::read_all(data / "presence");
  EXPECT_EQ(written.find_first_not_of("0123456789"), std::string::npos) << written;
  // The file holds the moment of confirming in seconds since 1970, as bare digits. An end time ten
  // minutes ahead would be 600 off and fail this bound.
  EXPECT_LE(std::abs(std::stoll(written) - now), 60);
  // A refusal later leaves the earlier confirmation in force.
  EXPECT_EQ(confirm_presence(verifier(dir, 6), data), "Not confirmed: confirm it is me");
  EXPECT_EQ(test_support::read_all(data / "presence"), written);
}

TEST(Presence, AVerifierThatCannotBeAsked) {
  test_support::TempFolder dir;
  EXPECT_EQ(confirm_presence(std::nullopt, dir.path),
            "Cannot ask here: the presence verifier is not here: none is set");
  // A bare name is searched for as a program and gets its own text, while a path with a slash
  // gives the system's error 2.
  EXPECT_EQ(confirm_presence("tavrin-no-such-verifier", dir.path),
            "Cannot ask here: the presence verifier is not here: program not found");
  EXPECT_EQ(confirm_presence((dir / "missing").string(), dir.path),
            "Cannot ask here: the presence verifier is not here: No such file or directory (os "
            "error 2)");
  EXPECT_FALSE(fs::exists(dir / "presence"));
}

TEST(Presence, AFolderThatCannotBeWritten) {
  test_support::TempFolder dir;
  // A file where the folder should be (a read-only folder does not stop root).
  std::ofstream(dir / "tavrin") << "";
  // The verifier does confirm here, but the file cannot be written below a plain file, which is
  // error 20. The answer is then a failed try, not a confirmation.
  EXPECT_EQ(confirm_presence(verifier(dir, 0), dir / "tavrin"),
            "Confirm it is me (the last try failed: Not a directory (os error 20))");
}

TEST(Presence, TheVerifierBesideTheAppUnlessTheSettingNamesAnother) {
  const std::string setting(kVerifierSetting);
  const fs::path folder = "/opt/Tavrin's app";
  // The cast gives both list entries one type. An unset variable and an empty one have to act
  // alike.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr)
      ::unsetenv(setting.c_str());
    else
      ::setenv(setting.c_str(), value, 1);
    // The folder has a quote and a space in it, and the path comes back as it is, without quoting
    // or escapes.
    EXPECT_EQ(presence_verifier(folder), (folder / "tavrin-presence-verifier").string());
    // With neither a setting nor a folder there is no verifier, and confirm_presence answers that
    // with "none is set".
    EXPECT_EQ(presence_verifier(std::nullopt), std::nullopt);
  }
  ::setenv(setting.c_str(), "/usr/local/bin/other-verifier", 1);
  EXPECT_EQ(presence_verifier(folder), "/usr/local/bin/other-verifier");
  // The setting needs no folder. The variable belongs to the whole process, so it is cleared
  // afterwards for the tests that follow.
  EXPECT_EQ(presence_verifier(std::nullopt), "/usr/local/bin/other-verifier");
  ::unsetenv(setting.c_str());
}

}  // namespace
}  // namespace tavrin::desktop::core
