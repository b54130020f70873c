// The secrets a person keeps on a node where no keyring answers (no session bus: a headless node, a
// service, an SSH session), against the file browser of a running `serve` whose data folder is the
// usual one, "tavrin" in the user's data home: the owner-only files of the secrets lie outside the
// data folder, values kept in the data folder before are still read and move out, and where the
// keeper's folder does lie below the browsed folder, nothing of it is listed, read, downloaded or
// written through the file routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kKey = "sk-ant-" + std::string(33, 'k') + "WXYZ";

// Every file below `folder` whose bytes hold `needle`.
std::vector<fs::path> holding(const fs::path& folder, const std::string& needle) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file() &&
        test_support::read_all(it->path()).find(needle) != std::string::npos)
      found.push_back(it->path());
  return found;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec))
    found.push_back(it->path());
  return found;
}

class KeptSecrets : public ::testing::Test {
 protected:
  // The user's data home is "home" in `share_`, a link: to the folder holding the node's data
  // folder as "tavrin", as `serve` without --data has it, or to the data folder itself.
  void start(bool data_is_home) {
    const fs::path home = share_.path / "home";
    node_.emplace(test_support::WorkerServe::Options{.name = "Kept secrets test",
                                                     .env = {"XDG_DATA_HOME=" + home.string()}});
    if (data_is_home) {
      fs::create_directory_symlink(node_->data(), home);
    } else {
      fs::create_directories(share_.path / "user");
      fs::create_directory_symlink(share_.path / "user", home);
      fs::create_directory_symlink(node_->data(), home / "tavrin");
    }
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  test_support::ApiAnswer keep_key() {
    return node_->post("/secrets/v1/claude", Json{{"value", kKey}}.dump());
  }
  Json claude() { return node_->get("/secrets/v1").json()["secrets"][0]; }

  test_support::TempFolder share_;
  std::optional<test_support::WorkerServe> node_;
};

TEST_F(KeptSecrets, AreKeptOutsideTheDataFolderAndMoveOutOfItFromBefore) {
  start(false);
  ASSERT_EQ(node_->get("/secrets/v1").json()["store"], "owner-only file");
  ASSERT_EQ(keep_key().status, 200u);
  EXPECT_EQ(claude()["set"], true);
  // Nothing that the file browser shows holds the key, and its listing shows no keeper's folder.
  EXPECT_EQ(holding(node_->data(), kKey), std::vector<fs::path>{});
  for (const auto& e : node_->get("/host/v1/files").json()["entries"])
    if (e["dir"] == true) EXPECT_EQ(e["secret"], false) << e;
  EXPECT_EQ(node_->get("/host/v1/files?path=credentials").status, 404u);
  const auto kept = holding(share_.path / "user" / "tavrin-credentials", kKey);
  ASSERT_EQ(kept.size(), 1u);

  // A value kept in the data folder by an older node is read there and leaves it.
  ASSERT_TRUE(node_->restart());
  const fs::path before = node_->data() / "credentials";
  fs::create_directories(before);
  fs::permissions(before, fs::perms::owner_all);
  fs::rename(kept[0], before / kept[0].filename());
  EXPECT_EQ(claude()["set"], true);
  EXPECT_EQ(claude()["hint"], "WXYZ");
  EXPECT_EQ(holding(node_->data(), kKey), std::vector<fs::path>{});
  EXPECT_EQ(holding(share_.path / "user" / "tavrin-credentials", kKey), kept);
  EXPECT_EQ(node_->call("DELETE", "/secrets/v1/claude").status, 200u);
  EXPECT_EQ(claude()["set"], false);
}

TEST_F(KeptSecrets, TheKeepersFolderIsRefusedByTheFileRoutesWhereverItLies) {
  start(true);
  ASSERT_EQ(keep_key().status, 200u);
  const auto kept = holding(node_->data(), kKey);
  ASSERT_EQ(kept.size(), 1u);
  const fs::path folder = kept[0].parent_path();
  const std::string dir = fs::relative(folder, node_->data()).generic_string();
  const std::string file = dir + "/" + kept[0].filename().string();

  bool listed = false;
  for (const auto& e : node_->get("/host/v1/files").json()["entries"])
    if (e["name"] == dir) {
      listed = true;
      EXPECT_EQ(e["secret"], true) << e;
    }
  EXPECT_TRUE(listed);
  EXPECT_EQ(node_->get("/host/v1/files?path=" + dir).status, 403u);
  EXPECT_EQ(node_->get("/host/v1/files/text?path=" + file).status, 403u);
  EXPECT_EQ(node_->get("/host/v1/files/download?path=" + file).status, 403u);
  // A link to the folder under another name is the same folder.
  fs::create_directory_symlink(folder, node_->data() / "notes");
  const std::string linked = "notes/" + kept[0].filename().string();
  EXPECT_EQ(node_->get("/host/v1/files/text?path=" + linked).status, 403u);
  EXPECT_EQ(node_->get("/host/v1/files?path=notes").status, 403u);
  const auto saved =
      node_->post("/host/v1/files/save",
                  Json{{"path", linked}, {"text", "sk-ant-mine"}, {"modified", 0}}.dump());
  EXPECT_EQ(saved.status, 403u) << saved.body;
  EXPECT_EQ(node_->post("/host/v1/files/folder", Json{{"path", dir}, {"name", "x"}}.dump()).status,
            403u);
  EXPECT_EQ(node_->call("PUT", "/host/v1/files/upload?path=" + dir + "&name=x.txt", "text").status,
            403u);
  EXPECT_EQ(test_support::read_all(kept[0]), kKey);
  EXPECT_EQ(entries_of(folder).size(), 1u);
  EXPECT_EQ(claude()["set"], true);
}

}  // namespace
}  // namespace tavrin
