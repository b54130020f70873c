// Batch jobs and synthetic data that really ask a model: a one-member cluster runs a fixture
// model, and the stand-in worker asks it through the node's own OpenAI-style route: twenty
// requests answered into the result file, a job stopped mid-way and resumed to its end without an
// answer written twice, and records written and judged by the cluster's writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::ServeCluster;

constexpr const char* kHello =
    R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":16})";
constexpr const char* kWritings = R"([
  {"after": "Say hello. [/INST]", "text": "Hello there, friend."},
  {"after": "Question 7 [/INST]", "text": "Seven."},
  {"after": "Like these:\napple [/INST]", "text": "Pear."}
])";

std::vector<Json> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(Json::parse(line, nullptr, false));
  return lines;
}

class ModelJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario(Json::object());
    cluster.emplace(test_support::worker_member_settings(
        TAVRIN_NODE_BIN, tmp.path, TAVRIN_ENGINE_BIN_DIR,
        {"TAVRIN_WORKER_SCENARIO=" + (tmp.path / "scenario.json").string()}));
    ASSERT_TRUE(cluster->serve_model("Batch", fixture.model, kHello));
  }
  void TearDown() override {
    if (cluster) cluster->stop_all();
  }

  const test_support::ServeMember& member() const { return cluster->members.at(0); }
  void scenario(const Json& by_module) const {
    std::ofstream(tmp.path / "scenario.json") << by_module.dump();
  }
  Json call(const std::string& path, const std::optional<std::string>& body = std::nullopt) const {
    const auto answer = cluster->http(member(), path, body);
    Json j = Json::parse(answer.body, nullptr, false);
    if (answer.status != 200) ADD_FAILURE() << path << " answered " << answer.status << answer.body;
    return j;
  }
  Json batch_meta(const std::string& id) const {
    for (const auto& job : call("/batch/v1/jobs")["jobs"])
      if (job["id"] == id) return job["meta"];
    return nullptr;
  }
  Json batch_when(const std::string& id, const std::function<bool(const Json&)>& done) {
    Json meta;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          meta = batch_meta(id);
          return meta.is_object() && done(meta);
        },
        300s))
        << meta.dump() << cluster->tails();
    return meta;
  }

  test_support::TempFolder tmp;
  test_support::WritingModel fixture{6, kWritings};
  std::optional<ServeCluster> cluster;
};

TEST_F(ModelJobs, BatchRequestsAreAnsweredAndAStoppedJobResumesToItsEnd) {
  const fs::path requests = tmp.path / "requests.jsonl";
  {
    std::ofstream out(requests);
    for (int n = 0; n < 20; ++n)
      out << Json{{"prompt", "Question " + std::to_string(n)}}.dump() << "\n";
  }
  const auto done = [](const Json& m) { return m.value("state", "") == "done"; };
  const fs::path answers = tmp.path / "answers.jsonl";
  const std::string id =
      call("/batch/v1/jobs",
           Json{{"name", "Twenty"}, {"requests", requests.string()}, {"result", answers.string()}}
               .dump())["id"];
  Json meta = batch_when(id, done);
  EXPECT_EQ(meta["answered"], 20);
  EXPECT_EQ(meta["failed"], 0);
  EXPECT_EQ(meta["of"], 20);
  auto lines = lines_of(answers);
  ASSERT_EQ(lines.size(), 20u);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(lines[n]["n"], n);
    EXPECT_FALSE(lines[n].contains("error")) << lines[n].dump();
    EXPECT_NE(lines[n].value("model", ""), "");
  }
  EXPECT_EQ(lines[7]["answer"], " Seven.");

  // The worker waits a moment before each request, so that the stop comes mid-way.
  scenario({{"batch", {{{"real", true}, {"pause", 1}}}}});
  const fs::path halves = tmp.path / "halves.jsonl";
  const std::string slow =
      call("/batch/v1/jobs",
           Json{{"name", "Halves"}, {"requests", requests.string()}, {"result", halves.string()}}
               .dump())["id"];
  batch_when(slow, [](const Json& m) { return m.value("answered", 0) >= 2; });
  EXPECT_EQ(call("/batch/v1/jobs/" + slow + "/stop", std::string())["stopping"], slow);
  meta = batch_when(slow, [](const Json& m) { return m.value("state", "") == "stopped"; });
  const int answered = meta["answered"];
  EXPECT_LT(answered, 20);
  EXPECT_EQ(lines_of(halves).size(), static_cast<std::size_t>(answered));
  scenario(Json::object());
  EXPECT_EQ(call("/batch/v1/jobs/" + slow + "/resume", std::string())["id"], slow);
  meta = batch_when(slow, done);
  EXPECT_EQ(meta["answered"], 20);
  lines = lines_of(halves);
  ASSERT_EQ(lines.size(), 20u);
  std::set<int> seen;
  for (const auto& line : lines) seen.insert(line.value("n", -1));
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(ModelJobs, TheClustersWriterWritesAndJudgesRecords) {
  const std::string id = call("/data/v1/synth", Json{{"what", "qa"},
                                                     {"instruction", "  Name a fruit.  "},
                                                     {"examples", {"", "apple"}},
                                                     {"count", 3},
                                                     {"judge", true}}
                                                    .dump())["id"];
  Json job;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        job = call("/data/v1/synth/" + id);
        return job["meta"].value("state", "") != "running";
      },
      300s))
      << job.dump() << cluster->tails();
  const Json& meta = job["meta"];
  EXPECT_EQ(meta["state"], "done") << meta.dump();
  EXPECT_EQ(meta["writer"], "cluster");
  EXPECT_EQ(meta["instruction"], "Name a fruit.");
  EXPECT_EQ(meta["judged"], 3);
  EXPECT_EQ(meta["failed"], 0);
  EXPECT_EQ(meta["kept"].get<int>() + meta["rejected"].get<int>(), 3);
  EXPECT_GT(meta["tokens"].get<int>(), 0);
  EXPECT_NE(meta["model"], "");
  ASSERT_EQ(job["records"].size(), meta["kept"].get<std::size_t>());
  for (const auto& record : job["records"]) EXPECT_EQ(record["text"], " Pear.");
  EXPECT_EQ(job["folder"], (member().data / "synth" / id / "out").string());
  std::ifstream examples(member().data / "synth" / id / "examples.json");
  EXPECT_EQ(Json::parse(examples, nullptr, false), Json::array({"apple"}));
}

}  // namespace
}  // namespace tavrin
