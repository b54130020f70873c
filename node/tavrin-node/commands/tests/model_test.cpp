// `model add` and `model list` on a store of their own, and the progress line's texts.
#include <gtest/gtest.h>

#include <sstream>

#include "tavrin/commands/model.hpp"
#include "tavrin/commands/progress.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::commands {
namespace {

namespace fs = std::filesystem;

TEST(ProgressLine, BytesAndThrottle) {
  for (auto [bytes, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0 KB"}, {1500, "2 KB"}, {2500, "2 KB"}, {999'999, "1000 KB"}, {1'000'000, "1.0 MB"},
           {999'999'999, "1000.0 MB"}, {1'000'000'000, "1.00 GB"}, {4'900'000'000, "4.90 GB"}})
    EXPECT_EQ(format_bytes(bytes), text) << bytes;

  std::ostringstream out;
  ProgressLine line{"Hashing", std::nullopt, &out};
  report_progress(line, 512'000'000);
  EXPECT_EQ(out.str(), "\rHashing 512.0 MB   ");
  const auto first = line.last_print;
  report_progress(line, 600'000'000, 1'000'000'000);  // too soon: nothing
  EXPECT_EQ(out.str(), "\rHashing 512.0 MB   ");
  EXPECT_EQ(line.last_print, first);
  report_progress(line, 1'000'000'000, 1'000'000'000);  // the end always shows
  EXPECT_EQ(out.str(), "\rHashing 512.0 MB   \rHashing 1.00 GB of 1.00 GB   ");
}

TEST(ModelCommand, AddsAFileInPlaceAndListsIt) {
  test_support::TempFolder dir;
  const fs::path data = dir.path / "data";
  const fs::path file = dir.path / "example-8B-Q4_K_M.gguf";
  ASSERT_TRUE(write_file_atomic(file, test_support::make_gguf({.layers = 3})));

  std::ostringstream added;
  auto r = model_add_command(data, file, added);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(added.str().find("\nAdded example-8B-Q4_K_M \u2014 3 layers, "), std::string::npos) << added.str();
  EXPECT_NE(added.str().find("\nHash "), std::string::npos);

  std::ostringstream listed;
  ASSERT_TRUE(model_list_command(data, {}, listed));
  EXPECT_TRUE(listed.str().starts_with("example-8B-Q4_K_M" + std::string(23, ' ') + "   3 layers ")) << listed.str();
  EXPECT_NE(listed.str().find("  whole            "), std::string::npos) << listed.str();

  std::ostringstream missing;
  auto gone = model_add_command(data, dir.path / "none.gguf", missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with((dir.path / "none.gguf").string() + ": ")) << gone.error().message;
  EXPECT_TRUE(missing.str().empty());
}

TEST(ModelCommand, AnEmptyStoreSaysHowToAddOne) {
  test_support::TempFolder dir;
  std::ostringstream listed;
  ASSERT_TRUE(model_list_command(dir.path / "data", {}, listed));
  EXPECT_EQ(listed.str(), "No models on this device yet: tavrin-node model add <file.gguf>\n");
}

}  // namespace
}  // namespace tavrin::commands
