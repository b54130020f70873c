// Batch jobs' bodies, the checks of their paths and names, and their records read and listed.
#include "tavrin/service/page/batch/jobs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::batch {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Strict JSON bodies, id and name limits, path checks and the listing of job records are held to
// fixed expectations. The first two tests work on text alone. The path test builds a small folder
// with a requests file, an output folder and a link, and compares each outcome with its message.
// The last writes records by hand, lists them, then reads the files back, so it covers both the
// answer and what the listing leaves on disk.
TEST(BatchBodies, CreateAndResumeReadAsStrictRecords) {
  const auto made =
      json::read_body<Create>(R"({"name": "n", "requests": "/r", "result": "/o"})", kCreate);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->model, "");
  EXPECT_FALSE(made->night);
  const auto full = json::read_body<Create>(R"(["n", "/r", "/o", "m", true])", kCreate);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->model, "m");
  EXPECT_TRUE(full->night);
  // One flaw is enough for no record: a required key left out, 1 or "true" where a boolean
  // belongs, a key repeated even with the same value, null for a plain string, text after the
  // closing brace, or no content.
  for (const char* body : {R"({"name": "n", "requests": "/r"})",
                           R"({"name": "n", "requests": "/r", "result": "/o", "night": 1})",
                           R"({"name": "n", "requests": "/r", "result": "/o", "night": "true"})",
                           R"({"name": "n", "name": "n", "requests": "/r", "result": "/o"})",
                           R"({"name": "n", "requests": "/r", "result": null})",
                           R"({"name": "n", "requests": "/r", "result": "/o"} x)", "", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(json::read_body<Create>(body, kCreate));
  }
  // Resuming has no refusal: a body that does not read leaves `failed` false, the same as an empty
  // one.
  EXPECT_TRUE(read_resume(R"({"failed": true})").failed);
  EXPECT_FALSE(read_resume("").failed);
  EXPECT_FALSE(read_resume("not json").failed);
  EXPECT_FALSE(read_resume(R"({"failed": "yes"})").failed);
}

TEST(BatchBodies, IdsAndModelNames) {
  EXPECT_TRUE(is_batch_id("b-1767000000-000012345"));
  EXPECT_TRUE(is_batch_id(std::string(40, 'a')));
  // Length 40 passes and 41 does not. Dots and slashes are refused because the id becomes a folder
  // name, and ".." would lead out of the batch folder.
  for (const std::string& bad : {std::string(), std::string(41, 'a'), std::string("B-1"),
                                 std::string("b_1"), std::string(".."), std::string("b/1")})
    EXPECT_FALSE(is_batch_id(bad)) << bad;
  EXPECT_TRUE(good_model_name(""));
  EXPECT_TRUE(good_model_name(std::string(200, 'm')));
  EXPECT_FALSE(good_model_name(std::string(201, 'm')));
  EXPECT_FALSE(good_model_name("a\tb"));
  // U+0085 is a control character outside ASCII, two bytes in UTF-8, so a check for bytes below
  // 0x20 would miss it.
  EXPECT_FALSE(good_model_name("a\u0085b"));
}

TEST(BatchPaths, EachCheckHasItsMessage) {
  test_support::TempFolder tmp;
  const fs::path requests = tmp / "requests.jsonl";
  std::ofstream(requests) << "{}\n";
  fs::create_directories(tmp / "out");
  fs::create_symlink(requests, tmp / "link.jsonl");
  const std::string r = requests.string(), dir = tmp.path.string();
  struct Case {
    std::string requests, result;
    std::optional<std::string_view> message;
  };
  // The row with a zero byte adds it through std::string(1, '\0'), since a plain literal would end
  // there. Cut at that byte, the path would name the real requests file, so the whole string has
  // to be judged.
  const Case cases[] = {
      {r, dir + "/answers.jsonl", std::nullopt},
      {r, dir + "/out/../answers.jsonl", std::nullopt},
      {"requests.jsonl", dir + "/answers.jsonl", kNotWhole},
      {r, "answers.jsonl", kNotWhole},
      {"C:\\requests.jsonl", dir + "/answers.jsonl", kNotWhole},
      {dir + "/none.jsonl", dir + "/answers.jsonl", kNoRequests},
      {dir, dir + "/answers.jsonl", kNoRequests},
      {r + std::string(1, '\0') + "x", dir + "/answers.jsonl", kNoRequests},
      {r, dir + "/gone/answers.jsonl", kNoResultFolder},
      {r, "/", kNoResultFolder},
      {r, dir + "/out", kResultIsFolder},
      {r, dir + "/out/", kResultIsFolder},
      // One file, reached by another path: refused once it exists (resolved) and as written.
      {r, (tmp / "link.jsonl").string(), kOverRequests},
      {r, dir + "/./requests.jsonl", kOverRequests},
      {r, r, kOverRequests},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests + " -> " + c.result);
    EXPECT_EQ(check_batch_paths(c.requests, c.result), c.message);
  }
}

TEST(BatchRecords, AJobLeftGoingIsSettledAndTheListIsNewestFirst) {
  test_support::TempFolder tmp;
  // ASSERT_TRUE returns from the function it stands in, so this lambda must return nothing; a
  // failure leaves the lambda, not the test.
  const auto job = [&](const std::string& id, const Json& meta) {
    fs::create_directories(batch_folder(tmp.path) / id);
    ASSERT_TRUE(jobs::write_json_atomic(batch_folder(tmp.path) / id / "meta.json", meta));
  };
  job("b-1-000000001", {{"created", 10}, {"state", "running"}});
  job("b-1-000000002", {{"created", 30}, {"state", "waiting"}});
  job("b-1-000000003", {{"state", "done"}});
  job("b-1-000000004", {{"created", 20}, {"state", "done"}});
  job("B-upper", {{"created", 40}, {"state", "done"}});
  fs::create_directories(batch_folder(tmp.path) / "b-no-meta");
  // No run is registered, so the records "running" and "waiting" have nobody working on them and
  // must be settled.
  jobs::RunningJobs running;

  const Json listed = list_batch_jobs(tmp.path, running);
  // Creation times 30, 20 and 10 come in that order and the record without one last. The
  // upper-case folder, though newest at 40, and the folder without a record are left out. The
  // assertion ends the test before a short list could be indexed.
  ASSERT_EQ(listed.size(), 4u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "b-1-000000002");
  EXPECT_EQ(listed[1]["id"], "b-1-000000004");
  EXPECT_EQ(listed[2]["id"], "b-1-000000001");
  EXPECT_EQ(listed[3]["id"], "b-1-000000003");
  for (const char* id : {"b-1-000000001", "b-1-000000002"}) {
    SCOPED_TRACE(id);
    const Json on_disk = jobs::read_meta_json(batch_folder(tmp.path) / id);
    EXPECT_EQ(on_disk["state"], "stopped");
    EXPECT_EQ(on_disk["why"], kAgentStopped);
    EXPECT_TRUE(on_disk["ended"].is_number_integer());
  }
  EXPECT_EQ(read_batch_meta(tmp.path, running, "b-1-000000004")["state"], "done");
  EXPECT_TRUE(read_batch_meta(tmp.path, running, "b-none").is_null());
}

}  // namespace
}  // namespace tavrin::service::page::batch
