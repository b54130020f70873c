// The vision jobs of a running `serve`, called over loopback as the device's own page calls them,
// with the stand-in worker package as their workers (real child processes): gathering's and
// auto-labeling's numbers, classes and models passed as the worker's arguments, their refusals, a
// data set gathered from a picture, a folder and a loopback address, labelled and then tested
// against a gate with its report and picture served, four jobs at most at once, stops, the list's
// order and limit, and a job that a killed node left running listed as stopped.
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jobs_fixture.hpp"
#include "tavrin/test_support/canned_http.hpp"

namespace tavrin::vision_jobs {
namespace {

// The suite shares one node, so sets, runs and jobs left by one test are still there in the next;
// tests therefore use set names of their own. A test usually goes from start(), which posts and
// gives an id, to settled(), which polls listed() until the job has left "running", and then looks
// at the meta or at the files in job_folder().
class VisionJobsOnServe : public OnServe {
 protected:
  static void SetUpTestSuite() { start_serve("Vision jobs test"); }

  static fs::path job_folder(const std::string& id) { return data() / "vision" / "jobs" / id; }

  static Json jobs() { return get("/vision/v1/jobs").json()["jobs"]; }
  // The job's entry in the list; null when it is not listed.
  static Json listed(const std::string& id) {
    // jobs() returns its list by value, and the loop keeps that value alive until it ends, so
    // `entry` stays valid.
    for (const auto& entry : jobs())
      if (entry["id"] == id) return entry["meta"];
    // The null becomes a null Json, so a caller that indexes the result gets null, which equals no
    // state name, and its expectation fails instead of throwing.
    return nullptr;
  }
  // The job's meta once it is no longer running.
  static Json settled(const std::string& id) {
    Json meta;
    const bool done = eventually([&] {
      meta = listed(id);
      // The is_object() test comes first because value() throws on a null Json: a job that is not
      // listed yet is simply polled again. A meta without a state counts as settled, since "" is
      // not "running".
      return meta.is_object() && meta.value("state", "") != "running";
    });
    // This is an EXPECT, since an ASSERT cannot be used in a function that returns a value. The
    // last meta seen goes back to the caller even after a timeout.
    EXPECT_TRUE(done) << "the job " << id << " still runs: " << meta.dump();
    return meta;
  }
  // Starts a job; its id, or "" after a failure. A job of a step before that has printed its last
  // line may still hold its place for a moment, until its worker has ended.
  static std::string start(const std::string& route, const Json& body) {
    Answer answer;
    eventually([&] {
      answer = post_json(route, body);
      // Only this one refusal is worth another try. Another 409, such as that of a run without a
      // checkpoint, ends the polling at once and is reported below with its body.
      return answer.status != 409 || answer.error() != "four jobs run already: wait for one to end";
    });
    EXPECT_EQ(answer.status, 200u) << route << " " << body.dump() << ": " << answer.body;
    return answer.json().value("id", "");
  }
  // The arguments the worker got, as a scenario's {"args_line": "args"} printed them.
  static Json worker_args(const std::string& route, const Json& body) {
    const std::string id = start(route, body);
    if (id.empty()) return nullptr;
    const Json meta = settled(id);
    // The defaults turn a missing "last" or "args" into null, so a worker that printed nothing
    // fails the expectation below, which shows its log, instead of throwing here.
    const Json args = meta.value("last", Json::object()).value("args", Json());
    EXPECT_FALSE(args.is_null()) << meta.dump() << "\n" << read_all(job_folder(id) / "worker.log");
    return args;
  }
  // Gives `module` a scenario of one step: print the arguments, then end. The worker never prints
  // a closing line, so a job run this way settles as "stopped" and not as "done".
  static void echo_args(const std::string& module) {
    scenario({{module, Json::array({Json{{"args_line", "args"}}})}});
  }
};

// Checks the numbers twice: as the text the worker receives, and as the values written to the
// job's meta.json.
TEST_F(VisionJobsOnServe, GatherPassesItsNumbersAsTheyAreKept) {
  const fs::path set = tmp() / "gathered";
  make_set("cams", set);
  echo_args("gather");
  struct Case {
    Json body;
    std::vector<std::string> numbers;  // every, most, minutes, then "--motion" when passed
  };
  // The three numbers follow different rules. `every` outside 0 to 3600 falls back to 2, so 3600.5
  // gives 2. `most` is pulled into 1 to 20000: 0 gives 1 and 30000 gives 20000. `minutes` is
  // capped at 1440, but zero or less falls back to 30.
  const std::vector<Case> cases{
      {{{"source", "0"}}, {"2", "500", "30"}},
      {{{"source", " 0 "}, {"every", 0}, {"most", 0}, {"minutes", -5}}, {"0", "1", "30"}},
      {{{"source", "0"}, {"every", 3600}, {"most", 30000}, {"minutes", 5000}, {"motion", true}},
       {"3600", "20000", "1440", "--motion"}},
      {{{"source", "0"}, {"every", 3600.5}, {"most", nullptr}, {"minutes", 0}}, {"2", "500", "30"}},
      {{{"source", "0"}, {"every", -1}, {"minutes", 0.5}}, {"2", "500", "0.5"}},
      {{{"source", "0"}, {"every", 0.5}}, {"0.5", "500", "30"}},
  };
  for (const Case& c : cases) {
    // The comparison is of whole lists, so the order of the arguments counts too. The source is
    // "0" in each case, also where the body has it with spaces around it.
    std::vector<std::string> want{"0",      "--out",      set.string(), "--every",   c.numbers[0],
                                  "--most", c.numbers[1], "--minutes",  c.numbers[2]};
    // The flag has no value of its own and stands last; a fourth entry in `numbers` is what asks
    // for it.
    if (c.numbers.size() > 3) want.push_back(c.numbers[3]);
    EXPECT_EQ(worker_args("/data/v1/sets/cams/gather", c.body), Json(want)) << c.body.dump();
  }
  // The defaults as the job keeps them: numbers of time with a fraction, the count without.
  const std::string id = start("/data/v1/sets/cams/gather", Json{{"source", "0"}});
  const Json meta = settled(id);
  EXPECT_EQ(meta["kind"], "gather");
  EXPECT_EQ(meta["set"], "cams");
  EXPECT_EQ(meta["source"], "0");
  EXPECT_EQ(meta["most"], 500);
  EXPECT_EQ(meta["motion"], false);
  EXPECT_TRUE(meta["started"].is_number_integer());
  // The echoing worker ended without saying that it was done.
  EXPECT_EQ(meta["state"], "stopped");
  // The raw text is searched because a parsed comparison cannot tell 2 from 2.0: as Json numbers
  // they are equal. The search also relies on the file being written without spaces after the
  // colons.
  const std::string text = read_all(job_folder(id) / "meta.json");
  EXPECT_NE(text.find("\"every\":2.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"minutes\":30.0"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(job_folder(id) / "worker.log"));
}

// A request is refused either for its set, with 404, or for its body, with 400. The body's faults
// share one message, whether the JSON does not parse, the source is unusable or a number has the
// wrong form.
TEST_F(VisionJobsOnServe, GatherRefusesWhatIsNoSetOrNoSource) {
  make_set("refusing", tmp() / "refusing");
  make_set("gone", tmp() / "gone");
  // The set was made like the others, and just its folder is taken away, so this case tests the
  // folder's presence and not the name.
  fs::remove_all(tmp() / "gone");
  echo_args("gather");
  const std::string no_source = "give the camera's number, its address or a video file";
  struct Case {
    std::string set;
    std::string body;
    unsigned status;
    std::string message;
  };
  // A negative, fractional or oversized `most` is refused here, while 30000 in the test above is
  // merely lowered: 4294967296 is 2 to the 32nd, one more than 32 unsigned bits hold. A source may
  // have 500 characters but not 501. In the raw strings `\t` and `\n` are JSON escapes, so the
  // body parses and it is the decoded tab or newline that is refused.
  const std::vector<Case> cases{
      {"nope", R"({"source":"0"})", 404, "no such data set, or its folder is gone"},
      {"gone", R"({"source":"0"})", 404, "no such data set, or its folder is gone"},
      {"a.b", R"({"source":"0"})", 404, "no such data set, or its folder is gone"},
      {"refusing", "", 400, no_source},
      {"refusing", "{\"source\":\"0\"} x", 400, no_source},
      {"refusing", R"({"every":1})", 400, no_source},
      {"refusing", R"({"source":5})", 400, no_source},
      {"refusing", R"({"source":"0","source":"1"})", 400, no_source},
      {"refusing", R"({"source":"0","most":-1})", 400, no_source},
      {"refusing", R"({"source":"0","most":1.5})", 400, no_source},
      {"refusing", R"({"source":"0","most":4294967296})", 400, no_source},
      {"refusing", R"({"source":"   "})", 400, no_source},
      {"refusing", Json{{"source", std::string(501, 'a')}}.dump(), 400, no_source},
      {"refusing", R"({"source":"a\tb"})", 400, no_source},
      {"refusing", R"({"source":"a\nb"})", 400, no_source},
      {"refusing", Json{{"source", std::string(500, 'a')}}.dump(), 200, ""},
  };
  for (const Case& c : cases) {
    const Answer answer = post("/data/v1/sets/" + c.set + "/gather", c.body);
    EXPECT_EQ(answer.status, c.status) << c.set << " " << c.body;
    if (c.status != 200) EXPECT_EQ(answer.error(), c.message) << c.body;
    // The one accepted job is waited for, so that it is not left running behind the test.
    if (c.status == 200) settled(answer.json()["id"]);
  }
  // The same body and set would start a job without kElsewhere, so the 403 can come from nothing
  // else.
  const Answer foreign = post("/data/v1/sets/refusing/gather", R"({"source":"0"})", kElsewhere);
  EXPECT_EQ(foreign.status, 403u);
}

// No scenario is set here: the workers do the copying, and the files they leave in the set are
// compared byte for byte with their sources.
TEST_F(VisionJobsOnServe, GatherCopiesAPictureAFolderAndAnAddress) {
  const fs::path set = tmp() / "copied";
  make_set("copied", set);
  write_file(tmp() / "one.jpg", jpeg(32, 24));
  // The heights are 8, 9 and 10, so the three pictures differ and a copy can be traced to its
  // source.
  for (int i = 0; i < 3; ++i)
    write_file(tmp() / "frames" / fmt::format("{}.png", i), png(8, 8 + i));
  test_support::CannedHttpServer camera(test_support::http_answer(200, "image/jpeg", jpeg(16, 16)));
  const std::string address = "http://" + camera.address_text() + "/frame.jpg";

  Json meta = settled(start("/data/v1/sets/copied/gather", Json{{"source", tmp() / "one.jpg"}}));
  EXPECT_EQ(meta["state"], "done") << meta.dump();
  EXPECT_EQ(meta["result"]["kept"], 1);
  // Equal bytes show that the picture was copied as it is and not encoded anew.
  EXPECT_EQ(read_all(set / "gather-1.jpg"), jpeg(32, 24));

  meta = settled(
      start("/data/v1/sets/copied/gather", Json{{"source", tmp() / "frames"}, {"every", 0}}));
  EXPECT_EQ(meta["result"]["kept"], 3) << meta.dump();
  // Numbers are counted for each file ending: the set already holds gather-1.jpg, yet the third
  // frame, 2.png with height 10, becomes gather-3.png and not gather-4.png. It also shows that the
  // folder is read in the order of its names.
  EXPECT_EQ(read_all(set / "gather-3.png"), png(8, 10));

  // The address answers each request with the same picture and never runs out, so `most` is what
  // ends this job.
  meta = settled(
      start("/data/v1/sets/copied/gather", Json{{"source", address}, {"every", 0}, {"most", 2}}));
  EXPECT_EQ(meta["result"]["kept"], 2) << meta.dump();
  EXPECT_GE(camera.requests().size(), 2u);
  // The first job left gather-1.jpg, so the two pictures kept here are gather-2.jpg and
  // gather-3.jpg.
  EXPECT_EQ(read_all(set / "gather-3.jpg"), jpeg(16, 16));

  // A failure the worker reports itself gives "failed" with its text as `why`, unlike a worker
  // that ends without a word, which gives "stopped".
  meta = settled(start("/data/v1/sets/copied/gather", Json{{"source", "0"}}));
  EXPECT_EQ(meta["state"], "failed");
  EXPECT_EQ(meta["why"], "no camera 0 on this computer");
  EXPECT_TRUE(meta["ended"].is_number_integer());
}

TEST_F(VisionJobsOnServe, AutolabelPassesItsModelClassesAndConf) {
  const fs::path set = tmp() / "labelled";
  make_set("labelled", set);
  // make_run gives the path of the run's checkpoint, which is what the worker must receive in
  // place of the run's id.
  const std::string best = make_run("r-trained", "detect", true);
  echo_args("autolabel");
  const std::string route = "/data/v1/sets/labelled/autolabel";
  const std::vector<std::string> head{set.string(), "--model"};
  struct Case {
    Json body;
    std::vector<std::string> rest;  // after the model
  };
  // `conf` is kept from 0.01 to 0.99 and otherwise falls back to 0.35 instead of moving to the
  // nearest limit, so 0.005 and 1 both give 0.35. Class names are trimmed, and empty ones are
  // dropped. So is "a,b", since the names travel as one argument joined by commas and it would
  // arrive as two classes.
  const std::vector<Case> cases{
      {{{"model", "ready:rf-detr-seg-nano"}}, {"--conf", "0.35"}},
      {{{"model", "ready:yolo11n"},
        {"conf", 0.01},
        {"classes", {" cat ", "", "a,b", "dog"}},
        {"all", true}},
       {"--conf", "0.01", "--classes", "cat,dog", "--all"}},
      {{{"model", "ready:yolo11n"}, {"conf", 0.99}}, {"--conf", "0.99"}},
      {{{"model", "ready:yolo11n"}, {"conf", 0.005}}, {"--conf", "0.35"}},
      {{{"model", "ready:yolo11n"}, {"conf", 1}}, {"--conf", "0.35"}},
      {{{"model", "r-trained"}}, {"--conf", "0.35"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = head;
    const std::string model = c.body["model"];
    // A ready model is passed on by its name, prefix included, while a run's id is replaced by the
    // path of its checkpoint.
    want.push_back(model == "r-trained" ? best : model);
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(worker_args(route, c.body), Json(want)) << c.body.dump();
  }
  const std::string id =
      start(route, Json{{"model", "ready:yolo11n"}, {"classes", {" cat ", "", "a,b", "dog"}}});
  const Json meta = settled(id);
  EXPECT_EQ(meta["kind"], "autolabel");
  // Two strings in braces make an array here and not a key with its value, because an object needs
  // each element to be a pair itself.
  EXPECT_EQ(meta["classes"], Json({"cat", "dog"}));
  EXPECT_EQ(meta["conf"], 0.35);
  EXPECT_EQ(meta["all"], false);
  EXPECT_EQ(meta["model"], "ready:yolo11n");
  // Classes that are not given are kept as an empty list, not as null, and the arguments then have
  // no "--classes".
  EXPECT_EQ(settled(start(route, Json{{"model", "ready:yolo11n"}}))["classes"], Json::array());

  make_run("r-empty", "detect", false);
  struct Refusal {
    std::string body;
    unsigned status;
    std::string message;
  };
  // The prefix "ready:" decides which way a name is looked up, and its case counts:
  // "ready:YOLO11N" is an unknown ready model with 400, but "Ready:yolo11n" is taken for a run's
  // id and gives 404. A run that exists without a checkpoint gives 409.
  const std::vector<Refusal> refusals{
      {R"({})", 400, "name the model that labels"},
      {R"({"model":"ready:yolo11n","classes":"cat"})", 400, "name the model that labels"},
      {R"({"model":"ready:"})", 400, "no ready model of that name"},
      {R"({"model":"ready:YOLO11N"})", 400, "no ready model of that name"},
      {R"({"model":"Ready:yolo11n"})", 404, "no such run"},
      {R"({"model":"r.trained"})", 404, "no such run"},
      {R"({"model":"r-empty"})", 409, "this run kept no checkpoint yet"},
  };
  for (const Refusal& r : refusals) {
    const Answer answer = post(route, r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.error(), r.message) << r.body;
  }
  // The model is a good one, so the message can only be about the set.
  EXPECT_EQ(post("/data/v1/sets/nope/autolabel", R"({"model":"ready:yolo11n"})").error(),
            "no such data set, or its folder is gone");
}

// Each step uses the files of the one before: the pictures are labelled, the labeling route reads
// the boxes, the evaluation tests the same set, and its report folder feeds the report and file
// routes.
TEST_F(VisionJobsOnServe, ASetLabelledThenTestedAgainstItsGate) {
  const fs::path set = tmp() / "tested";
  make_set("tested", set);
  write_file(set / "images" / "a.png", png(40, 20));
  write_file(set / "images" / "b.png", png(64, 64));
  Json meta = settled(start("/data/v1/sets/tested/autolabel",
                            Json{{"model", "ready:yolo11n"}, {"classes", {"cat", "dog"}}}));
  EXPECT_EQ(meta["state"], "done") << meta.dump();
  EXPECT_EQ(meta["result"]["labelled"], 2);
  // The number at the start of each line is the class's place in classes.txt, so 0 is cat and 1 is
  // dog; the other four describe the box as fractions of the picture.
  EXPECT_EQ(read_all(set / "labels" / "a.txt"),
            "0 0.300000 0.300000 0.400000 0.400000\n1 0.700000 0.700000 0.400000 0.400000\n");
  EXPECT_EQ(read_all(set / "classes.txt"), "cat\ndog\n");
  // The labeling routes read what the worker wrote: its boxes, and the pictures it marked.
  const Json pictures = get("/data/v1/sets/tested/label").json()["pictures"];
  ASSERT_EQ(pictures.size(), 2u) << pictures.dump();
  for (const auto& picture : pictures) {
    EXPECT_EQ(picture["auto"], true) << picture.dump();
    EXPECT_EQ(picture["boxes"], 2);
  }

  // One rule is met and one is not. The second has its keys the other way round, which makes no
  // difference to how Json objects compare.
  const Json gate = Json::array({Json{{"measure", "recall"}, {"least", 0.9}},
                                 Json{{"least", 0.9}, {"measure", "precision"}}});
  const std::string id = start("/vision/v1/evaluate",
                               Json{{"model", "ready:yolo11n"}, {"set", "tested"}, {"gate", gate}});
  meta = settled(id);
  // A gate that is not passed is a result, not a failure of the job: the state is "done" while
  // result.passed is false.
  EXPECT_EQ(meta["state"], "done") << meta.dump();
  EXPECT_EQ(meta["kind"], "evaluate");
  EXPECT_EQ(meta["set"], "tested");
  EXPECT_EQ(meta["held_back"], false);
  EXPECT_EQ(meta["gate"], gate);
  EXPECT_EQ(meta["result"]["passed"], false);
  EXPECT_EQ(Json::parse(read_all(job_folder(id) / "gate.json")), gate);

  const Answer report = get("/vision/v1/jobs/" + id + "/report");
  ASSERT_EQ(report.status, 200u) << report.body;
  EXPECT_EQ(report.content_type, "application/json");
  EXPECT_EQ(report.body, read_all(job_folder(id) / "report" / "report.json"));
  const Json judged = report.json();
  EXPECT_EQ(judged["recall"], 1.0);
  // The verdicts keep the order of the rules: the first is recall, 1.0 against a least of 0.9, and
  // the second is precision, which falls short and so fails the whole gate.
  EXPECT_EQ(judged["gate"][0]["passed"], true);
  EXPECT_EQ(judged["gate"][1]["passed"], false);

  const Answer sample = get("/vision/v1/jobs/" + id + "/file?name=sample-1.jpg");
  ASSERT_EQ(sample.status, 200u);
  EXPECT_EQ(sample.content_type, "image/jpeg");
  // FF D8 are the two bytes that open a JPEG file.
  EXPECT_TRUE(sample.body.starts_with("\xFF\xD8"));
  EXPECT_EQ(get("/vision/v1/jobs/" + id + "/file?x=1&name=sample-1.jpg").body, sample.body);
  // Both files really lie in the report folder, so their 404 below comes from their names and not
  // from their absence.
  write_file(job_folder(id) / "report" / "a.png", "not served");
  write_file(job_folder(id) / "report" / "a_b.jpg", "not served");
  // "sample-1%2Ejpg" would be the served name if the route decoded %2E to a dot, so its 404 shows
  // that the name is taken as written. The last two queries show that the parameter must be called
  // exactly `name`: neither "nam=" nor a "name=" inside the value of `x` will do.
  for (const std::string& query : std::vector<std::string>{
           "name=a.png", "name=a.j", "name=" + std::string(61, 'a') + ".jpg", "name=sample-1%2Ejpg",
           "name=..sample-1.jpg", "name=../report/sample-1.jpg", "name=a_b.jpg", "nam=sample-1.jpg",
           "x=name=sample-1.jpg"}) {
    const Answer refused = get("/vision/v1/jobs/" + id + "/file?" + query);
    EXPECT_EQ(refused.status, 404u) << query;
    EXPECT_TRUE(refused.body.empty()) << query;
  }
  EXPECT_EQ(get("/vision/v1/jobs/" + id + "/file").status, 404u);
  EXPECT_EQ(get("/vision/v1/jobs/a.b/file?name=sample-1.jpg").status, 404u);
  // The loop variable is a std::string because the addresses below are joined with +, which two
  // string literals do not allow. Ids with a dot or an underscore are no job ids at all, while j-1
  // has the right form and merely has no report.
  for (const std::string& bad : {"a.b", "a_b"})
    EXPECT_EQ(get("/vision/v1/jobs/" + bad + "/report").error(), "no such job") << bad;
  EXPECT_EQ(get("/vision/v1/jobs/j-1/report").error(), "no report yet");
  EXPECT_EQ(get("/vision/v1/jobs/" + id + "/report", kElsewhere).status, 403u);
}

TEST_F(VisionJobsOnServe, EvaluateChecksItsModelPicturesAndGate) {
  make_set("exam", tmp() / "exam");
  make_run("r-plain", "detect", true);
  const std::string best = make_run("r-held", "detect", true);
  // This list is what gives a run held-back pictures. r-plain has a checkpoint but no such file,
  // which is why it is refused below with 409.
  const fs::path val = data() / "training" / "runs" / "r-held" / "out" / "layout" / "val.txt";
  write_file(val, "a.png\n");
  echo_args("vision_eval");
  const std::string tested = "name the model and the pictures it is tested on";
  const std::string held = "only a trained run has pictures it held back";
  Json many = Json::array();
  // Twenty-one rules are one more than a gate may have. They are empty objects, so their number is
  // the one thing that can be refused; twenty of the same kind are accepted at the end of this
  // test.
  for (int i = 0; i < 21; ++i) many.push_back(Json::object());
  struct Refusal {
    Json body;
    unsigned status;
    std::string message;
  };
  // A missing `set` and a null one differ: null has the wrong type and gives 400, while a missing
  // one is looked up like an unknown name and gives 404. Likewise `held_back` must be a real
  // boolean, so 1 is refused. A ready model was not trained here and has nothing held back.
  const std::vector<Refusal> refusals{
      {{{"set", "exam"}}, 400, tested},
      {{{"model", "ready:yolo11n"}, {"set", nullptr}}, 400, tested},
      {{{"model", "ready:yolo11n"}, {"held_back", 1}}, 400, tested},
      {{{"model", "ready:yolo11x"}, {"set", "exam"}}, 400, "no ready model of that name"},
      {{{"model", "ready:yolo11n"}, {"held_back", true}}, 409, held},
      {{{"model", "r-plain"}, {"held_back", true}}, 409, held},
      {{{"model", "r-none"}, {"set", "exam"}}, 404, "no such run"},
      {{{"model", "ready:yolo11n"}, {"set", "nope"}},
       404,
       "no such data set, or its folder is gone"},
      {{{"model", "ready:yolo11n"}}, 404, "no such data set, or its folder is gone"},
      {{{"model", "ready:yolo11n"}, {"set", "exam"}, {"gate", many}},
       400,
       "a gate is a list of rules"},
      {{{"model", "ready:yolo11n"}, {"set", "exam"}, {"gate", {1}}},
       400,
       "a gate is a list of rules"},
  };
  for (const Refusal& r : refusals) {
    const Answer answer = post_json("/vision/v1/evaluate", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body.dump();
    EXPECT_EQ(answer.error(), r.message) << r.body.dump();
  }
  // A run's held-back pictures, and a gate that is not given.
  const std::string id =
      start("/vision/v1/evaluate", Json{{"model", "r-held"}, {"held_back", true}});
  const Json meta = settled(id);
  const fs::path job = job_folder(id);
  // The list file of the run takes the place of a set's folder. "--gate" is passed even though the
  // request had none, with a file that holds an empty list.
  EXPECT_EQ(meta["last"]["args"],
            Json({best, "--list", val.string(), "--out", (job / "report").string(), "--gate",
                  (job / "gate.json").string()}));
  EXPECT_EQ(meta["set"], "");
  EXPECT_EQ(meta["gate"], Json::array());
  EXPECT_EQ(read_all(job / "gate.json"), "[]");
  // Twenty rules are a gate.
  Json twenty = many;
  // Takes one of the 21 rules away, which leaves exactly the largest number allowed.
  twenty.erase(twenty.begin());
  const std::string folder_id = start(
      "/vision/v1/evaluate", Json{{"model", "ready:yolo11n"}, {"set", "exam"}, {"gate", twenty}});
  // The third argument says where the pictures are: the val.txt above for a run's held-back
  // pictures, the set's folder here.
  EXPECT_EQ(settled(folder_id)["last"]["args"][2], (tmp() / "exam").string());
}

// Five starts race for four places, so exactly one must lose, and no order among them can be
// assumed.
TEST_F(VisionJobsOnServe, FourJobsAtOnceAndTheirStops) {
  make_set("busy", tmp() / "busy");
  // No worker of the tests before holds a place any more.
  ASSERT_TRUE(eventually([] { return living_workers("") == 0; }));
  // The workers end a moment after their input closes, so that a second stop meets them ending.
  scenario({{"gather", Json::array({Json{{"wait_input", true}}, Json{{"sleep", 2}}})}});
  std::vector<std::future<Answer>> racing;
  for (int i = 0; i < 5; ++i)
    racing.push_back(std::async(std::launch::async, [] {
      return post("/data/v1/sets/busy/gather", std::string(R"({"source":"0"})"));
    }));
  std::vector<std::string> ids;
  int refused = 0;
  for (auto& answer : racing) {
    const Answer a = answer.get();
    if (a.status == 200) {
      ids.push_back(a.json()["id"]);
    } else {
      ++refused;
      EXPECT_EQ(a.status, 409u);
      EXPECT_EQ(a.error(), "four jobs run already: wait for one to end");
    }
  }
  // An ASSERT, because the steps below stop these jobs one by one and use ids[0].
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(refused, 1);
  for (const auto& id : ids) EXPECT_EQ(listed(id)["state"], "running");
  // Every job shows among the computer's services while its worker runs.
  EXPECT_TRUE(eventually([&] {
    const std::string services = get("/host/v1/services").body;
    for (const auto& id : ids)
      if (services.find(id) == std::string::npos) return false;
    return true;
  })) << get("/host/v1/services").body;
  for (const auto& id : ids) {
    EXPECT_EQ(post("/vision/v1/jobs/" + id + "/stop").status, 204u);
    // The worker still sleeps for two seconds after the first stop, so the job counts as running
    // and a repeated stop is accepted in the same way.
    EXPECT_EQ(post("/vision/v1/jobs/" + id + "/stop").status, 204u);
  }
  for (const auto& id : ids) {
    EXPECT_EQ(settled(id)["state"], "stopped");
    // The state may read "stopped" a little before the job gives up its place, and until then a
    // stop can still be answered with 204. Hence the polling for the 404 instead of a single
    // request.
    EXPECT_TRUE(eventually([&] { return post("/vision/v1/jobs/" + id + "/stop").status == 404; }));
    EXPECT_EQ(post("/vision/v1/jobs/" + id + "/stop").error(), "that job is not running");
  }
  echo_args("gather");
  // With the four gone, a place is free again.
  EXPECT_FALSE(start("/data/v1/sets/busy/gather", Json{{"source", "0"}}).empty());
  // This job has ended and would give 404, so the 403 shows that the caller is checked first.
  EXPECT_EQ(post("/vision/v1/jobs/" + ids[0] + "/stop", "", kElsewhere).status, 403u);
}

TEST_F(VisionJobsOnServe, AJobIsWhatItsWorkerSaid) {
  make_set("said", tmp() / "said");
  const Json failed{{"event", "failed"}, {"text", "the camera went"}};
  struct Case {
    Json steps;
    std::string state;
    Json why;   // null: none
    Json last;  // the job's "last", null when none
  };
  // Lines that are not JSON, or not an object such as 7, are skipped and reading goes on. A
  // "failed" line sets the state and, if it has a text, `why`, but is not kept as `last`. A worker
  // that crashes after "kept" leaves "stopped" with that line as `last`. After "done" a further
  // line still replaces `last`, but the state stays.
  const std::vector<Case> cases{
      {Json::array({Json{{"raw", "not json\n"}}, Json{{"line", 7}}, Json{{"line", failed}}}),
       "failed", "the camera went", nullptr},
      {Json::array({Json{{"line", {{"event", "failed"}}}}}), "failed", nullptr, nullptr},
      {Json::array({Json{{"line", {{"event", "kept"}, {"kept", 1}}}}, Json{{"crash", true}}}),
       "stopped", nullptr, Json{{"event", "kept"}, {"kept", 1}}},
      // A last line does not end the reading; what is not UTF-8 does.
      {Json::array({Json{{"line", {{"event", "done"}, {"kept", 2}}}},
                    Json{{"line", {{"event", "later"}}}}, Json{{"raw", "\u00ff\n"}},
                    Json{{"line", failed}}}),
       "done", nullptr, Json{{"event", "later"}}},
      {Json::array({Json{{"raw", "\u00ff\n"}}, Json{{"line", {{"event", "done"}}}}}), "stopped",
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    scenario({{"gather", c.steps}});
    const std::string id = start("/data/v1/sets/said/gather", Json{{"source", "0"}});
    Json meta = settled(id);
    // A job reads as done at its closing line; the lines after it are read in a moment.
    eventually([&] { return (meta = listed(id)).value("last", Json()) == c.last; });
    EXPECT_EQ(meta["state"], c.state) << c.steps.dump();
    EXPECT_EQ(meta.value("why", Json()), c.why) << c.steps.dump();
    EXPECT_EQ(meta.value("last", Json()), c.last) << c.steps.dump();
    EXPECT_TRUE(meta["ended"].is_number_integer()) << c.steps.dump();
  }
}

TEST_F(VisionJobsOnServe, TheListIsTheNewestFiftyByTheirStart) {
  const fs::path jobs_folder = data() / "vision" / "jobs";
  // The folders are written straight to the node's data while it runs, so the list must come from
  // the disk and not from what the node remembers starting.
  for (int i = 1; i <= 60; ++i)
    write_file(jobs_folder / fmt::format("old-{}", i) / "meta.json",
               Json{{"kind", "gather"}, {"state", "done"}, {"started", i}}.dump());
  // Without `started` the job sorts as 0, behind old-1, and so falls outside the fifty. The two
  // folders after it have no readable meta and must be left out without spoiling the list.
  write_file(jobs_folder / "never-started" / "meta.json", R"({"kind":"gather","state":"done"})");
  fs::create_directories(jobs_folder / "no-meta");
  write_file(jobs_folder / "not-json" / "meta.json", "{");
  const Json list = jobs();
  ASSERT_EQ(list.size(), 50u);
  std::int64_t last = INT64_MAX;
  for (const auto& entry : list) {
    const std::int64_t started = entry["meta"].value("started", std::int64_t{0});
    // Equal times are allowed, as two jobs may start at the same moment.
    EXPECT_LE(started, last) << list.dump();
    last = started;
    EXPECT_NE(entry["id"], "no-meta");
    EXPECT_NE(entry["id"], "not-json");
    EXPECT_NE(entry["id"], "never-started");
  }
  // The jobs the node ran started now and come first; the old ones follow from the newest down.
  std::vector<std::int64_t> old;
  for (const auto& entry : list)
    if (entry["id"].get<std::string>().starts_with("old-")) old.push_back(entry["meta"]["started"]);
  // Jobs of the tests before take places among the fifty too. If they filled the list, there would
  // be no old job to look at and front() would have nothing to read.
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(old.front(), 60);
  // The old jobs must run down from 60 without a gap: with 16 of them listed, the last is 60 - 16
  // + 1 = 45.
  EXPECT_EQ(old.back(), 60 - static_cast<std::int64_t>(old.size()) + 1);
  EXPECT_EQ(get("/vision/v1/jobs", kElsewhere).status, 403u);
}

// Last: the node is killed and started again.
TEST_F(VisionJobsOnServe, AJobAKilledNodeLeftRunningIsListedStopped) {
  make_set("left", tmp() / "left");
  // The worker waits for its input to close, so the job is certain to be running when the node is
  // killed.
  scenario({{"gather", Json::array({Json{{"wait_input", true}}})}});
  const std::string id = start("/data/v1/sets/left/gather", Json{{"source", "0"}});
  ASSERT_EQ(listed(id)["state"], "running");
  ASSERT_TRUE(node_->kill_and_restart());
  EXPECT_EQ(listed(id)["state"], "stopped");
  // The file still says "running": the list works out "stopped" for a job that has no living
  // worker under this node and does not write it back. Streams differ here, as their file is
  // changed.
  EXPECT_EQ(Json::parse(read_all(job_folder(id) / "meta.json"))["state"], "running");
  EXPECT_EQ(post("/vision/v1/jobs/" + id + "/stop").error(), "that job is not running");
}

}  // namespace
}  // namespace tavrin::vision_jobs
