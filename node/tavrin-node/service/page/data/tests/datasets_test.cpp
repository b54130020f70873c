// Data set ids, the busy folders and the settling of a record that a node's end cut off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tavrin/service/page/data/datasets.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::data {
namespace {
using Json = nlohmann::ordered_json;

// Checks the id made from a data set's name, the claims that keep two runs off one folder, and the
// reading, settling and summing up of meta.json, and ends with a real worker run that joins them.
// A claim on a folder means that someone still writes its record. A record in the state "reading"
// is therefore left alone while its folder is busy and turned to "failed" once it is not. The last
// test follows a claim into start_dataset_worker and waits for its release before it reads the
// record.
TEST(DatasetIds, MadeFromNames) {
  struct Case {
    std::string name;
    std::string id;
  };
  // Apostrophes, straight or curly, vanish without a gap, other runs outside a-z and 0-9 become
  // one hyphen, and hyphens at the ends go. Letters are not transliterated, so a Cyrillic name
  // gives an empty id. The cut to 40 characters can land on a hyphen: 39 letters and " b" would
  // leave one at the end, and it is dropped, which gives 39.
  const Case cases[] = {
      {"Cats & Dogs!", "cats-dogs"},
      {"Bob's photos", "bobs-photos"},
      {"Bob\xE2\x80\x99s photos", "bobs-photos"},
      {"\xC3\x89t\xC3\xA9 2024", "t-2024"},
      {"\xC3\x89t\xC3\xA9", "t"},
      {"\xD0\x9A\xD0\xBE\xD1\x82", ""},
      {"--a--b--", "a-b"},
      {std::string(39, 'a') + " b", std::string(39, 'a')},
      {std::string(100, 'x'), std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_dataset_id(c.name), c.id);
  }
  for (const char* id : {"cats", "a-1", "x"}) EXPECT_TRUE(is_dataset_id(id)) << id;
  // The empty text is no id, so what make_dataset_id gives for a name without usable characters
  // does not pass here.
  for (const char* id : {"Cats", "", "a_b", "a b"}) EXPECT_FALSE(is_dataset_id(id)) << id;
  EXPECT_FALSE(is_dataset_id(std::string(41, 'a')));
}

TEST(BusyFolders, AClaimHoldsItsFolderUntilItGoes) {
  auto busy = std::make_shared<BusyFolders>();
  {
    auto claim = busy->claim_folder("/d/sets/a");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(busy->claim_folder("/d/sets/a"));
    // The path that shares a prefix with the claimed one is free: folders are matched whole.
    EXPECT_TRUE(busy->claim_folder("/d/sets/ab"));  // and lets it go at once
    // The claim travels with the move, so the folder stays busy until the new holder releases it.
    auto moved = std::move(*claim);
    EXPECT_TRUE(busy->is_busy("/d/sets/a"));
    moved.release();
    EXPECT_FALSE(busy->is_busy("/d/sets/a"));
    // This claim is not released by hand; the end of the block does it, as the check after the
    // block shows.
    auto again = busy->claim_folder("/d/sets/a");
    EXPECT_TRUE(again);
  }
  EXPECT_FALSE(busy->is_busy("/d/sets/a"));
}

TEST(DatasetRecords, SettledWhenNobodyReadsThem) {
  test_support::TempFolder tmp;
  auto busy = std::make_shared<BusyFolders>();
  const auto folder = tmp / "a";
  std::filesystem::create_directories(folder);
  const Json reading = {{"name", "A"}, {"state", "reading"}, {"versions", Json::array()}};

  jobs::write_meta_json(folder, reading);
  {
    // With the claim held a reader may still be at work, so the record has to come back unchanged.
    auto claim = busy->claim_folder(folder);
    EXPECT_EQ(settle_dataset_meta(*busy, folder), reading);
  }
  // Nobody holds the folder now, so "reading" can never finish. The settled record is both
  // returned and written back to meta.json.
  const Json settled = settle_dataset_meta(*busy, folder);
  EXPECT_EQ(settled["state"], "failed");
  EXPECT_EQ(settled["why"], "the agent stopped while this was being read: read it again");
  EXPECT_EQ(jobs::read_meta_json(folder), settled);

  // JSON that is not an object, broken JSON and an empty file all give null instead of a record to
  // settle.
  for (const char* text : {"[1, 2]", "\"a\"", "{", ""}) {
    SCOPED_TRACE(text);
    test_support::write_all(folder / "meta.json", text);
    EXPECT_TRUE(settle_dataset_meta(*busy, folder).is_null());
  }
}

TEST(DatasetRecords, SummaryAndVersions) {
  const Json meta = {{"name", "A"},
                     {"kind", "own"},
                     {"versions", {{{"n", 1}, {"at", 5}}, {{"n", 2}, {"at", 6}}}},
                     {"extra", true}};
  // The summary replaces the list of versions with its length and adds the newest as "last". A
  // missing folder shows as null, and keys it does not know, such as "extra", are left out.
  const Json summary = dataset_summary("a", meta);
  EXPECT_EQ(summary["id"], "a");
  EXPECT_EQ(summary["versions"], 2);
  EXPECT_EQ(summary["last"], Json({{"n", 2}, {"at", 6}}));
  EXPECT_TRUE(summary["folder"].is_null());
  EXPECT_FALSE(summary.contains("extra"));
  EXPECT_TRUE(has_version(meta, 2));
  EXPECT_FALSE(has_version(meta, 3));
  // A negative number in the record must not be taken for version 0.
  EXPECT_FALSE(has_version(Json{{"versions", {{{"n", -1}}}}}, 0));
  // A "versions" that is not a list counts as none.
  EXPECT_EQ(dataset_summary("b", Json{{"versions", "x"}})["versions"], 0);
}

// A run of the stand-in worker package as a real child: the claim lasts until the reader has
// settled the record, and a start that cannot be made lets it go at once.
TEST(DatasetRuns, TheClaimPassesToTheReader) {
  test_support::TempFolder tmp;
  const auto standin = std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker";
  ::setenv("TAVRIN_PYTHON", "/usr/bin/python3", 1);
  ::setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
  ::unsetenv("TAVRIN_WORKER_SCENARIO");
  auto busy = std::make_shared<BusyFolders>();
  const auto media = tmp / "media";
  std::filesystem::create_directories(media / "sub");
  test_support::write_all(media / "a.png", "a");
  test_support::write_all(media / "sub" / "b.wav", "b");
  const auto folder = tmp / "data" / "datasets" / "a";
  std::filesystem::create_directories(folder);
  const Json meta = {{"folder", media.string()},
                     {"kind", "image"},
                     {"keep", "copy"},
                     {"state", "reading"},
                     {"versions", Json::array()}};

  ::setenv("TAVRIN_TRAIN", (tmp / "nowhere").c_str(), 1);
  // The claim is moved into the call. A returned text is the reason that no run began, and by then
  // the folder must be free again, or it could not be read a second time.
  EXPECT_EQ(start_dataset_worker(tmp / "data", folder, meta, RunMode::Read, 0,
                                 std::move(*busy->claim_folder(folder))),
            "the training environment is not installed on this computer");
  EXPECT_FALSE(busy->is_busy(folder));

  ::setenv("TAVRIN_TRAIN", standin.c_str(), 1);
  // No text back means that the worker was started; the claim now lives on past this call.
  EXPECT_FALSE(start_dataset_worker(tmp / "data", folder, meta, RunMode::Read, 0,
                                    std::move(*busy->claim_folder(folder))));
  // Waits at most 400 times 50 ms, 20 seconds. It watches the claim and not the record, because
  // the claim ends only after the record is settled, so the read below cannot meet a half-done
  // state.
  for (int i = 0; i < 400 && busy->is_busy(folder); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(busy->is_busy(folder));
  const Json read = jobs::read_meta_json(folder);
  EXPECT_EQ(read["state"], "ready");
  ASSERT_EQ(read["versions"].size(), 1u);
  EXPECT_EQ(read["versions"][0]["n"], 1);
  // Both files count, the one in the subfolder too, and it keeps its path below media in the
  // version's files.
  EXPECT_EQ(read["versions"][0]["summary"]["files"], 2);
  EXPECT_TRUE(std::filesystem::exists(folder / "v1" / "files" / "sub" / "b.wav"));
  // The environment belongs to the whole process, so these would otherwise reach tests that run
  // later.
  for (const char* name : {"TAVRIN_TRAIN", "TAVRIN_PYTHON", "XDG_DATA_HOME"}) ::unsetenv(name);
}

}  // namespace
}  // namespace tavrin::service::page::data
