// The video streams of a running `serve`, called over loopback as the device's own page calls
// them, with the stand-in worker package's stream module as their workers (real child processes):
// a stream's refusals, its model, confidence, address and zones passed to the worker, a stream read
// from a loopback address and sent on to a recording one, its frame served, stopped, started
// again and deleted, a worker that ends unasked, two racing starts giving one worker, the list's
// order, and a stream a killed node left running settled as stopped.
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jobs_fixture.hpp"
#include "tavrin/test_support/canned_http.hpp"

namespace tavrin::vision_jobs {
namespace {

// The `why` of a stream whose worker ended with no closing line although nobody had asked it to
// stop.
constexpr const char* kBrokeOff = "the stream broke off: the worker stopped reading it";

// As with the jobs, one node serves the whole suite, and streams of earlier tests stay in its
// list. create() posts a stream, which starts reading at once; when() and ended() then poll its
// record through listed() until it is in the state a test needs.
class StreamsOnServe : public OnServe {
 protected:
  static void SetUpTestSuite() { start_serve("Streams test"); }

  static fs::path stream_folder(const std::string& id) { return data() / "streams" / id; }
  static Json streams() { return get("/vision/v1/streams").json()["streams"]; }
  static Json listed(const std::string& id) {
    for (const auto& entry : streams())
      if (entry["id"] == id) return entry["meta"];
    return nullptr;
  }
  // The stream's record once `done` holds for it.
  static Json when(const std::string& id, const std::function<bool(const Json&)>& done) {
    Json meta;
    const bool held = eventually([&] {
      meta = listed(id);
      // `done` is called with an object only, so the conditions passed in may use value() and
      // contains() without looking for null first.
      return meta.is_object() && done(meta);
    });
    EXPECT_TRUE(held) << "the stream " << id << " is " << meta.dump();
    return meta;
  }
  static Json ended(const std::string& id) {
    // Any state but "running" counts, so the caller still has to check whether the stream was
    // stopped, ended or failed.
    return when(id, [](const Json& m) { return m.value("state", "") != "running"; });
  }
  static std::string create(const Json& body) {
    const Answer answer = post_json("/vision/v1/streams", body);
    EXPECT_EQ(answer.status, 200u) << body.dump() << ": " << answer.body;
    return answer.json().value("id", "");
  }
  // The stream workers of the node that read the stream `id`, living.
  static int workers_of(const std::string& id) {
    // A worker is recognised by the preview path in its command line, which contains the stream's
    // id. The path goes on after the id with "/frame.jpg", so c-1 does not match the worker of
    // c-12.
    return living_workers((stream_folder(id) / "frame.jpg").string());
  }
};

TEST_F(StreamsOnServe, AStreamIsRefusedWhatItCannotRead) {
  // This run has a checkpoint, so it is refused for its task alone; r-bare has the right task and
  // is refused for its missing checkpoint.
  make_run("r-lang", "language", true);
  make_run("r-bare", "detect", false);
  const std::string give = "give the stream's name, source and the run whose model reads it";
  const std::string named =
      "a stream has a name and a source: a camera's number, an address or a file";
  const std::string send = "what is seen is sent to an http or https address";
  struct Case {
    std::string body;
    unsigned status;
    std::string message;
  };
  // The message shows how far a request got: first the form of the body, then name and source,
  // then the address to send to, and last the model. A `conf` of the wrong type is refused, though
  // a number out of range is not. The long address has 7 + 494 = 501 characters, one too many.
  // With neither `run` nor `ready` the answer is that there is no such run.
  const std::vector<Case> cases{
      {"", 400, give},
      {"not json", 400, give},
      {R"({"source":"0","ready":"yolo11n"})", 400, give},
      {R"({"name":"a","source":0})", 400, give},
      {R"({"name":"a","source":"0","conf":"high"})", 400, give},
      {R"({"name":"   ","source":"0","ready":"yolo11n"})", 400, named},
      {R"({"name":"a","source":" ","ready":"yolo11n"})", 400, named},
      {Json{{"name", "a"}, {"source", std::string(501, 's')}, {"ready", "yolo11n"}}.dump(), 400,
       named},
      {R"({"name":"a","source":"a\nb","ready":"yolo11n"})", 400, named},
      {R"({"name":"a","source":"0","ready":"yolo11n","send":"ftp://x"})", 400, send},
      {R"({"name":"a","source":"0","ready":"yolo11n","send":"HTTP://x"})", 400, send},
      {Json{{"name", "a"},
            {"source", "0"},
            {"ready", "yolo11n"},
            {"send", "http://" + std::string(494, 'h')}}
           .dump(),
       400, send},
      {R"({"name":"a","source":"0","ready":"YOLO11N"})", 400, "no ready model of that name"},
      {R"({"name":"a","source":"0","run":"r.lang"})", 404, "no such run"},
      {R"({"name":"a","source":"0"})", 404, "no such run"},
      {R"({"name":"a","source":"0","run":"r-lang"})", 409,
       "a stream is read by a detector, a segmenter or a classifier"},
      {R"({"name":"a","source":"0","run":"r-bare"})", 409, "this run kept no checkpoint yet"},
  };
  for (const Case& c : cases) {
    const Answer answer = post("/vision/v1/streams", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.error(), c.message) << c.body;
  }
  // A refused stream must leave no folder behind. This holds only as long as no earlier test has
  // created a stream on the shared node, so the test has to stay the first to touch them.
  EXPECT_FALSE(fs::exists(data() / "streams") && !fs::is_empty(data() / "streams"));
  // The body is one that would be accepted, so the refusal is for kElsewhere alone.
  EXPECT_EQ(post("/vision/v1/streams",
                 std::string(R"({"name":"a","source":"0","ready":"yolo11n"})"), kElsewhere)
                .status,
            403u);
  // Stops, starts, deletes and frames of streams that are not there, or not read.
  EXPECT_EQ(post("/vision/v1/streams/c-1/stop").error(), "the stream is not being read");
  EXPECT_EQ(post("/vision/v1/streams/a.b/stop").error(), "the stream is not being read");
  EXPECT_EQ(post("/vision/v1/streams/c-1/start").error(), "no such stream");
  EXPECT_EQ(remove("/vision/v1/streams/a.b").error(), "no such stream");
  const Answer frame = get("/vision/v1/streams/c-1/frame");
  EXPECT_EQ(frame.status, 404u);
  EXPECT_TRUE(frame.body.empty());
}

TEST_F(StreamsOnServe, AStreamPassesItsModelConfAddressAndZones) {
  const std::string best = make_run("r-det", "detect", true);
  // The worker writes its arguments to args.json in the stream's folder and ends. They go through
  // a file because a stream's record keeps chosen fields of the worker's lines and not the lines
  // themselves.
  scenario({{"stream", Json::array({Json{{"args_file", "args.json"}}})}});
  struct Made {
    std::string id;
    Json meta;
    Json args;
  };
  // The stream's record and the worker's arguments, once the worker that only wrote them ended.
  const auto made = [&](const Json& body) {
    Made m{create(body), nullptr, nullptr};
    if (m.id.empty()) return m;
    // The wait must come before the file is read, as the arguments are sure to be there only once
    // the worker has ended.
    m.meta = ended(m.id);
    // The last argument turns off exceptions: a missing or broken file gives a discarded value,
    // and the comparison that follows fails instead.
    m.args = Json::parse(read_all(stream_folder(m.id) / "args.json"), nullptr, false);
    return m;
  };
  const auto base = [](const Made& m, const std::string& weights, const std::string& source,
                       const std::string& conf) {
    // Six arguments that each stream gets, in this order. The checks below count on it: index 3 is
    // the confidence, and a size of 6 means that neither zones nor an address were passed.
    return std::vector<std::string>{
        weights, source, "--conf", conf, "--preview", (stream_folder(m.id) / "frame.jpg").string()};
  };

  // The name is trimmed and loses its tab, whereas a control character in a source is refused.
  // `ready` wins over `run`, which is kept untouched with its spaces and never looked up. A blank
  // `send` counts as none: null in the record and no "--send".
  Made m = made({{"name", " Door\tcam "},
                 {"source", " 0 "},
                 {"ready", "yolo11n"},
                 {"run", " anything "},
                 {"send", "   "}});
  EXPECT_EQ(m.args, Json(base(m, "ready:yolo11n", "0", "0.25")));
  EXPECT_EQ(m.meta["name"], "Doorcam");
  EXPECT_EQ(m.meta["source"], "0");
  EXPECT_EQ(m.meta["run"], " anything ");
  EXPECT_EQ(m.meta["ready"], "yolo11n");
  EXPECT_EQ(m.meta["weights"], "ready:yolo11n");
  EXPECT_EQ(m.meta["conf"], 0.25);
  EXPECT_EQ(m.meta["send"], nullptr);
  // The id is made from the time of creation, so the two can be derived from each other.
  EXPECT_EQ("c-" + std::to_string(m.meta["created"].get<std::int64_t>()), m.id);
  // The worker ended without its closing line and without being asked to.
  EXPECT_EQ(m.meta["state"], "failed");
  EXPECT_EQ(m.meta["why"], kBrokeOff);
  EXPECT_TRUE(m.meta["started"].is_number_integer());
  EXPECT_TRUE(m.meta["ended"].is_number_integer());
  EXPECT_TRUE(fs::exists(stream_folder(m.id) / "worker.log"));
  EXPECT_FALSE(fs::exists(stream_folder(m.id) / "zones.json"));

  // Both limits, 0.01 and 0.99, are accepted. What lies outside, or is null, falls back to 0.25
  // and is not moved to the nearer limit: 1.5 gives 0.25, not 0.99.
  for (const auto& [conf, kept] : std::vector<std::pair<Json, std::string>>{{0.01, "0.01"},
                                                                            {0.99, "0.99"},
                                                                            {0.005, "0.25"},
                                                                            {1, "0.25"},
                                                                            {1.5, "0.25"},
                                                                            {-1, "0.25"},
                                                                            {nullptr, "0.25"}}) {
    m = made({{"name", "c"}, {"source", "0"}, {"ready", "yolo11n"}, {"conf", conf}});
    EXPECT_EQ(m.args[3], kept) << conf.dump();
    // The record must hold the same number that the worker was given.
    EXPECT_EQ(fmt::format("{}", m.meta["conf"].get<double>()), kept) << conf.dump();
  }

  const std::string address = "https://" + std::string(492, 'h');
  const Json zones{{"door", {{0, 0}, {1, 1}}}, {"bench", {{0.5, 0.5}}}};
  m = made({{"name", std::string(100, 'n')},
            {"source", "rtsp://cam"},
            {"run", "r-det"},
            {"conf", 0.5},
            {"send", " " + address + " "},
            {"zones", zones}});
  std::vector<std::string> want = base(m, best, "rtsp://cam", "0.5");
  // Both options follow the six basic arguments, zones first. The zones are passed as a file, not
  // as text in the command line.
  want.insert(want.end(),
              {"--zones", (stream_folder(m.id) / "zones.json").string(), "--send", address});
  EXPECT_EQ(m.args, Json(want));
  // A long name is cut to 80 characters instead of being refused, unlike a long source or address.
  EXPECT_EQ(m.meta["name"], std::string(80, 'n'));
  EXPECT_EQ(m.meta["run"], "r-det");
  EXPECT_EQ(m.meta["ready"], "");
  EXPECT_EQ(m.meta["weights"], best);
  EXPECT_EQ(m.meta["send"], address);
  // Kept as a map ordered by key.
  EXPECT_EQ(read_all(stream_folder(m.id) / "zones.json"),
            R"({"bench":[[0.5,0.5]],"door":[[0,0],[1,1]]})");

  // Zones that are no object, or are too large, are dropped without a word: the stream is still
  // created and runs without them.
  for (const Json& dropped : {Json::array({1, 2}), Json{{"big", std::string(20'000, 'z')}}}) {
    m = made({{"name", "z"}, {"source", "0"}, {"ready", "yolo11n"}, {"zones", dropped}});
    EXPECT_FALSE(fs::exists(stream_folder(m.id) / "zones.json"));
    EXPECT_EQ(m.args.size(), 6u) << m.args.dump();
  }
}

// Takes one stream through its whole life. The order matters: a stream being read can be neither
// started nor deleted, and deleting comes last because it removes the folder that the earlier
// steps read.
TEST_F(StreamsOnServe, AStreamReadFromAnAddressSentOnStoppedStartedAndDeleted) {
  test_support::CannedHttpServer camera(test_support::http_answer(200, "image/jpeg", jpeg(48, 32)));
  test_support::CannedHttpServer target(test_support::http_answer(204, "text/plain", ""));
  const std::string id = create({{"name", "Door"},
                                 {"source", "http://" + camera.address_text() + "/live.jpg"},
                                 {"ready", "yolo11n"},
                                 {"send", "http://" + target.address_text() + "/seen"}});
  ASSERT_FALSE(id.empty());
  Json meta = when(id, [](const Json& m) { return m.value("frames", 0) >= 3; });
  EXPECT_EQ(meta["state"], "running");
  EXPECT_EQ(meta["task"], "detect");
  EXPECT_EQ(meta["source_fps"], 10);
  // The worker sees one cat in each frame, so the two numbers match at whatever moment the record
  // is read.
  EXPECT_EQ(meta["counts"]["cat"], meta["frames"]);
  EXPECT_TRUE(meta.contains("behind"));
  // `send_failed` appears once the worker has reported on its sending, so waiting for it makes
  // sure that the target has a request to look at.
  meta = when(id, [](const Json& m) { return m.contains("send_failed"); });
  EXPECT_EQ(meta["send_failed"], 0);
  ASSERT_FALSE(target.requests().empty());
  const auto sent = target.requests().front();
  EXPECT_EQ(sent.method(), boost::beast::http::verb::post);
  EXPECT_EQ(sent.target(), "/seen");
  EXPECT_EQ(Json::parse(sent.body())["seen"], Json({"cat", "dog", "bird"}));
  const Answer frame = get("/vision/v1/streams/" + id + "/frame");
  EXPECT_EQ(frame.status, 200u);
  EXPECT_EQ(frame.content_type, "image/jpeg");
  // The frame is byte for byte the picture the camera served.
  EXPECT_EQ(frame.body, jpeg(48, 32));
  EXPECT_TRUE(eventually([&] {
    // A stream is shown among the services by its name, quotes included, where the jobs' test
    // looks for an id.
    return get("/host/v1/services").body.find("\"Door\"") != std::string::npos;
  })) << get("/host/v1/services").body;

  EXPECT_EQ(post("/vision/v1/streams/" + id + "/start").error(), "the stream is being read");
  EXPECT_EQ(remove("/vision/v1/streams/" + id).error(), "the stream is being read: stop it first");
  const Answer stopping = post("/vision/v1/streams/" + id + "/stop");
  EXPECT_EQ(stopping.status, 200u);
  // The stop is answered before the worker has gone: it names the stream that is stopping, and the
  // end has to be waited for.
  EXPECT_EQ(stopping.json(), Json({{"stopping", id}}));
  meta = ended(id);
  // A stream that was asked to stop ends as "stopped", where the same silence unasked would be
  // "failed".
  EXPECT_EQ(meta["state"], "stopped") << meta.dump();
  EXPECT_EQ(meta["stopping"], true);
  // The last frame stays available after the stop, until the stream is deleted.
  EXPECT_EQ(get("/vision/v1/streams/" + id + "/frame").body, jpeg(48, 32));

  const Answer again = post("/vision/v1/streams/" + id + "/start");
  EXPECT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.json(), Json({{"id", id}}));
  // Read once, without polling: the start must have put the record in order before it answers. The
  // marks of the last end, `stopping` and `ended`, are gone by then.
  meta = listed(id);
  EXPECT_EQ(meta["state"], "running");
  EXPECT_FALSE(meta.contains("stopping"));
  EXPECT_FALSE(meta.contains("ended"));
  EXPECT_EQ(meta["task"], "detect");  // kept from the last run until the worker says again
  when(id, [](const Json& m) { return m.value("frames", 0) >= 1; });
  EXPECT_EQ(post("/vision/v1/streams/" + id + "/stop").status, 200u);
  EXPECT_EQ(ended(id)["state"], "stopped");
  // The deletion is tried again because the state may read "stopped" shortly before the stream
  // counts as no longer read.
  EXPECT_TRUE(eventually([&] { return remove("/vision/v1/streams/" + id).status == 204; }));
  EXPECT_FALSE(fs::exists(stream_folder(id)));
  EXPECT_EQ(remove("/vision/v1/streams/" + id).error(), "no such stream");
  EXPECT_EQ(get("/vision/v1/streams/" + id + "/frame").status, 404u);
  // listed() gives null for a stream that is not in the list.
  EXPECT_EQ(listed(id), nullptr);
}

TEST_F(StreamsOnServe, AStreamKeepsWhatItsWorkerReports) {
  // Each line fills its own fields: "opened" the task, "tick" the numbers of the reading, "sent"
  // the failures of sending. The line that is not JSON is skipped, and so is the unknown event, or
  // `frames` would be 99 and not 4.
  scenario({{"stream",
             Json::array({Json{{"line", {{"event", "opened"}, {"task", "segment"}}}},
                          Json{{"raw", "not json\n"}},
                          Json{{"line", {{"event", "tick"}, {"frames", 4}, {"fps", 2.5}}}},
                          Json{{"line", {{"event", "sent"}, {"failed", 1}}}},
                          Json{{"line", {{"event", "other"}, {"frames", 99}}}},
                          Json{{"line", {{"event", "failed"}, {"text", "the source went"}}}}})}});
  const std::string id = create({{"name", "told"}, {"source", "0"}, {"ready", "yolo11n-seg"}});
  const Json meta = ended(id);
  EXPECT_EQ(meta["state"], "failed");
  EXPECT_EQ(meta["why"], "the source went");
  EXPECT_EQ(meta["task"], "segment");
  EXPECT_EQ(meta["source_fps"], nullptr);
  EXPECT_EQ(meta["frames"], 4);
  EXPECT_EQ(meta["fps"], 2.5);
  // The tick had no `behind`, yet the key is there with null. Checking for the key first tells
  // this apart from a field that was never written.
  EXPECT_TRUE(meta.contains("behind"));
  EXPECT_EQ(meta["behind"], nullptr);
  EXPECT_EQ(meta["send_failed"], 1);
  // The worker's own frame never came.
  EXPECT_EQ(get("/vision/v1/streams/" + id + "/frame").status, 404u);

  // One that is not stopping and prints its closing line has ended.
  scenario({{"stream", Json::array({Json{{"line", {{"event", "ended"}, {"frames", 3}}}}})}});
  const std::string done = create({{"name", "done"}, {"source", "0"}, {"ready", "yolo11n"}});
  const Json finished = ended(done);
  EXPECT_EQ(finished["state"], "ended");
  EXPECT_EQ(finished["frames"], 3);
  EXPECT_EQ(finished["counts"], nullptr);
  EXPECT_FALSE(finished.contains("why"));
}

TEST_F(StreamsOnServe, TwoStartsAtOnceGiveOneWorker) {
  // The worker lives until its input closes, so a stream in this test ends only when it is
  // stopped.
  scenario({{"stream", Json::array({Json{{"wait_input", true}}})}});
  const std::string id = create({{"name", "racing"}, {"source", "0"}, {"ready", "yolo11n"}});
  ASSERT_FALSE(id.empty());
  // A race may come out right by chance, so it is run three times, each from a stream that is
  // stopped and has no worker left.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(post("/vision/v1/streams/" + id + "/stop").status, 200u);
    ASSERT_EQ(ended(id)["state"], "stopped");
    // The state changes before the process is gone; a worker still ending would be counted
    // together with the new one below.
    ASSERT_TRUE(eventually([&] { return workers_of(id) == 0; }));
    std::vector<std::future<Answer>> racing;
    for (int i = 0; i < 2; ++i)
      racing.push_back(std::async(std::launch::async,
                                  [&] { return post("/vision/v1/streams/" + id + "/start"); }));
    std::vector<unsigned> statuses;
    for (auto& answer : racing) statuses.push_back(answer.get().status);
    // Either request may win, so the answers are sorted before they are compared.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409})) << "round " << round;
    EXPECT_EQ(listed(id)["state"], "running");
    // A worker just started may not yet show its own command line.
    EXPECT_TRUE(eventually([&] { return workers_of(id) >= 1; })) << "round " << round;
    // A second worker might appear a little later than the first. The pause gives it time to show,
    // so that the count of exactly one means something.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(workers_of(id), 1) << "round " << round;
  }
  // The last round leaves a worker waiting for its input, which is stopped here.
  EXPECT_EQ(post("/vision/v1/streams/" + id + "/stop").status, 200u);
  EXPECT_EQ(ended(id)["state"], "stopped");
}

TEST_F(StreamsOnServe, TheListIsNewestFirstByCreation) {
  const fs::path folder = data() / "streams";
  write_file(folder / "c-5" / "meta.json", R"({"name":"five","created":5,"state":"stopped"})");
  write_file(folder / "c-7" / "meta.json", R"({"name":"seven","created":7,"state":"ended"})");
  // `created` is text here, which counts as 0 and not as 9, so this stream comes after c-5 instead
  // of before c-7.
  write_file(folder / "c-text" / "meta.json", R"({"name":"text","created":"9","state":"ended"})");
  // A record that is no object, and a folder without one, are left out and do not break the list.
  write_file(folder / "c-array" / "meta.json", "[1]");
  fs::create_directories(folder / "c-empty");
  const Answer answer = get("/vision/v1/streams");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.json()["worker"], true);
  std::vector<std::string> old;
  std::int64_t last = INT64_MAX;
  for (const auto& entry : answer.json()["streams"]) {
    const Json created = entry["meta"]["created"];
    // Mirrors the rule the list is sorted by: a `created` that is not an integer weighs 0.
    const std::int64_t key = created.is_number_integer() ? created.get<std::int64_t>() : 0;
    EXPECT_LE(key, last);
    last = key;
    const std::string id = entry["id"];
    EXPECT_NE(id, "c-array");
    EXPECT_NE(id, "c-empty");
    // Streams of the tests before are in the list as well, so the exact order is checked for these
    // three alone.
    if (id == "c-5" || id == "c-7" || id == "c-text") old.push_back(id);
  }
  EXPECT_EQ(old, (std::vector<std::string>{"c-7", "c-5", "c-text"}));
  EXPECT_EQ(get("/vision/v1/streams", kElsewhere).status, 403u);
}

// Last: the node is killed and started again.
TEST_F(StreamsOnServe, AStreamAKilledNodeLeftRunningIsSettledStopped) {
  scenario({{"stream", Json::array({Json{{"wait_input", true}}})}});
  const std::string id = create({{"name", "left"}, {"source", "0"}, {"ready", "yolo11n"}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(listed(id)["state"], "running");
  // The worker was waiting for its input, so the record on the disk said "running" when the node
  // was killed.
  ASSERT_TRUE(node_->kill_and_restart());
  const Json meta = listed(id);
  EXPECT_EQ(meta["state"], "stopped");
  EXPECT_EQ(meta["why"], "the agent stopped while it was reading");
  // The file itself is changed to "stopped" with the reason, while a job's meta.json keeps saying
  // "running" after the same kill.
  const Json kept = Json::parse(read_all(stream_folder(id) / "meta.json"));
  EXPECT_EQ(kept["state"], "stopped");
  EXPECT_EQ(kept["why"], "the agent stopped while it was reading");
  EXPECT_EQ(post("/vision/v1/streams/" + id + "/stop").error(), "the stream is not being read");
  // It starts again as any stopped stream does.
  EXPECT_EQ(post("/vision/v1/streams/" + id + "/start").status, 200u);
  EXPECT_EQ(listed(id)["state"], "running");
  // Stopped again so that the test does not end with a worker still reading.
  EXPECT_EQ(post("/vision/v1/streams/" + id + "/stop").status, 200u);
  EXPECT_EQ(ended(id)["state"], "stopped");
}

}  // namespace
}  // namespace tavrin::vision_jobs
