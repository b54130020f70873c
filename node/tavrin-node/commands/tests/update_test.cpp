// `update load`: the message of a checked update, and the check's own error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tavrin/commands/local.hpp"
#include "tavrin/device/update_check.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::commands {
namespace {

namespace fs = std::filesystem;

TEST(UpdateLoad, TellsTheVersionTheTargetsAndHowManyAtOnce) {
  test_support::TempFolder tmp;
  // The variable hands the command the public half of a fresh key, and the update folder below is
  // written with that same key, so the check has a matching pair.
  auto key = standins::make_update_key();
  ::setenv(kUpdateKeyVariable, key.public_base64().c_str(), 1);
  // Windows is listed first here while the message names linux first, so the message does not
  // follow this order.
  standins::write_update_folder(tmp / "src",
                                {{"windows-x86_64", "0.4.1", "", "setup.exe", "w", ""},
                                 {"linux-x86_64", "0.4.1", "", "tavrin.AppImage", "l", ""}},
                                key);
  standins::write_tar_of_folder(tmp / "update.tar", tmp / "src");

  // The 3 is how many devices may update at once, and comes back at the end of the message.
  auto said = update_command(tmp / "data", {cli::UpdateAction::Load{tmp / "update.tar", 3}});
  ASSERT_TRUE(said) << said.error().message;
  EXPECT_EQ(*said,
            "Tavrin 0.4.1 for linux-x86_64, windows-x86_64 is checked and kept. Within a minute "
            "this computer's "
            "service offers it to the cluster, 3 devices at a time.");
  // The offer is kept in the data folder, where it outlasts the command.
  EXPECT_TRUE(fs::exists(tmp / "data" / "updates" / "offer.json"));

  // A file that cannot be opened is reported by its path and the system's reason.
  auto refused = update_command(tmp / "data", {cli::UpdateAction::Load{tmp / "missing.tar", 3}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            (tmp / "missing.tar").string() + ": No such file or directory");
  ::unsetenv(kUpdateKeyVariable);
}

}  // namespace
}  // namespace tavrin::commands
