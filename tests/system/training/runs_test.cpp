// Training runs of a running `serve` with the stand-in worker package's real run as the worker:
// runs in turn through the queue, a waiting and a running run stopped, waiting runs back after a
// restart of `serve`, the launch form for a recipe that asks for all of two fake GPUs, the events
// paged and the log's end, the refusals of a new run and of a delete.
#include "runs_fixture.hpp"

namespace tavrin::training_runs {
namespace {

TEST_F(RunsOnServe, TwoRunsTrainInTurn) {
  // Long enough that the host's sampler (every 5 seconds) sees its worker.
  const std::string first =
      start(recipe(200, 0.05), {{"project", "My project: 2!"}, {"dataset", "numbers@1 (ü)"}});
  const std::string second = start(recipe(10, 0.01));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_LT(first, second);

  // The first starts at once; the second waits its turn with its marker.
  EXPECT_FALSE(fs::exists(run_folder(first) / "waiting.json"));
  EXPECT_EQ(read_all(run_folder(second) / "waiting.json"), R"({"measure":0})");
  Json waiting = summary(second);
  EXPECT_EQ(waiting["state"], "queued");
  EXPECT_EQ(waiting["place"], 1);
  EXPECT_EQ(waiting["recipe"], "lora@2");
  EXPECT_EQ(Json::parse(read_all(run_folder(first) / "run.json")),
            Json({{"base", nullptr},
                  {"data", dataset().string()},
                  {"dataset", "numbers@1"},
                  {"project", "Myproject2"}}));
  // The running run shows among the node's services with its stop route.
  ASSERT_TRUE(eventually([&] { return state(first) == "running"; }, 30s));
  EXPECT_TRUE(eventually(
      [&] {
        return get("/host/v1/services").body.find("/training/v1/runs/" + first + "/stop") !=
               std::string::npos;
      },
      30s));

  // The second starts when the first's output ends, and both train to their end.
  ASSERT_TRUE(ends(first, "done")) << list().dump();
  ASSERT_TRUE(ends(second, "done")) << list().dump();
  EXPECT_FALSE(fs::exists(run_folder(second) / "waiting.json"));

  Json done = summary(first);
  EXPECT_EQ(done["step"], 200);
  EXPECT_EQ(done["steps"], 200);
  EXPECT_EQ(done["place"], nullptr);
  EXPECT_TRUE(done["began"].is_number());
  const auto events = lines_of(run_folder(first) / "events.jsonl");
  std::vector<double> losses;
  for (const auto& e : events)
    if (e["event"] == "step") losses.push_back(e["loss"]);
  ASSERT_EQ(losses.size(), 200u);
  EXPECT_LT(losses.back(), losses.front());
  EXPECT_EQ(done["loss"], losses.back());
  EXPECT_TRUE(fs::is_regular_file(run_folder(first) / "out" / "best.pt"));

  // A sample the worker saved, and names that are no sample's.
  auto sample = get("/training/v1/runs/" + first + "/sample?name=step-5.jpg");
  EXPECT_EQ(sample.status, 200u);
  EXPECT_EQ(sample.content_type, "image/jpeg");
  EXPECT_EQ(sample.body, read_all(run_folder(first) / "out" / "samples" / "step-5.jpg"));
  for (const std::string& name :
       std::vector<std::string>{"other-5.jpg", "step-5.png", "step-%35.jpg",
                                "step-" + std::string(31, '1') + ".jpg", "../step-5.jpg"}) {
    SCOPED_TRACE(name);
    auto refused = get("/training/v1/runs/" + first + "/sample?name=" + name);
    EXPECT_EQ(refused.status, 404u);
    EXPECT_EQ(refused.body, "");
  }
}

TEST_F(RunsOnServe, AWaitingRunAndARunningRunAreStopped) {
  const std::string running = start(recipe(2000, 0.05));
  const std::string waiting = start(recipe(10, 0.01));
  ASSERT_TRUE(eventually([&] { return state(running) == "running"; }, 30s));

  EXPECT_EQ(post("/training/v1/runs/" + waiting + "/pause").error(), "that run is not running");
  EXPECT_EQ(post("/training/v1/runs/" + waiting + "/save").error(), "that run is not running");
  EXPECT_EQ(post("/training/v1/runs/" + waiting + "/stop").status, 204u);
  EXPECT_FALSE(fs::exists(run_folder(waiting) / "waiting.json"));
  EXPECT_FALSE(fs::exists(run_folder(waiting) / "stop"));
  EXPECT_EQ(lines_of(run_folder(waiting) / "events.jsonl"),
            std::vector<Json>({{{"code", "run.stopped"},
                                {"event", "failed"},
                                {"text", "stopped before its turn came"}}}));
  EXPECT_EQ(state(waiting), "stopped");
  EXPECT_EQ(post("/training/v1/runs/" + waiting + "/first").error(), "that run is not waiting");

  // The markers reach the worker: a pause holds it, a save-now is taken.
  EXPECT_EQ(post("/training/v1/runs/" + running + "/pause").status, 204u);
  EXPECT_EQ(read_all(run_folder(running) / "pause"), "asked");
  EXPECT_EQ(summary(running)["pause"], "asked");
  // The paused worker holds: a step it had begun ends, then none follows.
  std::this_thread::sleep_for(500ms);
  const Json held = summary(running)["step"];
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(summary(running)["step"], held);
  EXPECT_EQ(post("/training/v1/runs/" + running + "/resume").status, 204u);
  EXPECT_EQ(post("/training/v1/runs/" + running + "/resume").status, 204u);
  EXPECT_EQ(summary(running)["pause"], nullptr);
  EXPECT_EQ(post("/training/v1/runs/" + running + "/save").status, 204u);
  EXPECT_TRUE(eventually([&] { return !fs::exists(run_folder(running) / "save-now"); }, 30s));

  EXPECT_EQ(post("/training/v1/runs/" + running + "/stop").status, 204u);
  EXPECT_TRUE(fs::exists(run_folder(running) / "stop"));
  ASSERT_TRUE(ends(running, "stopped")) << list().dump();
  EXPECT_EQ(summary(running)["reason"]["code"], "run.stopped");
  // The waiting run never started.
  EXPECT_EQ(lines_of(run_folder(waiting) / "events.jsonl").size(), 1u);

  // The run's last line comes a moment before its worker has gone from the running table: a stop
  // in between still reaches it, and one after that finds nothing running.
  EXPECT_TRUE(eventually(
      [&] {
        return post("/training/v1/runs/" + running + "/stop").error() == "that run is not running";
      },
      30s));
  for (const std::string& id :
       std::vector<std::string>{std::string(41, 'a'), std::string("run_1")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(post("/training/v1/runs/" + id + "/stop").error(), "that run is not running");
  }
}

TEST_F(RunsOnServe, WaitingRunsComeBackAfterARestartInIdOrder) {
  const std::string running = start(recipe(2000, 0.05));
  const std::string older = start(recipe(2000, 0.05));
  const std::string newer = start(recipe(10, 0.01));
  ASSERT_TRUE(eventually([&] { return state(running) == "running"; }, 30s));
  // The newer is moved to the front; after the restart id order counts, not the old line.
  EXPECT_EQ(post("/training/v1/runs/" + newer + "/first").status, 204u);
  EXPECT_EQ(summary(newer)["place"], 1);
  EXPECT_EQ(summary(older)["place"], 2);
  // A waiting run whose description is gone cannot be put back.
  const std::string lost = "run-1-000000000-0";
  fs::create_directories(run_folder(lost) / "out");
  std::ofstream(run_folder(lost) / "recipe.toml") << recipe(10, 0.01);
  std::ofstream(run_folder(lost) / "waiting.json") << R"({"measure":0})";

  restart_serve();
  EXPECT_EQ(state(running), "ended");
  EXPECT_EQ(lines_of(run_folder(lost) / "events.jsonl"),
            std::vector<Json>({{{"code", "run.crashed"},
                                {"event", "failed"},
                                {"text",
                                 "it waited when the agent stopped, and could not be put "
                                 "back in the line"}}}));
  EXPECT_FALSE(fs::exists(run_folder(lost) / "waiting.json"));
  EXPECT_EQ(state(lost), "failed");
  EXPECT_TRUE(eventually([&] { return state(older) == "running"; }, 30s)) << list().dump();
  EXPECT_EQ(summary(newer)["place"], 1);
  EXPECT_TRUE(fs::exists(run_folder(newer) / "waiting.json"));
}

TEST_F(RunsOnServe, ARecipeAskingForGpusGetsTheLaunchForm) {
  struct Case {
    std::string gpus;
    int given;
  };
  const Case cases[] = {
      {"\"all\"", 2}, {"8 # as many as there are", 2}, {"1", 1}, {"0", 1}, {"\"some\"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gpus);
    const std::string id = start(recipe(2, 0.0, "detect", c.gpus));
    ASSERT_TRUE(ends(id, "done")) << read_all(run_folder(id) / "worker.log");
    const auto events = lines_of(run_folder(id) / "events.jsonl");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["gpus"], c.given);
  }
  // A run that measures takes one process whatever its recipe asks.
  const std::string measured = start(recipe(2, 0.0, "detect", "\"all\""), {{"measure", 5}});
  ASSERT_TRUE(ends(measured, "done"));
  EXPECT_EQ(lines_of(run_folder(measured) / "events.jsonl").front()["gpus"], 1);
  EXPECT_EQ(lines_of(run_folder(measured) / "events.jsonl").front()["measure"], 5);
}

TEST_F(RunsOnServe, EventsArePagedAndTheLogCutAtItsEnd) {
  const std::string id = "run-2-000000000-0";
  fs::create_directories(run_folder(id));
  {
    std::ofstream events(run_folder(id) / "events.jsonl");
    events << "not json\n\n";
    for (int i = 0; i < 12'000; ++i) events << R"({"event":"step","step":)" << i << "}\n";
    std::ofstream log(run_folder(id) / "worker.log");
    log << std::string(70'000, 'x') << "the end";
  }
  auto page = get("/training/v1/runs/" + id + "/events");
  ASSERT_EQ(page.status, 200u);
  Json first = page.json();
  EXPECT_EQ(first["events"].size(), 5000u);
  EXPECT_EQ(first["events"][0]["step"], 0);
  EXPECT_EQ(first["next"], 5000);
  EXPECT_EQ(first["run"]["state"], "ended");
  EXPECT_EQ(first["run"]["step"], 11'999);
  Json last = get("/training/v1/runs/" + id + "/events?from=11999").json();
  EXPECT_EQ(last["events"], Json::array({{{"event", "step"}, {"step", 11'999}}}));
  EXPECT_EQ(last["next"], 12'000);
  Json beyond = get("/training/v1/runs/" + id + "/events?from=20000").json();
  EXPECT_EQ(beyond["events"], Json::array());
  EXPECT_EQ(beyond["next"], 20'000);
  EXPECT_EQ(get("/training/v1/runs/" + id + "/events?from=-1").json()["next"], 5000);
  EXPECT_EQ(get("/training/v1/runs/run_1/events").status, 400u);
  EXPECT_EQ(get("/training/v1/runs/run-3/events").error(), "no such run");

  Json log = get("/training/v1/runs/" + id + "/log").json();
  EXPECT_EQ(log["cut"], true);
  EXPECT_EQ(log["log"].get<std::string>().size(), 65'536u);
  EXPECT_TRUE(log["log"].get<std::string>().ends_with("xthe end"));
  EXPECT_EQ(get("/training/v1/runs/run-3/log").json(), Json({{"cut", false}, {"log", ""}}));
}

TEST_F(RunsOnServe, ANewRunIsRefusedAndADeleteOfABusyOne) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string error;
  };
  std::string big(65'537, '#');
  fs::create_directories(tmp() / "files");
  std::ofstream(tmp() / "files" / "a.txt") << "a file";
  const std::string data = dataset().string();
  const Case cases[] = {
      {"no data", Json{{"recipe", "r"}}.dump(), 400, "a run is a recipe and the dataset's folder"},
      {"measure too large", Json{{"recipe", "r"}, {"data", data}, {"measure", 4294967296}}.dump(),
       400, "a run is a recipe and the dataset's folder"},
      {"an array too long", Json::array({"r", data, nullptr, 0, "", "", 1}).dump(), 400,
       "a run is a recipe and the dataset's folder"},
      {"a recipe too long", Json{{"recipe", big}, {"data", data}}.dump(), 413,
       "a recipe is 64 KB at most"},
      {"data a file", Json{{"recipe", "r"}, {"data", (tmp() / "files" / "a.txt").string()}}.dump(),
       400, "the dataset's folder is not on this computer"},
      {"data nowhere", Json{{"recipe", "r"}, {"data", (tmp() / "nowhere").string()}}.dump(), 400,
       "the dataset's folder is not on this computer"},
      {"data cut by a NUL", Json{{"recipe", "r"}, {"data", data + std::string("\0/x", 3)}}.dump(),
       400, "the dataset's folder is not on this computer"},
  };
  const auto before = list()["runs"].size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post("/training/v1/runs", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(list()["runs"].size(), before);
  // 64 KB exactly is a recipe still: a comment line, which the worker reads as an empty recipe.
  EXPECT_EQ(
      post("/training/v1/runs", Json{{"recipe", std::string(65'536, '#')}, {"data", data}}.dump())
          .status,
      200u);
  // Data named from the node's folder (this test's, which it inherits) is checked there and kept
  // absolute: the worker reads it from the run's folder.
  const fs::path relative = fs::relative(dataset(), fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  const auto near =
      post("/training/v1/runs", Json{{"recipe", "r"}, {"data", relative.string()}}.dump());
  ASSERT_EQ(near.status, 200u) << near.body;
  EXPECT_EQ(Json::parse(read_all(run_folder(near.json()["id"]) / "run.json"))["data"],
            fs::absolute(relative).string());

  // Busy runs are not deleted; a finished one is, whole.
  const std::string running = start(recipe(2000, 0.05));
  const std::string waiting = start(recipe(10, 0.01));
  for (const auto& id : {running, waiting}) {
    auto refused = del("/training/v1/runs/" + id);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.error(), "this run is training, waiting or being put to work: stop it first");
  }
  EXPECT_EQ(post("/training/v1/runs/" + waiting + "/stop").status, 204u);
  EXPECT_EQ(del("/training/v1/runs/" + waiting).status, 204u);
  EXPECT_FALSE(fs::exists(run_folder(waiting)));
  EXPECT_EQ(del("/training/v1/runs/" + waiting).error(), "no such run");
  EXPECT_EQ(del("/training/v1/runs/run.1").error(), "no such run");
}

TEST_F(RunsOnServe, EveryRunRouteAnswersOnlyThisComputer) {
  const std::string run = "/training/v1/runs/run-1";
  const std::pair<http::verb, std::string> routes[] = {
      {http::verb::get, "/training/v1/runs"},
      {http::verb::post, "/training/v1/runs"},
      {http::verb::get, run + "/events"},
      {http::verb::delete_, run},
      {http::verb::post, run + "/stop"},
      {http::verb::post, run + "/pause"},
      {http::verb::post, run + "/resume"},
      {http::verb::post, run + "/save"},
      {http::verb::post, run + "/first"},
      {http::verb::get, run + "/log"},
      {http::verb::get, run + "/publish"},
      {http::verb::post, run + "/publish"},
      {http::verb::get, run + "/export"},
      {http::verb::post, run + "/export"},
      {http::verb::get, run + "/sample?name=step-1.jpg"},
      {http::verb::post, run + "/try"},
      {http::verb::get, "/training/v1/license?model=a/b"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    auto answer = ask(method, target, "{}", "application/json", "http://elsewhere.example");
    EXPECT_EQ(answer.status, 403u);
  }
}

}  // namespace
}  // namespace tavrin::training_runs
