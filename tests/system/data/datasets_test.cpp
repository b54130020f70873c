// Data sets of a running `serve` read into numbered versions by the stand-in worker package as
// real child processes: a first read without a previous version, a change read against it, a read
// that finds nothing new, reads and lay-outs at the same time, the refusals of a clean, a node
// killed in the middle of a read, and two sets made under one name.
#include <fmt/format.h>

#include <future>

#include "serve_fixture.hpp"

namespace tavrin::data_system {
namespace {

// A folder of pictures and sounds for a set to read.
fs::path make_media(const fs::path& folder) {
  write_file(folder / "red.png", tiny_png(2, 2, 200));
  write_file(folder / "cats" / "grey.png", tiny_png(3, 1, 90));
  write_file(folder / "hum.wav", tiny_wav(40, 3));
  return folder;
}

Json make_body(const std::string& name, const fs::path& folder, const char* keep = "copy") {
  return Json{{"name", name}, {"folder", folder.string()}, {"kind", "image"}, {"keep", keep}};
}

TEST_F(DataOnServe, ReadsMakeNumberedVersions) {
  const fs::path media = make_media(tmp() / "pets");
  auto made = post("/data/v1/sets", make_body("My Pets!", media).dump());
  ASSERT_EQ(made.status, 200u) << made.body;
  ASSERT_EQ(made.json(), Json({{"id", "my-pets"}}));
  Json meta = when_read("my-pets");
  ASSERT_EQ(meta["state"], "ready") << meta.dump();
  ASSERT_EQ(meta["versions"].size(), 1u);
  EXPECT_EQ(meta["versions"][0]["n"], 1);
  EXPECT_TRUE(meta["versions"][0]["summary"]["previous"].is_null());
  EXPECT_EQ(meta["versions"][0]["summary"]["files"], 3);
  EXPECT_EQ(meta["done"], 3);
  EXPECT_EQ(meta["of"], 3);
  EXPECT_EQ(read_file(sets() / "my-pets" / "v1" / "files" / "cats" / "grey.png"),
            tiny_png(3, 1, 90));

  // A change is read against the version before it.
  write_file(media / "blue.png", tiny_png(1, 1, 30));
  ASSERT_EQ(post("/data/v1/sets/my-pets/versions").status, 200u);
  meta = when_read("my-pets");
  ASSERT_EQ(meta["versions"].size(), 2u) << meta.dump();
  const Json& second = meta["versions"][1];
  EXPECT_EQ(second["n"], 2);
  EXPECT_EQ(second["summary"]["previous"], (sets() / "my-pets" / "v1").string());
  EXPECT_EQ(second["summary"]["change"]["added"], 1);
  EXPECT_FALSE(second["summary"].contains("event"));

  // Nothing new: no version, and its folder gone; the next change takes the same number.
  ASSERT_EQ(post("/data/v1/sets/my-pets/versions").status, 200u);
  meta = when_read("my-pets");
  EXPECT_EQ(meta["state"], "ready");
  EXPECT_EQ(meta["versions"].size(), 2u);
  EXPECT_FALSE(fs::exists(sets() / "my-pets" / "v3"));
  write_file(media / "hum.wav", tiny_wav(50, 4));
  ASSERT_EQ(post("/data/v1/sets/my-pets/versions").status, 200u);
  meta = when_read("my-pets");
  ASSERT_EQ(meta["versions"].size(), 3u) << meta.dump();
  EXPECT_EQ(meta["versions"][2]["n"], 3);
  EXPECT_EQ(meta["versions"][2]["summary"]["change"]["changed"], 1);
  EXPECT_TRUE(fs::exists(sets() / "my-pets" / "v3" / "manifest.json"));

  auto listed = get("/data/v1/sets");
  ASSERT_EQ(listed.status, 200u);
  const Json mine = listed.json()["sets"][0];
  EXPECT_EQ(mine["id"], "my-pets");
  EXPECT_EQ(mine["name"], "My Pets!");
  EXPECT_EQ(mine["versions"], 3);
  EXPECT_EQ(mine["last"]["n"], 3);
  EXPECT_EQ(listed.json()["worker"], true);

  // A sample is the worker's, and a lay-out a plain folder of the version.
  auto sample = get("/data/v1/sets/my-pets/versions/1/sample");
  ASSERT_EQ(sample.status, 200u) << sample.body;
  EXPECT_EQ(sample.json()["items"].size(), 3u);
  EXPECT_EQ(sample.json()["items"][0]["file"], "cats/grey.png");
  auto laid = post("/data/v1/sets/my-pets/versions/2/folder");
  ASSERT_EQ(laid.status, 200u) << laid.body;
  const fs::path folder = laid.json()["folder"].get<std::string>();
  EXPECT_EQ(folder, sets() / "my-pets" / "laid" / "v2");
  EXPECT_EQ(read_file(folder / "blue.png"), tiny_png(1, 1, 30));
  EXPECT_TRUE(fs::exists(folder / ".whole"));
  EXPECT_EQ(get("/data/v1/sets/my-pets/versions/9/sample").error(),
            "no such version of this dataset");
  scenario({{"data", {{{"raw", "sampling...\n{\"event\": \"sampled\"}\n"}}}}});
  auto unread = get("/data/v1/sets/my-pets/versions/1/sample");
  EXPECT_EQ(unread.status, 502u);
  EXPECT_EQ(unread.error(), "the sample was not read");
  scenario({{"data", {{{"line", {{"event", "failed"}, {"text", "no such version here"}}}}}}});
  EXPECT_EQ(get("/data/v1/sets/my-pets/versions/1/sample").error(), "no such version here");
  scenario(Json::object());
  // Only this device's own page: a Host without its port passes the server's guard, not the
  // route's.
  EXPECT_EQ(get("/data/v1/sets/my-pets", "http://elsewhere.example").status, 403u);
  auto portless = call(http::verb::get, "/data/v1/sets/my-pets", {}, {}, "127.0.0.1");
  EXPECT_EQ(portless.status, 403u);
  EXPECT_EQ(portless.body, "");
}

TEST_F(DataOnServe, ARunningReadRefusesAnotherButASampleIsAnswered) {
  const fs::path media = make_media(tmp() / "busy");
  ASSERT_EQ(post("/data/v1/sets", make_body("busy", media).dump()).status, 200u);
  ASSERT_EQ(when_read("busy")["state"], "ready");

  write_file(media / "new.png", tiny_png(1, 1, 1));
  scenario({{"data", {{{"sleep", 2}}, {{"real", true}}}}});
  ASSERT_EQ(post("/data/v1/sets/busy/versions").status, 200u);
  auto again = post("/data/v1/sets/busy/versions");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.error(), "the dataset is being read");
  EXPECT_EQ(get("/data/v1/sets/busy").json()["meta"]["state"], "reading");
  auto sample = get("/data/v1/sets/busy/versions/1/sample");
  EXPECT_EQ(sample.status, 200u) << sample.body;
  EXPECT_EQ(sample.json()["items"].size(), 3u);
  EXPECT_EQ(when_read("busy")["versions"].size(), 2u);

  // A worker that stops early, or prints no JSON, leaves the set failed and readable again.
  for (const Json& steps : {Json{{{"line", {{"event", "read"}, {"done", 1}, {"of", 4}}}}},
                            Json{{{"raw", "garbage\n{not json\n"}}}}) {
    SCOPED_TRACE(steps.dump());
    scenario({{"data", steps}});
    write_file(media / "more.png", tiny_png(1, 2, 5));
    ASSERT_EQ(post("/data/v1/sets/busy/versions").status, 200u);
    const Json meta = when_read("busy");
    EXPECT_EQ(meta["state"], "failed");
    EXPECT_EQ(meta["why"], "the worker stopped before it finished");
    EXPECT_FALSE(fs::exists(sets() / "busy" / "v3"));
  }
  scenario({{"data", {{{"line", {{"event", "failed"}, {"text", "the disk is gone"}}}}}}});
  ASSERT_EQ(post("/data/v1/sets/busy/versions").status, 200u);
  EXPECT_EQ(when_read("busy")["why"], "the disk is gone");
}

TEST_F(DataOnServe, CleansAndTheirRefusals) {
  const fs::path media = make_media(tmp() / "twice");
  write_file(media / "copy-of-red.png", tiny_png(2, 2, 200));
  ASSERT_EQ(post("/data/v1/sets", make_body("twice", media).dump()).status, 200u);
  ASSERT_EQ(when_read("twice")["state"], "ready");
  ASSERT_EQ(post("/data/v1/sets", make_body("listed", media, "list").dump()).status, 200u);
  ASSERT_EQ(when_read("listed")["state"], "ready");
  EXPECT_FALSE(fs::exists(sets() / "listed" / "v1" / "files"));

  auto listed = post("/data/v1/sets/listed/versions/1/clean");
  EXPECT_EQ(listed.status, 409u);
  EXPECT_EQ(listed.error(), "only a dataset kept as whole copies can be cleaned");
  auto seventh = post("/data/v1/sets/twice/versions/7/clean");
  EXPECT_EQ(seventh.status, 404u);
  EXPECT_EQ(seventh.error(), "no such version of this dataset");
  // A version that is no whole number is refused before any handler.
  const std::pair<http::verb, const char*> not_numbers[] = {
      {http::verb::post, "/data/v1/sets/twice/versions/abc/clean"},
      {http::verb::post, "/data/v1/sets/twice/versions/-1/folder"},
      {http::verb::get, "/data/v1/sets/twice/versions/1x/sample"}};
  for (const auto& [verb, target] : not_numbers)
    EXPECT_EQ(call(verb, target).status, 400u) << target;
  EXPECT_EQ(post("/data/v1/sets/nobody/versions").error(), "no such dataset");
  EXPECT_EQ(get("/data/v1/sets/Twice").error(), "no such dataset");

  // The duplicate goes; the clean is the next version.
  ASSERT_EQ(post("/data/v1/sets/twice/versions/1/clean").status, 200u);
  const Json meta = when_read("twice");
  ASSERT_EQ(meta["versions"].size(), 2u) << meta.dump();
  EXPECT_EQ(meta["versions"][1]["summary"]["dropped"], 1);
  EXPECT_EQ(meta["versions"][1]["summary"]["files"], 3);

  // A "list" version is laid out from the data's folder, checked file by file.
  auto laid = post("/data/v1/sets/listed/versions/1/folder");
  ASSERT_EQ(laid.status, 200u) << laid.body;
  EXPECT_EQ(read_file(fs::path(laid.json()["folder"].get<std::string>()) / "hum.wav"),
            tiny_wav(40, 3));
}

TEST_F(DataOnServe, TwoLayOutsAtOnceLayItOutOnce) {
  const fs::path media = make_media(tmp() / "laid");
  ASSERT_EQ(post("/data/v1/sets", make_body("laid", media).dump()).status, 200u);
  ASSERT_EQ(when_read("laid")["state"], "ready");
  scenario({{"data", {{{"sleep", 1.5}}, {{"real", true}}}}});
  auto lay_out = [] { return post("/data/v1/sets/laid/versions/1/folder"); };
  auto first = std::async(std::launch::async, lay_out);
  auto second = std::async(std::launch::async, lay_out);
  std::array<Answer, 2> both{first.get(), second.get()};
  std::sort(both.begin(), both.end(),
            [](const Answer& a, const Answer& b) { return a.status < b.status; });
  EXPECT_EQ(both[0].status, 200u) << both[0].body;
  EXPECT_EQ(both[1].status, 409u) << both[1].body;
  EXPECT_EQ(both[1].error(), "this version is being laid out: ask again in a moment");
  EXPECT_TRUE(fs::exists(sets() / "laid" / "laid" / "v1" / ".whole"));
  // Once whole, the folder is answered without a worker.
  scenario({{"data", {{{"exit", 1}}}}});
  auto later = post("/data/v1/sets/laid/versions/1/folder");
  EXPECT_EQ(later.status, 200u);
  EXPECT_EQ(later.json()["folder"], (sets() / "laid" / "laid" / "v1").string());
}

TEST_F(DataOnServe, CreatesAndTheirRefusals) {
  const fs::path media = make_media(tmp() / "made");
  struct Case {
    const char* name;
    Json body;
    unsigned status;
    const char* error;
  };
  const Case cases[] = {
      {"not a record", Json{{"name", "x"}}, 400,
       "a dataset is a name, the data's folder and the kind of model it is for"},
      {"no letters", make_body("\xD0\x9A\xD0\xBE\xD1\x82", media), 400,
       "name the dataset, with letters or digits"},
      {"kind", Json{{"name", "k"}, {"folder", media.string()}, {"kind", "text"}}, 400,
       "no such kind of model"},
      {"keep Copy", make_body("k", media, "Copy"), 400, "keep is copy or list"},
      {"a folder that is a file", make_body("k", media / "red.png"), 400,
       "the data's folder is not on this computer"},
      {"no folder", make_body("k", tmp() / "nowhere"), 400,
       "the data's folder is not on this computer"},
      // A NUL would end the name where the system reads it: the folder before it would be read.
      {"a NUL in the folder", make_body("k", media.string() + std::string("\0/x", 3)), 400,
       "the data's folder is not on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post("/data/v1/sets", c.body.dump());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(post("/data/v1/sets", "{\"name\":\"a\",\"name\":\"b\"}").status, 400u);

  // Two makes of one id: while the first is being made, then once it is here.
  scenario({{"data", {{{"sleep", 2}}, {{"real", true}}}}});
  Json body = make_body("Twins", media);
  body["keep"] = nullptr;
  ASSERT_EQ(post("/data/v1/sets", body.dump()).status, 200u);
  auto here = post("/data/v1/sets", make_body("twins", media).dump());
  EXPECT_EQ(here.status, 409u);
  EXPECT_EQ(here.error(), "a dataset of this name is here already");
  const Json record = Json::parse(read_file(sets() / "twins" / "meta.json"));
  fs::remove(sets() / "twins" / "meta.json");
  auto being_made = post("/data/v1/sets", make_body("TWINS", media).dump());
  EXPECT_EQ(being_made.status, 409u);
  EXPECT_EQ(being_made.error(), "a dataset of this name is being made");
  EXPECT_EQ(record["keep"], "copy");
  EXPECT_EQ(when_read("twins")["state"], "ready");

  const std::string long_name(100, 'n');
  ASSERT_EQ(post("/data/v1/sets", make_body(long_name, media).dump()).status, 200u);
  const Json meta = when_read(std::string(40, 'n'));
  EXPECT_EQ(meta["name"], std::string(80, 'n'));

  // Entries that are no set are not listed.
  fs::create_directories(sets() / "Cats");
  write_file(sets() / "Cats" / "meta.json", R"({"name":"Cats"})");
  fs::create_directories(sets() / "array");
  write_file(sets() / "array" / "meta.json", "[1]");
  write_file(sets() / "plain", "x");
  std::vector<std::string> ids;
  for (const auto& set : get("/data/v1/sets").json()["sets"]) ids.push_back(set["id"]);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const char* not_listed : {"Cats", "array", "plain"})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), not_listed), 0) << not_listed;
  EXPECT_EQ(get("/data/v1/sets/array").status, 404u);
  EXPECT_EQ(post("/data/v1/sets/array/versions").status, 404u);

  // Without the worker package nothing is started, and the record stays as it was.
  fs::remove(code() / "tavrin_train");
  EXPECT_EQ(get("/data/v1/sets").json()["worker"], false);
  const std::string not_installed = "the training environment is not installed on this computer";
  EXPECT_EQ(post("/data/v1/sets", make_body("other", media).dump()).error(), not_installed);
  EXPECT_FALSE(fs::exists(sets() / "other"));
  EXPECT_EQ(post("/data/v1/sets/twins/versions").error(), not_installed);
  EXPECT_EQ(get("/data/v1/sets/twins/versions/1/sample").error(), not_installed);
  EXPECT_EQ(post("/data/v1/sets/twins/versions/1/folder").error(), not_installed);
  EXPECT_EQ(get("/data/v1/sets/twins").json()["meta"]["state"], "ready");
}

// A read whose record is settled while its worker is still on its way out: a read asked for then
// waits for the worker to end rather than hearing that the set is being read.
TEST_F(DataOnServe, AFolderNamedFromTheNodesFolderIsReadWhereItWasChecked) {
  // The node checks a relative name against the folder it runs in (this test's, which it
  // inherits); its worker runs in the set's folder, and is given the name made absolute.
  const fs::path media = make_media(tmp() / "relative");
  const fs::path relative = fs::relative(media, fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  auto made = post("/data/v1/sets", make_body("Near", relative).dump());
  ASSERT_EQ(made.status, 200u) << made.body;
  const Json meta = when_read("near");
  ASSERT_EQ(meta["state"], "ready") << meta.dump();
  EXPECT_EQ(fs::path(meta["folder"].get<std::string>()), fs::absolute(relative));
  ASSERT_EQ(meta["versions"].size(), 1u);
  EXPECT_EQ(meta["versions"][0]["summary"]["files"], 3);
}

TEST_F(DataOnServe, AReadAskedAsTheLastOneEndsWaitsForItsWorker) {
  const fs::path media = make_media(tmp() / "ending");
  ASSERT_EQ(post("/data/v1/sets", make_body("ending", media).dump()).status, 200u);
  ASSERT_EQ(when_read("ending")["state"], "ready");
  scenario({{"data", {{{"real", true}}, {{"sleep", 2}}}}});
  write_file(media / "late.png", tiny_png(2, 2, 7));
  ASSERT_EQ(post("/data/v1/sets/ending/versions").status, 200u);
  const Json read = when_read("ending");
  ASSERT_EQ(read["state"], "ready");
  ASSERT_EQ(read["versions"].size(), 2u);
  scenario(Json::object());
  write_file(media / "later.png", tiny_png(2, 3, 7));
  auto again = post("/data/v1/sets/ending/versions");
  EXPECT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(when_read("ending")["versions"].size(), 3u);
}

// Last of the suite's tests that read: the node is killed while a read runs.
TEST_F(DataOnServe, ZZAReadCutByTheNodesEndReadsFailed) {
  const fs::path media = make_media(tmp() / "cut");
  ASSERT_EQ(post("/data/v1/sets", make_body("cut", media).dump()).status, 200u);
  ASSERT_EQ(when_read("cut")["state"], "ready");
  // The worker outlives the node for a while, as an orphan does, and then ends by itself.
  scenario({{"data", {{{"sleep", 3}}}}});
  ASSERT_EQ(post("/data/v1/sets/cut/versions").status, 200u);
  kill_and_restart_serve();
  const Json meta = get("/data/v1/sets/cut").json()["meta"];
  EXPECT_EQ(meta["state"], "failed");
  EXPECT_EQ(meta["why"], "the agent stopped while this was being read: read it again");
  EXPECT_EQ(Json::parse(read_file(sets() / "cut" / "meta.json"))["state"], "failed");
  scenario(Json::object());
  ASSERT_EQ(post("/data/v1/sets/cut/versions").status, 200u);
  EXPECT_EQ(when_read("cut")["state"], "ready");
}

}  // namespace
}  // namespace tavrin::data_system
