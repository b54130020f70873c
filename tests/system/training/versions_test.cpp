// What is made of a training run's checkpoint on a running `serve`, with the stand-in worker
// package's real modules: tries in the three modes (the checkpoint chosen, the input kept, the
// worker's answer or its silence), an export and a publish of one run at once with their records,
// a worker that dies, a record left by a node that stopped, and the licence lookup through the hub
// stand-in.
#include "runs_fixture.hpp"

namespace tavrin::training_runs {
namespace {

// A PNG's signature and header, as far as a picture's size is read.
std::string png_head(std::uint32_t width, std::uint32_t height) {
  // No byte here is zero, so a plain literal is enough. The escape \x89 ends at P, which is no hex
  // digit.
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // The length is passed because the literal holds zero bytes, at which a C string would end. The
  // four bytes before IHDR give the size of its data, 13: four for the width, four for the height
  // and the five added last.
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  // PNG numbers are big-endian, so the highest byte goes first: a width of 3 becomes 00 00 00 03.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace, all zero. No
  // checksum or pixels follow, so this serves only a reader that stops at the header.
  bytes += std::string("\x08\x02\0\0\0", 5);
  return bytes;
}

// Adds to the base fixture one finished run shared by the tests, run folders written by hand for
// the cases training would not give, and short calls for a try and for the export and publish
// records.
class VersionsOnServe : public RunsOnServe {
 protected:
  // A run trained to its end (its checkpoints real), once for the suite.
  static const std::string& trained() {
    // Kept across tests, as the node is. The folder is checked too because a test below asks for
    // this run's deletion; the next caller then trains a new one, so no test depends on the order
    // they run in.
    static std::string id;
    if (id.empty() || !fs::exists(run_folder(id))) {
      id = start(recipe(6, 0.0), {{"base", "acme/base"}});
      // An ASSERT cannot stand in a function that returns a value. After a failure here the id is
      // still returned, and the caller's own checks fail in turn.
      EXPECT_TRUE(ends(id, "done")) << list().dump();
    }
    return id;
  }
  // A run folder made by hand: its recipe's kind, its run.json and a checkpoint saved at `path`
  // (relative to the folder), a copy of a trained one.
  static std::string made(const std::string& id, const std::string& kind, const Json& record,
                          const std::string& path) {
    const fs::path folder = run_folder(id);
    fs::create_directories(folder);
    // Each of these streams is a temporary that closes at the end of its statement, so the file is
    // complete before a request makes the node read it.
    std::ofstream(folder / "recipe.toml") << "[recipe]\nkind = \"" << kind << "\"\n";
    std::ofstream(folder / "run.json") << record.dump();
    // An empty path leaves the run with neither a checkpoint nor an events file, the case of a run
    // that saved nothing.
    if (!path.empty()) {
      fs::create_directories((folder / path).parent_path());
      // May train the shared run first, if no test has yet. Overwriting lets the same id be made
      // again.
      fs::copy_file(run_folder(trained()) / "out" / "last.pt", folder / path,
                    fs::copy_options::overwrite_existing);
      // This event tells the node where the checkpoint lies, by its absolute path. That is why a
      // checkpoint under `ck` is found as well as one under `out`.
      std::ofstream(folder / "events.jsonl")
          << Json{{"event", "saved"}, {"path", (folder / path).string()}}.dump() << "\n";
    }
    return id;
  }
  // The query is added to the target as it is, so it has to bring its own question mark.
  static Answer try_run(const std::string& id, const std::string& body,
                        const std::string& type = "image/png", const std::string& query = "") {
    return post("/training/v1/runs/" + id + "/try" + query, body, type);
  }
  static Json record(const std::string& id, const std::string& action) {
    return get("/training/v1/runs/" + id + "/" + action).json()[action];
  }
  // The record is settled once the worker's output ended.
  static bool settles(const std::string& id, const std::string& action) {
    // `contains` is false for JSON that is not an object, so a record not there yet counts as
    // unsettled instead of throwing. A false result means the minute ran out.
    return eventually([&] { return record(id, action).contains("ended"); }, 60s);
  }
};

TEST_F(VersionsOnServe, AVisionTryRunsTheBestCheckpointOnTheKeptPicture) {
  const std::string id = trained();
  auto tried = try_run(id, png_head(3, 2));
  ASSERT_EQ(tried.status, 200u) << tried.body;
  Json answer = tried.json();
  EXPECT_EQ(answer["checkpoint"], (run_folder(id) / "out" / "best.pt").string());
  // The box has the size of the picture sent, 3 by 2, which shows that the worker read this very
  // file.
  EXPECT_EQ(answer["boxes"][0]["w"], 3);
  EXPECT_EQ(answer["boxes"][0]["h"], 2);
  EXPECT_EQ(answer["file"], "file.png");
  EXPECT_EQ(read_all(run_folder(id) / "tries" / "file.png"), png_head(3, 2));

  struct Conf {
    std::string query;
    double conf;
  };
  // Zero is a valid threshold but 1 is not: it falls back to 0.05, as an empty or unreadable value
  // does. Of two values the first counts, and other parameters are passed over.
  for (const auto& c : {Conf{"?conf=0.3", 0.3}, Conf{"?conf=1", 0.05}, Conf{"?conf=0", 0},
                        Conf{"?x=1&conf=0.2", 0.2}, Conf{"?conf=0.3&conf=0.4", 0.3},
                        Conf{"?conf=", 0.05}, Conf{"?conf=abc", 0.05}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(try_run(id, png_head(1, 1), "image/png", c.query).json()["conf"], c.conf);
  }
  // The extension comes from the whole Content-Type.
  for (const std::string& type :
       std::vector<std::string>{"image/jpeg", "audio/mpeg", "image/png; charset=x"}) {
    SCOPED_TRACE(type);
    // Without this the file left by the type before would satisfy the check. On the first pass
    // there may be nothing to remove, which is no error.
    fs::remove(run_folder(id) / "tries" / "file.jpg");
    try_run(id, png_head(1, 1), type);
    // `image/png; charset=x` is not equal to `image/png`, so it ends as .jpg like the types that
    // have no extension of their own here.
    EXPECT_TRUE(fs::exists(run_folder(id) / "tries" / "file.jpg"));
  }
  EXPECT_EQ(try_run(id, "").error(), "send a file to try");
  // 20 MiB is the most a try takes.
  EXPECT_EQ(try_run(id, std::string(20'971'521, 'x')).status, 413u);

  // best.pt beside the newest checkpoint, when it is a file; else the newest; ".PT" is no .pt.
  made("run-5-000000000-0", "detect", Json::object(), "ck/last.pt");
  EXPECT_EQ(try_run("run-5-000000000-0", png_head(1, 1)).json()["checkpoint"],
            (run_folder("run-5-000000000-0") / "ck" / "last.pt").string());
  // A folder of that name must not be taken for a checkpoint.
  fs::create_directory(run_folder("run-5-000000000-0") / "ck" / "best.pt");
  EXPECT_EQ(try_run("run-5-000000000-0", png_head(1, 1)).json()["checkpoint"],
            (run_folder("run-5-000000000-0") / "ck" / "last.pt").string());
  // The empty folder has to go first: a file cannot be copied onto a folder.
  fs::remove(run_folder("run-5-000000000-0") / "ck" / "best.pt");
  fs::copy_file(run_folder("run-5-000000000-0") / "ck" / "last.pt",
                run_folder("run-5-000000000-0") / "ck" / "best.pt");
  EXPECT_EQ(try_run("run-5-000000000-0", png_head(1, 1)).json()["checkpoint"],
            (run_folder("run-5-000000000-0") / "ck" / "best.pt").string());
  made("run-5-000000000-1", "detect", Json::object(), "ck/last.PT");
  auto upper = try_run("run-5-000000000-1", png_head(1, 1));
  EXPECT_EQ(upper.status, 409u);
  EXPECT_EQ(upper.error(),
            "only a detector, segmenter, classifier, speech recogniser or text reader is tried "
            "here");
  made("run-5-000000000-2", "detect", Json::object(), "");
  EXPECT_EQ(try_run("run-5-000000000-2", png_head(1, 1)).error(),
            "this run saved no checkpoint yet");
  EXPECT_EQ(try_run("run-5-000000000-9", png_head(1, 1)).error(), "no such run");

  // The worker's silence and its own error.
  scenario(
      {{"try_vision", Json::array({{{"line", {{"event", "loading"}}}}, {{"raw", "no json\n"}}})}});
  // Neither an event nor a line that is not JSON counts as an answer, so a worker that ends after
  // these two has said nothing.
  EXPECT_EQ(try_run(id, png_head(1, 1)).error(), "the worker did not answer");
  scenario({{"try_vision", Json::array({{{"line", {{"error", "the picture is empty"}}}}})}});
  auto refused = try_run(id, png_head(1, 1));
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.error(), "the picture is empty");
  // Only an error that is text is a refusal. With a number there, the line passes as an ordinary
  // answer.
  scenario({{"try_vision", Json::array({{{"line", {{"error", 5}}}}})}});
  EXPECT_EQ(try_run(id, png_head(1, 1)).status, 200u);
}

TEST_F(VersionsOnServe, TextAndDrawingTries) {
  trained();
  made("run-6-000000000-0", "stt", Json::object(), "out/last.pt");
  auto heard = try_run("run-6-000000000-0", "RIFF sound", "audio/wav");
  ASSERT_EQ(heard.status, 200u) << heard.body;
  EXPECT_EQ(heard.json()["kind"], "stt");
  EXPECT_EQ(heard.json()["file"], "file.wav");
  // "RIFF sound" is 10 bytes long.
  EXPECT_EQ(heard.json()["bytes"], 10);

  made("run-6-000000000-1", "image", Json{{"base", ""}}, "out/last.pt");
  EXPECT_EQ(try_run("run-6-000000000-1", "a cat", "text/plain").error(),
            "this run names no base image model to draw with");
  // The same run without a base now gets the other message: the empty body is noticed before the
  // missing base.
  EXPECT_EQ(try_run("run-6-000000000-1", "", "text/plain").error(), "send a file to try");
  made("run-6-000000000-2", "image", Json{{"base", "acme/draw"}}, "out/last.pt");
  auto drawn = try_run("run-6-000000000-2", "a cat", "text/plain");
  ASSERT_EQ(drawn.status, 200u) << drawn.body;
  const std::string file = drawn.json()["file"];
  EXPECT_TRUE(file.starts_with("training/runs/run-6-000000000-2/tries/drawn-")) << file;
  EXPECT_EQ(drawn.json()["prompt"], "a cat");
  // The answer's path is relative to the data folder. The first byte of a PNG is 0x89, so the
  // letters start at index 1; with no file the text would be empty and `substr` would throw,
  // failing the test.
  EXPECT_EQ(read_all(data() / file).substr(1, 3), "PNG");

  made("run-6-000000000-3", "embedding", Json::object(), "out/last.pt");
  auto embedded = try_run("run-6-000000000-3", "hello", "text/plain");
  ASSERT_EQ(embedded.status, 200u) << embedded.body;
  EXPECT_EQ(embedded.json()["dims"], 8);
  EXPECT_FALSE(embedded.json().contains("file"));
}

TEST_F(VersionsOnServe, AnExportAndAPublishOfOneRunGoAtOnce) {
  const std::string id = trained();
  // Both are posted before either is checked, so that they overlap. The name comes back in lower
  // case, trimmed, with inner spaces as hyphens and the "!" dropped.
  auto exporting = post("/training/v1/runs/" + id + "/export", R"({"name": "  My Detector 2! "})");
  auto publishing = post("/training/v1/runs/" + id + "/publish", R"({"name": "v1", "bits": 8})");
  ASSERT_EQ(exporting.status, 202u) << exporting.body;
  ASSERT_EQ(publishing.status, 202u) << publishing.body;
  EXPECT_EQ(exporting.json()["export"]["state"], "running");
  EXPECT_EQ(exporting.json()["export"]["name"], "my-detector-2");
  EXPECT_EQ(exporting.json()["export"]["kind"], "detect");
  EXPECT_EQ(publishing.json()["publish"]["bits"], 8);
  // Needs the first export to be still running. A new name does not help: a run has one export and
  // one publish at a time.
  auto again = post("/training/v1/runs/" + id + "/export", R"({"name": "v2"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.error(), "this version is being taken out already");
  EXPECT_EQ(post("/training/v1/runs/" + id + "/publish", R"({"name": "v2"})").error(),
            "this version is being made already");
  EXPECT_EQ(del("/training/v1/runs/" + id).status, 409u);

  ASSERT_TRUE(settles(id, "export"));
  ASSERT_TRUE(settles(id, "publish"));
  Json exported = record(id, "export");
  EXPECT_EQ(exported["state"], "done") << exported.dump();
  // The last stage reported stays in the record after the end.
  EXPECT_EQ(exported["stage"], "write");
  EXPECT_EQ(exported["format"], "onnx");
  EXPECT_EQ(exported["file"], "training/runs/" + id + "/exported/my-detector-2.onnx");
  EXPECT_EQ(exported["bytes"], fs::file_size(run_folder(id) / "exported" / "my-detector-2.onnx"));
  EXPECT_TRUE(exported["ended"].is_number());
  Json published = record(id, "publish");
  EXPECT_EQ(published["state"], "done") << published.dump();
  EXPECT_EQ(published["path"], (run_folder(id) / "published" / "v1.gguf").string());
  // An export names its `file` relative to the data folder, a publish its absolute `path`.
  EXPECT_FALSE(published.contains("file"));
  // The record on disk is the one shown.
  EXPECT_EQ(Json::parse(read_all(run_folder(id) / "publish.json")), published);

  struct Case {
    std::string action, body;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {"export", R"({"name": "???"})", 409, "give the version a name"},
      {"publish", R"({"name": "v", "bits": 300})", 400, "give the version a name"},
      {"publish", R"({"bits": 4})", 400, "give the version a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = post("/training/v1/runs/" + id + "/" + c.action, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error(), c.error);
  }
  // One run meets both refusals: the export fails on its kind, the publish on its empty base.
  made("run-7-000000000-0", "language", Json{{"base", ""}}, "out/last.pt");
  EXPECT_EQ(post("/training/v1/runs/run-7-000000000-0/export", R"({"name": "v"})").error(),
            "a language model is not taken out as a file here");
  EXPECT_EQ(post("/training/v1/runs/run-7-000000000-0/publish", R"({"name": "v"})").error(),
            "this run started from no base model: only a language run on a base model is joined");
  made("run-7-000000000-1", "", Json::object(), "out/last.pt");
  EXPECT_EQ(post("/training/v1/runs/run-7-000000000-1/export", R"({"name": "v"})").error(),
            "a run's model is not taken out as a file here");
  EXPECT_EQ(post("/training/v1/runs/run-7-000000000-9/export", R"({"name": "v"})").error(),
            "no such run");
}

TEST_F(VersionsOnServe, AWorkerThatDiesAndANodeThatStopsLeaveAFailedRecord) {
  const std::string id = trained();
  // The script is keyed by worker module, and an export is run by the `publish` module too, so
  // this one plays for the export below.
  scenario({{"publish", Json::array({{{"line", {{"event", "stage"}, {"stage", "packing"}}}},
                                     {{"exit", 1}}})}});
  ASSERT_EQ(post("/training/v1/runs/" + id + "/export", R"({"name": "v3"})").status, 202u);
  ASSERT_TRUE(settles(id, "export"));
  Json died = record(id, "export");
  EXPECT_EQ(died["state"], "failed");
  EXPECT_EQ(died["stage"], "packing");
  EXPECT_EQ(died["why"], "the worker stopped before it finished; its words are in export.log");

  // Holds the worker on its input, so the publish cannot finish before the node is killed.
  scenario({{"publish", Json::array({{{"wait_input", true}}})}});
  ASSERT_EQ(post("/training/v1/runs/" + id + "/publish", R"({"name": "v3"})").status, 202u);
  EXPECT_EQ(record(id, "publish")["state"], "running");
  restart_serve();
  Json left = record(id, "publish");
  EXPECT_EQ(left["state"], "failed");
  EXPECT_EQ(left["why"], "the agent stopped while it was being made: begin again");
  // The file still says running: the failure is worked out when the record is read, not written
  // back.
  EXPECT_EQ(Json::parse(read_all(run_folder(id) / "publish.json"))["state"], "running");
  // A record that reads failed does not hold a delete back.
  EXPECT_NE(del("/training/v1/runs/" + id).status, 409u);
}

TEST_F(VersionsOnServe, TheLicenceIsAskedOfTheHub) {
  hub_->put_model_record("acme/tagged", R"({"tags": ["text", "license:apache-2.0"]})");
  // The card's licence wins over the `license:mit` tag, and a `gated` of "auto" reads as true.
  hub_->put_model_record("acme/card",
                         R"({"tags": ["license:mit"], "gated": "auto",
                             "cardData": {"license": "other", "license_name": "acme-l",
                                          "license_link": "https://acme.example/l"}})");
  hub_->put_model_record("acme/open", R"({"gated": false})");
  hub_->set_model_status("acme/busy", 429);
  hub_->set_model_status("acme/down", 503);

  // The escaped slash is decoded before the name is checked, and the licence is the tag without
  // its prefix.
  EXPECT_EQ(get("/training/v1/license?model=acme%2Ftagged").json(),
            Json({{"gated", false},
                  {"license", "apache-2.0"},
                  {"license_link", nullptr},
                  {"license_name", nullptr},
                  {"model", "acme/tagged"}}));
  EXPECT_EQ(get("/training/v1/license?x=1&model=acme/card&model=acme/open").json(),
            Json({{"gated", true},
                  {"license", "other"},
                  {"license_link", "https://acme.example/l"},
                  {"license_name", "acme-l"},
                  {"model", "acme/card"}}));
  // With neither tag nor card the licence is an empty string, not null.
  EXPECT_EQ(get("/training/v1/license?model=acme/open").json()["license"], "");

  struct Case {
    std::string query;
    unsigned status;
    std::string error;
  };
  // A malformed name gets 400, a model the hub does not have 404, and any other refusal by the hub
  // 502 with its status in the text. `models` is not taken for `model`.
  const Case cases[] = {
      {"model=acme/unknown", 404, "Hugging Face knows no open model of that name"},
      {"model=acme/busy", 502, "Hugging Face answered 429 Too Many Requests"},
      {"model=acme/down", 502, "Hugging Face answered 503 Service Unavailable"},
      {"model=a/b/c", 400, "a Hugging Face model's name: owner/name"},
      {"model=acme/.hidden", 400, "a Hugging Face model's name: owner/name"},
      {"model=/b", 400, "a Hugging Face model's name: owner/name"},
      {"model=acme/" + std::string(97, 'm'), 400, "a Hugging Face model's name: owner/name"},
      {"models=acme/card", 400, "a Hugging Face model's name: owner/name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = get("/training/v1/license?" + c.query);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrin::training_runs
