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
  tavrin::test_support::TempFolder dir;
  const fs::path home = dir / "ana";
  fs::create_directories(dir / "config");
  fs::create_directories(home / ".config");
  // The user folders' file as a desktop writes it: a translated download folder, the desktop
  // as the home folder's own, a document folder outside the home, and lines that do not count.
  tavrin::test_support::write_all(dir / "config" / "user-dirs.dirs",
                                  "# written by xdg-user-dirs-update\n"
                                  "XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n"
                                  "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                  "  XDG_DOCUMENTS_DIR=\"/srv/docs\"  \n"
                                  "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                  "XDG_DOWNLOAD_DIR=\"$HOME/second\"\n");
  tavrin::test_support::write_all(home / ".config" / "user-dirs.dirs",
                                  "XDG_DOWNLOAD_DIR=\"relative/dl\"\n");
  const auto in = [](const fs::path& base) {
    std::vector<fs::path> out;
    for (const char* sub : {"Downloads", "Desktop", "Documents", "models", "Models"})
      out.push_back(base / sub);
    return out;
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    std::vector<fs::path> user;  // the start folders between the data folder's and the mounts'
  };
  auto with_xdg = in(home);
  with_xdg.push_back(home / "T\u00e9l\u00e9chargements");
  with_xdg.push_back("/srv/docs");
  const std::vector<Case> cases{
      {"none", {}, {}},
      {"USERPROFILE wins over HOME",
       {{"USERPROFILE", "/home/ana"}, {"HOME", home.string()}},
       in("/home/ana")},
      {"HOME, its own configuration holding no usable line", {{"HOME", home.string()}}, in(home)},
      {"HOME with XDG_CONFIG_HOME",
       {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}},
       with_xdg},
      {"a relative HOME counts as none", {{"HOME", "ana"}}, {}},
  };
  std::size_t mounts = 0;
  for (const auto& c : cases) {
    const auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    const auto got = model_search_folders("/data", env);
    ASSERT_GE(got.size(), 1 + c.user.size()) << c.what;
    EXPECT_EQ(got[0], fs::path("/data/downloads")) << c.what;
    EXPECT_EQ(std::vector<fs::path>(got.begin() + 1,
                                    got.begin() + 1 + static_cast<std::ptrdiff_t>(c.user.size())),
              c.user)
        << c.what;
    // What follows is the mounts' entries alone, the same for every case; no drive root here.
    if (&c == &cases.front()) mounts = got.size() - 1;
    EXPECT_EQ(got.size(), 1 + c.user.size() + mounts) << c.what;
    for (const auto& p : got) EXPECT_EQ(p.string().find(":\\"), std::string::npos) << p;
  }
}
