// The batch jobs of a running `serve`, called over loopback as the device's own page calls them,
// with the stand-in worker package as the worker: the refusals of a new job (its body, name, model
// and paths), a job whose requests the node cannot answer (it runs no model) resumed with and
// without its failed requests, the worker's command line, a stop and a resume (one right after
// the stop, while the stopped worker is still on its way out), two resumes at
// once, workers that die or print garbage, and a job that a killed node left, settled after its
// restart and deleted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Answer = test_support::ApiAnswer;

constexpr const char* kEndedEarly = "the worker stopped before it finished: resume it to go on";
constexpr const char* kAgentStopped = "the agent stopped while this job ran: resume it to go on";

class BatchOnServe : public test_support::WorkerServeSuite<BatchOnServe> {
 public:
  static constexpr const char* kClusterName = "Batch test";

 protected:
  void SetUp() override {
    WorkerServeSuite::SetUp();
    std::ofstream(requests()) << "{\"prompt\": \"one\"}\n{\"prompt\": \"two\"}\n\n"
                              << "{\"messages\": [{\"role\": \"user\", \"content\": \"3\"}]}\n";
  }

  static fs::path tmp() { return node_->folder(); }
  static fs::path requests() { return node_->folder() / "requests.jsonl"; }
  static fs::path jobs() { return node_->data() / "batch"; }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }

  static Answer get(const std::string& target) { return node_->get(target); }
  static Answer post(const std::string& target, const std::string& body = {}) {
    return node_->post(target, body);
  }
  static Answer remove(const std::string& id) {
    return node_->call("DELETE", "/batch/v1/jobs/" + id);
  }
  static Json job_body(const fs::path& result, Json more = Json::object()) {
    Json body{
        {"name", "Questions"}, {"requests", requests().string()}, {"result", result.string()}};
    body.update(more);
    return body;
  }
  static std::string make(const fs::path& result, Json more = Json::object()) {
    const auto made = post("/batch/v1/jobs", job_body(result, std::move(more)).dump());
    EXPECT_EQ(made.status, 200u) << made.body;
    return made.status == 200 ? made.json().value("id", "") : "";
  }
  // The job's record as the list shows it; null when it is not listed.
  static Json meta_of(const std::string& id) {
    for (const auto& job : get("/batch/v1/jobs").json()["jobs"])
      if (job["id"] == id) return job["meta"];
    return nullptr;
  }
  static Json when(const std::string& id, const std::function<bool(const Json&)>& done,
                   std::chrono::seconds limit = 60s) {
    Json meta;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      meta = meta_of(id);
      if (meta.is_object() && done(meta)) return meta;
    }
    ADD_FAILURE() << "the job " << id << " did not get there: " << meta.dump();
    return meta;
  }
  static Json ended(const std::string& id) {
    return when(id, [](const Json& m) {
      const std::string state = m.value("state", "");
      return state != "running" && state != "waiting";
    });
  }
  // The worker's entry among the device's services, once they show it; null when they do not.
  static Json service_of(const std::string& id) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
      for (const auto& s : get("/host/v1/services").json()["services"])
        if (s["label"] == id) return s;
    return nullptr;
  }
  // Waits until the job's worker has left: a stop then finds nothing going.
  static void gone(const std::string& id) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
      if (post("/batch/v1/jobs/" + id + "/stop").status == 409) return;
    ADD_FAILURE() << "the job " << id << " still goes";
  }
  // The words the worker of the job was started with.
  static std::vector<std::string> worker_words(const std::string& id) {
    const Json service = service_of(id);
    if (!service.is_object()) return {};
    std::ifstream in("/proc/" + std::to_string(service["pid"].get<int>()) + "/cmdline");
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
    return words;
  }
  static std::size_t lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  // A worker that says it has begun, answers one request and then waits for its input to close.
  static Json waiting_worker() {
    return {{"batch",
             {{{"line", {{"event", "started"}, {"items", 3}, {"answered", 0}, {"failed", 0}}}},
              {{"line", {{"event", "item"}, {"answered", 1}, {"failed", 0}}}},
              {{"wait_input", true}},
              {{"line", {{"event", "done"}, {"answered", 1}, {"failed", 0}, {"stopped", true}}}}}}};
  }
};

TEST_F(BatchOnServe, ANewJobIsRefusedForItsBodyNameModelOrPaths) {
  fs::create_directories(tmp() / "out");
  fs::create_symlink(requests(), tmp() / "same.jsonl");
  const std::string result = (tmp() / "answers.jsonl").string();
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"not json", "a job is a name, the requests file and where the answers go"},
      {R"({"name": "n", "requests": "/r"})",
       "a job is a name, the requests file and where the answers go"},
      {job_body(result, {{"night", "yes"}}).dump(),
       "a job is a name, the requests file and where the answers go"},
      {job_body(result, {{"name", " \t\u0007 "}}).dump(), "name the job"},
      {job_body(result, {{"model", std::string(201, 'm')}}).dump(), "no such model name"},
      {job_body(result, {{"model", "a\nb"}}).dump(), "no such model name"},
      {job_body(result, {{"requests", "requests.jsonl"}}).dump(),
       "give whole paths, from the root of the disk"},
      {job_body("answers.jsonl").dump(), "give whole paths, from the root of the disk"},
      {job_body(result, {{"requests", (tmp() / "none.jsonl").string()}}).dump(),
       "the requests file is not on this computer"},
      {job_body(tmp() / "gone" / "a.jsonl").dump(),
       "the folder of the result file is not on this computer"},
      {job_body("/").dump(), "the folder of the result file is not on this computer"},
      {job_body(tmp() / "out").dump(), "the result is a file, not a folder"},
      {job_body(requests()).dump(), "the result may not be written over the requests"},
      {job_body(tmp() / "same.jsonl").dump(), "the result may not be written over the requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto refused = post("/batch/v1/jobs", c.body);
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_EQ(refused.error(), c.message);
  }
  // A port that is no port names no address the worker could call back.
  const auto far =
      node_->call("POST", "/batch/v1/jobs", job_body(result).dump(), {{"Host", "127.0.0.1:99999"}});
  EXPECT_EQ(far.error(), "a job runs from this device's own page") << far.body;
  const auto elsewhere =
      node_->post("/batch/v1/jobs", job_body(result).dump(), "http://example.com");
  EXPECT_EQ(elsewhere.status, 403u);
  node_->unlink_package();
  const auto none = post("/batch/v1/jobs", job_body(result).dump());
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.error(), "the training environment is not installed on this computer");
  EXPECT_EQ(get("/batch/v1/jobs").json()["worker"], false);
  node_->link_package();
  // Nothing that was refused left a folder behind.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(jobs(), ec) || fs::is_empty(jobs(), ec));
}

TEST_F(BatchOnServe, RequestsTheNodeRefusesFailAndAreAskedAgainOnlyWhenTheResumeSaysSo) {
  const fs::path result = tmp() / "refused.jsonl";
  const std::string id =
      make(result, {{"name", std::string(" \u0001") + std::string(100, 'x')}, {"model", "m1"}});
  ASSERT_FALSE(id.empty());
  Json meta = ended(id);
  EXPECT_EQ(meta["state"], "done") << meta.dump();
  EXPECT_EQ(meta["name"], std::string(80, 'x'));
  EXPECT_EQ(meta["of"], 3);
  EXPECT_EQ(meta["answered"], 0);
  EXPECT_EQ(meta["failed"], 3);
  EXPECT_EQ(meta["model"], "m1");
  EXPECT_EQ(meta["night"], false);
  EXPECT_EQ(meta["requests"], requests().string());
  EXPECT_EQ(meta["api"], "http://" + node_->api());
  EXPECT_TRUE(meta["why"].is_null());
  EXPECT_EQ(lines_of(result), 3u);
  const std::int64_t created = meta["created"];
  gone(id);

  // A resume without "failed" (or with a body that does not read) asks none of them again.
  for (const char* body : {"", "{\"failed\": false}", "not json"}) {
    SCOPED_TRACE(body);
    const auto resumed = post("/batch/v1/jobs/" + id + "/resume", body);
    ASSERT_EQ(resumed.status, 200u) << resumed.body;
    EXPECT_EQ(resumed.json()["id"], id);
    meta = ended(id);
    EXPECT_EQ(meta["state"], "done");
    EXPECT_EQ(lines_of(result), 3u);
    gone(id);
  }
  const auto again = post("/batch/v1/jobs/" + id + "/resume", R"({"failed": true})");
  ASSERT_EQ(again.status, 200u) << again.body;
  meta = ended(id);
  EXPECT_EQ(meta["state"], "done");
  EXPECT_EQ(meta["failed"], 3);
  EXPECT_EQ(meta["created"], created);
  EXPECT_GE(meta["started"].get<std::int64_t>(), created);
  EXPECT_EQ(lines_of(result), 6u);
  std::ifstream log(jobs() / id / "worker.log");
  EXPECT_TRUE(log.good());
}

TEST_F(BatchOnServe, AJobStopsAndResumesWithItsWordsAndOneResumeOfTwoStartsIt) {
  scenario(waiting_worker());
  const fs::path result = tmp() / "stopped.jsonl";
  const std::string id = make(result, {{"model", "small"}, {"night", true}});
  ASSERT_FALSE(id.empty());
  when(id, [](const Json& m) { return m.value("answered", 0) == 1; });
  EXPECT_EQ(worker_words(id),
            (std::vector<std::string>{"/usr/bin/python3", "-m", "tavrin_train.batch", "run",
                                      requests().string(), result.string(), "--api",
                                      "http://" + node_->api(), "--model", "small", "--night"}));
  const Json service = service_of(id);
  EXPECT_EQ(service["kind"], "batch");
  EXPECT_EQ(service["stop"], "/batch/v1/jobs/" + id + "/stop");
  EXPECT_EQ(remove(id).error(), "stop the job first");
  EXPECT_EQ(post("/batch/v1/jobs/" + id + "/resume").error(), "the job is going");

  const auto stopping = post("/batch/v1/jobs/" + id + "/stop");
  ASSERT_EQ(stopping.status, 200u) << stopping.body;
  EXPECT_EQ(stopping.json(), (Json{{"stopping", id}}));
  Json meta = ended(id);
  EXPECT_EQ(meta["state"], "stopped") << meta.dump();
  EXPECT_EQ(meta["stopping"], true);
  gone(id);
  const auto late = post("/batch/v1/jobs/" + id + "/stop");
  EXPECT_EQ(late.status, 409u);
  EXPECT_EQ(late.error(), "the job is not going");

  // Two resumes at once: one worker.
  auto first = std::async(std::launch::async, [&] {
    return post("/batch/v1/jobs/" + id + "/resume", "{\"failed\": true}");
  });
  auto second = std::async(std::launch::async, [&] {
    return post("/batch/v1/jobs/" + id + "/resume", "{\"failed\": true}");
  });
  const Answer a = first.get(), b = second.get();
  EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << b.body;
  EXPECT_EQ((a.status == 409) + (b.status == 409), 1) << a.body << b.body;
  meta = when(id, [](const Json& m) { return m["stopping"].is_null(); });
  EXPECT_EQ(meta["state"], "running");
  EXPECT_TRUE(meta["why"].is_null());
  EXPECT_TRUE(meta["ended"].is_null());
  // The services may show the ended worker for a moment yet.
  std::vector<std::string> words;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && (words.empty() || words.back() != "--failed");
       std::this_thread::sleep_for(100ms))
    words = worker_words(id);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back(), "--failed");
  ASSERT_EQ(post("/batch/v1/jobs/" + id + "/stop").status, 200u);
  EXPECT_EQ(ended(id)["state"], "stopped");
  gone(id);

  // The requests file moved away: the job is not started again.
  fs::rename(requests(), tmp() / "moved.jsonl");
  const auto moved = post("/batch/v1/jobs/" + id + "/resume");
  fs::rename(tmp() / "moved.jsonl", requests());
  EXPECT_EQ(moved.status, 409u);
  EXPECT_EQ(moved.error(), "the requests file is not on this computer");
  const auto removed = remove(id);
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.json(), (Json{{"removed", id}}));
  EXPECT_EQ(remove(id).error(), "no such job");
  EXPECT_EQ(post("/batch/v1/jobs/" + id + "/resume").error(), "no such job");
  for (const char* bad : {"B-1", "b_1", "..%2F.."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(post(std::string("/batch/v1/jobs/") + bad + "/stop").status, 404u);
    EXPECT_EQ(remove(bad).status, 404u);
  }
}

TEST_F(BatchOnServe, AResumeRightAfterAStopStartsTheJobAgain) {
  // The worker says its last words as soon as its input closes and then takes a moment to leave,
  // as a worker does that flushes and exits: its record says stopped while it is still listed.
  Json lingering = waiting_worker();
  lingering["batch"].push_back({{"sleep", 1.5}});
  scenario(lingering);
  const std::string id = make(tmp() / "lingering.jsonl");
  ASSERT_FALSE(id.empty());
  when(id, [](const Json& m) { return m.value("answered", 0) == 1; });
  ASSERT_EQ(post("/batch/v1/jobs/" + id + "/stop").status, 200u);
  EXPECT_EQ(ended(id)["state"], "stopped");
  const auto resumed = post("/batch/v1/jobs/" + id + "/resume");
  EXPECT_EQ(resumed.status, 200u) << resumed.body;
  Json meta = when(id, [](const Json& m) { return m["stopping"].is_null(); });
  EXPECT_EQ(meta["state"], "running");
  when(id, [](const Json& m) { return m.value("answered", 0) == 1; });

  // A resume as soon as the stop has answered, the stop's mark still on the record.
  scenario(waiting_worker());
  ASSERT_EQ(post("/batch/v1/jobs/" + id + "/stop").status, 200u);
  const auto at_once = post("/batch/v1/jobs/" + id + "/resume");
  EXPECT_EQ(at_once.status, 200u) << at_once.body;
  meta = when(id, [](const Json& m) { return m["stopping"].is_null(); });
  EXPECT_EQ(meta["state"], "running");
  ASSERT_EQ(post("/batch/v1/jobs/" + id + "/stop").status, 200u);
  EXPECT_EQ(ended(id)["state"], "stopped");
  gone(id);
}

TEST_F(BatchOnServe, WorkersThatWaitDieOrSpeakGarbageLeaveTheirStates) {
  struct Case {
    const char* name;
    Json steps;
    const char* state;
    Json why;
    Json until;
  };
  const Case cases[] = {
      {"waits for the night",
       {{{"line", {{"event", "waiting"}, {"until", {{"at", "22:00"}}}}}}, {{"wait_input", true}}},
       "stopped",
       kEndedEarly,
       {{"at", "22:00"}}},
      {"dies",
       {{{"line", {{"event", "item"}, {"answered", 1}}}}, {{"exit", 3}}},
       "stopped",
       kEndedEarly,
       nullptr},
      {"crashes", {{{"crash", true}}}, "stopped", kEndedEarly, nullptr},
      {"speaks garbage",
       {{{"raw", "no json\n{\"event\": 3}\n[1,\n"}}, {{"long_line", 100000}}, {{"exit", 0}}},
       "stopped",
       kEndedEarly,
       nullptr},
      {"fails",
       {{{"line", {{"event", "failed"}, {"text", "the model is gone"}}}}},
       "failed",
       "the model is gone",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"batch", c.steps}});
    const std::string id = make(tmp() / (std::string(c.name) + ".jsonl"));
    ASSERT_FALSE(id.empty());
    if (std::string(c.name) == "waits for the night") {
      const Json waiting =
          when(id, [](const Json& m) { return m.value("state", "") == "waiting"; });
      EXPECT_EQ(waiting["until"], c.until);
      ASSERT_EQ(post("/batch/v1/jobs/" + id + "/stop").status, 200u);
    }
    const Json meta = ended(id);
    EXPECT_EQ(meta["state"], c.state) << meta.dump();
    EXPECT_EQ(meta["why"], c.why) << meta.dump();
    EXPECT_TRUE(meta["ended"].is_number_integer());
  }
}

TEST_F(BatchOnServe, AJobThatAKilledNodeLeftIsSettledAfterTheRestart) {
  scenario(waiting_worker());
  const std::string id = make(tmp() / "cut.jsonl");
  ASSERT_FALSE(id.empty());
  when(id, [](const Json& m) { return m.value("answered", 0) == 1; });
  // Folders that name no job are not listed.
  fs::create_directories(jobs() / "B-9-000000000");
  std::ofstream(jobs() / "B-9-000000000" / "meta.json") << R"({"created": 1})";
  fs::create_directories(jobs() / "b-9-000000000");
  ASSERT_TRUE(node_->kill_and_restart());
  const Json listed = get("/batch/v1/jobs").json();
  for (const auto& job : listed["jobs"]) {
    EXPECT_NE(job["id"], "B-9-000000000");
    EXPECT_NE(job["id"], "b-9-000000000");
  }
  const Json meta = meta_of(id);
  EXPECT_EQ(meta["state"], "stopped") << meta.dump();
  EXPECT_EQ(meta["why"], kAgentStopped);
  std::ifstream in(jobs() / id / "meta.json");
  const Json on_disk = Json::parse(in, nullptr, false);
  EXPECT_EQ(on_disk["state"], "stopped");
  EXPECT_EQ(on_disk["why"], kAgentStopped);
  EXPECT_EQ(post("/batch/v1/jobs/" + id + "/stop").error(), "the job is not going");
  EXPECT_EQ(remove(id).status, 200u);
  EXPECT_TRUE(meta_of(id).is_null());
}

}  // namespace
}  // namespace tavrin
