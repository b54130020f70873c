// Every command's help screen against its golden file in tests/golden/. Run with
// TAVRIN_UPDATE_GOLDEN=1 to rewrite the files after an intended change of the tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavrin/cli/tree.hpp"

using namespace tavrin::cli;

// Compares help text with stored files and with the other ways of asking for it. The first test
// walks the paths from command_paths() and either checks or rewrites one file for each. The others
// check that the flag and the help command print the same text, and that the root screen follows
// kCommandNames.
TEST(HelpScreens, MatchTheGoldenFiles) {
  const std::filesystem::path dir =
      std::filesystem::path(TAVRIN_SOURCE_DIR) / "node/tavrin-node/cli/tests/golden";
  // Presence alone switches to rewriting, even with an empty value.
  const bool update = std::getenv("TAVRIN_UPDATE_GOLDEN") != nullptr;
  auto paths = command_paths();
  ASSERT_EQ(paths.size(),
            1u + 23 + 3 + 2 + 6 + 2 + 2 + 5 + 2);  // root, commands, and the groups' commands
  for (const auto& path : paths) {
    std::string name = "tavrin-node";
    // The path {"model", "fetch"} gives tavrin-node_model_fetch.txt.
    for (const auto& p : path) name += "_" + p;
    std::string help = help_text(path);
    ASSERT_FALSE(help.empty()) << name;
    auto file = dir / (name + ".txt");
    if (update) {
      std::ofstream(file, std::ios::binary) << help;
      continue;
    }
    // Binary mode on both sides keeps line endings byte for byte.
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << file;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(help, want.str()) << name;
  }
}

TEST(HelpScreens, HelpAndHelpCommandAgree) {
  std::ostringstream out1, err1, out2, err2;
  auto a = parse_command_line({"model", "fetch", "--help"}, out1, err1);
  auto b = parse_command_line({"model", "help", "fetch"}, out2, err2);
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_EQ(out1.str(), out2.str());
  EXPECT_EQ(out1.str(), help_text({"model", "fetch"}));
  // `help` alone names the level it stands in.
  std::ostringstream out3, err3, out4, err4;
  EXPECT_EQ(parse_command_line({"relay", "help"}, out3, err3).exit_code, 0);
  EXPECT_EQ(out3.str(), help_text({"relay"}));
  EXPECT_EQ(parse_command_line({"help"}, out4, err4).exit_code, 0);
  EXPECT_EQ(out4.str(), help_text({}));
}

TEST(HelpScreens, RootListsTheCommandsInOrder) {
  std::string help = help_text({});
  std::size_t at = 0;
  for (const char* name : kCommandNames) {
    auto found = help.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    // The next search starts past this match, so a command listed out of order is not found.
    at = found + 1;
  }
  EXPECT_NE(help.find("\n  help ", at), std::string::npos);
}
