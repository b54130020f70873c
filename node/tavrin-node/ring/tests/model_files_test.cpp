// The walk for model files: sizes, names, depth, hidden folders, each file once, largest first,
// the limit of finds, and the start folders from the environment.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tavrin/ring/model_files.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace tavrin::ring;

namespace {

// A file of `size` bytes that takes no room (a sparse file).
fs::path file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  tavrin::test_support::write_all(p, "");
  fs::resize_file(p, size);
  return p;
}

std::vector<std::string> names(const std::vector<ModelFileFind>& finds, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& f : finds) out.push_back(f.path.lexically_relative(base).string());
  return out;
}

}  // namespace

TEST(ModelFiles, BigGgufFilesUpToThreeFoldersDownEachOnceLargestFirst) {
  tavrin::test_support::TempFolder dir;
  const fs::path a = dir / "a";
  constexpr std::uint64_t kMin = kSmallestModelFile;
  file(a / "least.gguf", kMin);
  file(a / "too-small.gguf", kMin - 1);
  file(a / "Model.GGUF", kMin + 3);
  file(a / "model.gguf.part", kMin + 9);
  file(a / ".cache.gguf", kMin + 9);
  file(a / ".hidden" / "inside.gguf", kMin + 9);
  file(a / "x" / "y" / "z" / "deep.gguf", kMin + 2);
  file(a / "x" / "y" / "z" / "w" / "deeper.gguf", kMin + 9);
  file(a / "x" / "same-size.gguf", kMin + 2);
  // The same files again through a link to the folder, and a second start folder of its own.
  fs::create_directory_symlink(a, dir / "alias");
  file(dir / "b" / "other.gguf", kMin + 1);

  const auto finds = find_model_files_in({a, dir / "alias", dir / "missing", dir / "b"});
  const std::vector<std::string> expected{"a/Model.GGUF", "a/x/y/z/deep.gguf", "a/x/same-size.gguf",
                                          "b/other.gguf", "a/least.gguf"};
  auto got = names(finds, dir.path);
  // Equal sizes keep the order of the walk, which follows the folder listing: compare as sets
  // there.
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], expected[0]);
  EXPECT_EQ((std::set<std::string>{got[1], got[2]}),
            (std::set<std::string>{expected[1], expected[2]}));
  EXPECT_EQ(got[3], expected[3]);
  EXPECT_EQ(got[4], expected[4]);
  EXPECT_EQ(finds[0].size, kMin + 3);
  EXPECT_TRUE(find_model_files_in({dir / "missing"}).empty());
}

TEST(ModelFiles, AfterTwoHundredFindsLaterStartFoldersKeepOnlyTheirTopLevel) {
  tavrin::test_support::TempFolder dir;
  for (int i = 0; i < 200; ++i)
    file(dir / "many" / ("m" + std::to_string(i) + ".gguf"), kSmallestModelFile);
  file(dir / "next" / "top.gguf", kSmallestModelFile + 1);
  file(dir / "next" / "sub" / "below.gguf", kSmallestModelFile + 2);
  const auto finds = find_model_files_in({dir / "many", dir / "next"});
  ASSERT_EQ(finds.size(), 201u);
  EXPECT_EQ(finds[0].path, dir / "next" / "top.gguf");
}

TEST(ModelFiles, StartFoldersComeFromTheDataFolderAndTheUsersFolders) {
  std::map<std::string, std::string> vars;
  const auto env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto without = model_search_folders("/data", env);
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(without[0], fs::path("/data/downloads"));
  vars["USERPROFILE"] = "/home/ana";
  auto with = model_search_folders("/data", env);
  ASSERT_GE(with.size(), 6u);
  const std::vector<fs::path> user(with.begin() + 1, with.begin() + 6);
  EXPECT_EQ(user,
            (std::vector<fs::path>{"/home/ana/Downloads", "/home/ana/Desktop",
                                   "/home/ana/Documents", "/home/ana/models", "/home/ana/Models"}));
  EXPECT_EQ(with.size(), without.size() + 5);
}
