// The file browser's rules on a real folder: paths kept inside the data folder, names, the secret
// and the agent's own files, the listing's order and its budget of folder sizes, the text view's
// cut and NUL rules, and the writing side's refusals, temporary names and final moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/files/browse.hpp"
#include "tavrin/service/page/files/paths.hpp"
#include "tavrin/service/page/files/writing.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_all(path, bytes);
}

// The file must exist, since the facts are used without a check.
std::int64_t modified_of(const fs::path& path) {
  return modified_ms(platform::file_facts_no_follow(path)->mtime_ns);
}

// Each test starts with a new temporary folder that holds a data root with one five-byte file, and
// beside the root a folder that requests must not reach.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    write(root() / "runs" / "a" / "log.txt", "hello");
    write(tmp_.path / "outside" / "secret.txt", "nope");
  }
  fs::path root() const { return tmp_.path / "data"; }
  test_support::TempFolder tmp_;
};

// One link leads out of the root and one stays inside, which shows that the link's target decides
// and not the link itself.
TEST_F(DataFolder, PathsResolveInsideTheRootOnly) {
  fs::create_directory_symlink(tmp_.path / "outside", root() / "out");
  fs::create_directory_symlink(root() / "runs", root() / "in");
  // Expected paths are made canonical because the temporary folder may itself lie behind a link.
  const fs::path runs = fs::canonical(root() / "runs");
  struct Case {
    const char* path;
    std::optional<fs::path> resolved;
  };
  const std::vector<Case> cases{
      {"", fs::canonical(root())},
      {"/", fs::canonical(root())},
      {"runs", runs},
      {"/runs/", runs},
      {"runs//a", runs / "a"},
      {"in", runs},  // a link that stays inside
      {"out", std::nullopt},
      {"out/secret.txt", std::nullopt},
      {"runs/..", std::nullopt},
      {"runs/./a", std::nullopt},
      {"..", std::nullopt},
      {"runs\\a", std::nullopt},
      {"c:", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_in_root(root(), c.path), c.resolved) << c.path;
}

TEST(FileNames, TheNameRule) {
  for (const std::string& ok : std::vector<std::string>{"a", "notes.txt", ".hidden",
                                                        "résumé 2024.pdf", std::string(255, 'n')})
    EXPECT_TRUE(is_valid_name(ok)) << ok;
  // The list reaches each part of the rule: reserved names, bad endings, each refused character,
  // control characters including U+0085 in its two-byte form, and 256 bytes, one above the limit.
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "..", "x.", "x ", "a/b", "a\\b", "a:b", "a*", "a?", "a\"", "a<", "a>", "a|",
           "tab\t", "del\x7F", "c1\xC2\x85", std::string(256, 'n')})
    EXPECT_FALSE(is_valid_name(bad)) << bad;
}

TEST(FileNames, SecretFilesTypesAndDownloadNames) {
  for (const char* secret : {"node.key", "Cluster.KEY", "id.key.der", "cert.PEM", "account.json"})
    EXPECT_TRUE(is_secret_file(fs::path("x") / secret)) << secret;
  // "account.json" has to be the whole name, not an ending. "secrets.json" is left to
  // is_agent_file, which guards it at the top of the root only.
  for (const char* plain : {"my-account.json", "secrets.json", "key.txt"})
    EXPECT_FALSE(is_secret_file(fs::path("x") / plain)) << plain;
  EXPECT_EQ(content_type_for("photo.JPG"), "image/jpeg");
  // A dot in first place begins a hidden name, not an extension.
  EXPECT_EQ(content_type_for(".png"), "application/octet-stream");
  EXPECT_EQ(content_type_for("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(content_type_for("a.webp"), "image/webp");
  // Each "é" is two bytes but gives one "_", and the space gives another, hence the two in a row.
  EXPECT_EQ(download_name("résumé 2024.pdf"), "r_sum__2024.pdf");
  EXPECT_EQ(modified_ms(-5), 0);
  EXPECT_EQ(modified_ms(1'999'999'999), 1'999);
}

TEST_F(DataFolder, TheListingOrdersAndMarks) {
  write(root() / "B.txt", "bb");
  write(root() / "a.txt", "a");
  write(root() / "node.key", "k");
  fs::create_directory(root() / "Zeta");
  // Listed as a plain entry under its own name, so it sorts among the files and the folder behind
  // it is not measured twice.
  fs::create_directory_symlink(root() / "runs", root() / "link");
  const Json entries = list_entries(fs::canonical(root()));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["name"]);
  // Folders come first, then names without regard to case: "Zeta" follows "runs", and "B.txt"
  // stands between "a.txt" and "link".
  EXPECT_EQ(names,
            (std::vector<std::string>{"runs", "Zeta", "a.txt", "B.txt", "link", "node.key"}));
  // "runs" holds only the folder "a" with the five-byte log; folders add nothing of their own to a
  // size.
  EXPECT_EQ(entries[0]["size"], 5);  // the file below it
  EXPECT_EQ(entries[1]["size"], 0);
  EXPECT_EQ(entries[4]["dir"], false);  // a link to a folder is no folder here
  EXPECT_EQ(entries[5]["secret"], true);
  EXPECT_EQ(entries[2]["secret"], false);
  EXPECT_EQ(entries[3]["size"], 2);
}

TEST_F(DataFolder, FolderSizesShareOneBudget) {
  // 19,998 entries below "big" (two folders of 9,998 files and the folders themselves), then a
  // later folder with two files: exactly 20,000 visits in all.
  for (const char* part : {"big/p", "big/q"}) {
    fs::create_directories(root() / part);
    for (int i = 0; i < 9'998; ++i) std::ofstream(root() / part / std::to_string(i)) << "x";
  }
  // The fixture's folder would draw two visits, for "a" and its log, and spoil the exact count.
  fs::remove_all(root() / "runs");
  write(root() / "later" / "one", "1");
  write(root() / "later" / "two", "22");
  fs::create_directory(root() / "empty");
  // Sizes are looked up by name, because the test is about who gets a size and not about order.
  const auto sizes = [&] {
    std::map<std::string, Json> by_name;
    for (const auto& e : list_entries(fs::canonical(root()))) by_name[e["name"]] = e["size"];
    return by_name;
  };
  auto listed = sizes();
  // The scan's order decides which folder draws first: whatever it was, 20,000 visits suffice.
  EXPECT_EQ(listed["big"], 19'996);
  EXPECT_EQ(listed["later"], 3);
  // An empty folder asks for no visits, so it has a size even when the budget is used up.
  EXPECT_EQ(listed["empty"], 0);
  write(root() / "later" / "three", "333");  // 20,001
  listed = sizes();
  // If "big" is scanned first it uses 19,998 visits and leaves 2 for the 3 files in "later"; if
  // "later" comes first it leaves 19,997, one too few for "big". Either way exactly one of them
  // has no size.
  const bool one_ran_out = listed["big"].is_null() != listed["later"].is_null();
  EXPECT_TRUE(one_ran_out) << listed["big"] << " " << listed["later"];
  EXPECT_EQ(listed["empty"], 0);
}

TEST(TextView, CutAndNulRules) {
  EXPECT_EQ(shown_text("", 0), "");
  // The NUL is the last byte that is searched; in the next case it lies one place further and the
  // text is shown.
  std::string nul_at(8'192, 'a');
  nul_at[8'191] = '\0';
  EXPECT_FALSE(shown_text(nul_at, nul_at.size()));
  std::string nul_after(8'193, 'a');
  nul_after[8'192] = '\0';
  EXPECT_EQ(shown_text(nul_after, nul_after.size()), nul_after);
  EXPECT_FALSE(shown_text("caf\xE9 cr\xE8me", 11));  // Latin-1
  // 262,144 bytes whose last character the cut split: U+FFFD in its place, only when cut.
  std::string cut(kShownBytes - 2, 'a');
  cut += "\xE2\x82";  // the first two bytes of "€"
  // Two bytes of the split character give way to the three of U+FFFD, so the text shown is one
  // byte longer than what was read.
  EXPECT_EQ(shown_text(cut, 300'000), std::string(kShownBytes - 2, 'a') + "\xEF\xBF\xBD");
  // At exactly the limit nothing was cut off, so the same unfinished ending is damage in the file
  // itself.
  EXPECT_FALSE(shown_text(cut, kShownBytes));
  std::string broken(kShownBytes - 1, 'a');
  broken += "\xC0";  // begins no character
  // Being cut does not excuse any ending: the last byte must be the beginning of a real character.
  EXPECT_FALSE(shown_text(broken, 300'000));
}

TEST(TemporaryNames, SaveAndUpload) {
  EXPECT_EQ(save_part_name("notes.txt", 812, 907), "notes.812-907.part");
  EXPECT_EQ(save_part_name("Makefile", 812, 907), "Makefile.812-907.part");
  EXPECT_EQ(save_part_name(".bashrc", 812, 907), ".bashrc.812-907.part");
  EXPECT_EQ(upload_part_name("photo.png", 812, 907), ".photo.png.812-907.part");
}

TEST_F(DataFolder, ASaveReplacesTheTextUnlessTheFileChanged) {
  const fs::path file = root() / "runs" / "a" / "log.txt";
  // Execute permission is not in the 0644 fallback, so finding it after the save shows that the
  // old file's permissions were carried over.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  const auto facts = modified_of(file);
  Save asked{"runs/a/log.txt", "new text", facts};
  auto stale = asked;
  // One millisecond of difference is enough for the refusal, and the text on disk must then be the
  // old one.
  stale.modified += 1;
  EXPECT_EQ(jobs::refusal_status(save_text(root(), stale).error().kind), 409);
  EXPECT_EQ(test_support::read_all(file), "hello");
  const auto saved = save_text(root(), asked);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(test_support::read_all(file), "new text");
  EXPECT_EQ((*saved)["size"], 8);
  // The answer carries the new file's time, so it can serve as modified in the next save.
  EXPECT_EQ((*saved)["modified"], modified_of(file));
  EXPECT_TRUE((fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataFolder, TheWritingRoutesRefuseAndChangeNothing) {
  write(root() / "node.key", "k");
  write(root() / "presence", "1");
  write(root() / "big.txt", std::string(300'000, 'b'));
  const auto status = [](const auto& answer) {
    // 0 stands for success, which no refusal's status can be mistaken for.
    return answer ? 0u : jobs::refusal_status(answer.error().kind);
  };
  // The time sent is wrong as well, so 403 instead of 409 shows that the secret check comes before
  // the comparison of times.
  EXPECT_EQ(status(save_text(root(), {"node.key", "x", 0})), 403u);
  EXPECT_EQ(status(save_text(root(), {"presence", "x", modified_of(root() / "presence")})), 403u);
  EXPECT_EQ(status(save_text(root(), {"runs", "x", 0})), 404u);
  EXPECT_EQ(status(save_text(root(), {"big.txt", "x", modified_of(root() / "big.txt")})), 413u);
  // The file on disk is small here; the text sent is one byte too long, which tests the other half
  // of the size rule.
  EXPECT_EQ(status(save_text(root(), {"runs/a/log.txt", std::string(kShownBytes + 1, 't'),
                                      modified_of(root() / "runs" / "a" / "log.txt")})),
            413u);
  // A file of that name exists, yet the answer is 403 and not 409: the agent's names are checked
  // before whether the name is taken.
  EXPECT_EQ(status(make_folder(root(), {"", "presence"})), 403u);
  EXPECT_EQ(status(make_folder(root(), {"", "runs"})), 409u);
  // The parent asked for is a file, which counts as no such folder.
  EXPECT_EQ(status(make_folder(root(), {"runs/a/log.txt", "x"})), 404u);
  for (const char* bad : {"", "   ", "a/b", "x.", ".."})
    EXPECT_EQ(status(make_folder(root(), {"", bad})), 400u) << bad;
  EXPECT_EQ(status(place_upload(root(), "", "presence")), 403u);
  // No such file exists in this root; the name alone is refused.
  EXPECT_EQ(status(place_upload(root(), "", "raft.mdb")), 403u);
  EXPECT_EQ(status(place_upload(root(), "", "")), 400u);
  EXPECT_EQ(status(place_upload(root(), "runs/a/log.txt", "x")), 404u);
  EXPECT_EQ(status(place_upload(root(), "runs/a", "log.txt")), 409u);
  EXPECT_EQ(test_support::read_all(root() / "presence"), "1");
  EXPECT_EQ(test_support::read_all(root() / "node.key"), "k");
  // Below the top, those names are ordinary.
  EXPECT_TRUE(place_upload(root(), "runs", "presence"));
  const auto made = make_folder(root(), {"runs", "  plans  "});
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["name"], "plans");
  EXPECT_TRUE(fs::is_directory(root() / "runs" / "plans"));
}

TEST_F(DataFolder, AnUploadIsMovedToItsNameNeverOverAnother) {
  // The spaces around the name are given to both steps on purpose, as the upload route passes the
  // raw query value to each.
  const auto part = place_upload(root(), "runs", " photo.png ");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->parent_path(), fs::canonical(root() / "runs"));
  EXPECT_TRUE(part->filename().string().starts_with(".photo.png."));
  // Takes the place of the server writing the request's body to the chosen path.
  write(*part, "pixels");
  const auto done = finish_upload(*part, " photo.png ");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, (Json{{"name", "photo.png"}, {"size", 6}}));
  EXPECT_EQ(test_support::read_all(root() / "runs" / "photo.png"), "pixels");
  EXPECT_FALSE(fs::exists(*part));
  // A second upload of the name that came in meanwhile loses: 409, its file gone.
  write(*part, "other");
  // place_upload is not asked again, since it would refuse at once; calling finish_upload directly
  // plays the upload that was placed before the name was taken.
  EXPECT_EQ(jobs::refusal_status(finish_upload(*part, "photo.png").error().kind), 409u);
  // The first upload's bytes must survive, which a rename in place of the hard link would not
  // ensure.
  EXPECT_EQ(test_support::read_all(root() / "runs" / "photo.png"), "pixels");
  EXPECT_FALSE(fs::exists(*part));
}

}  // namespace
}  // namespace tavrin::service::page::files
