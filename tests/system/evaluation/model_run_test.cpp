// An evaluation run that really asks a model: a one-member cluster runs a fixture model written to
// answer some questions right and others wrong, a test set is made from a file of those questions,
// and the stand-in worker asks each through the node's own OpenAI-style route and checks it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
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

// Two questions answered right, one wrong; the fourth meets no writing and gets the filler.
constexpr const char* kWritings = R"([
  {"after": "Say hello. [/INST]", "text": "Hello there, friend."},
  {"after": "Two plus one [/INST]", "text": "3"},
  {"after": "Three plus four [/INST]", "text": "7"},
  {"after": "Four plus seven [/INST]", "text": "12"}
])";

std::size_t lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

TEST(EvaluationOfAModel, EveryItemIsAskedAndCheckedAgainstTheModelsAnswer) {
  test_support::TempFolder tmp;
  ServeCluster cluster(
      test_support::worker_member_settings(TAVRIN_NODE_BIN, tmp.path, TAVRIN_ENGINE_BIN_DIR));
  test_support::WritingModel fixture(6, kWritings);
  ASSERT_TRUE(cluster.serve_model("Evaluation", fixture.model, kHello));
  const auto& member = cluster.members.at(0);

  const fs::path questions = tmp.path / "questions.jsonl";
  std::ofstream(questions) << "{\"question\": \"Two plus one\", \"answer\": \"3\"}\n"
                           << "{\"question\": \"Three plus four\", \"answer\": \"7\"}\n"
                           << "{\"question\": \"Four plus seven\", \"answer\": \"11\"}\n"
                           << "{\"question\": \"Name a colour\", \"answer\": \"blue\"}\n";
  const auto made = cluster.http(
      member, "/tests/v1/sets",
      Json{
          {"name", "Sums"}, {"file", questions.string()}, {"kind", "language"}, {"check", "number"}}
          .dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const auto started = cluster.http(member, "/tests/v1/sets/sums/runs", std::string());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run = Json::parse(started.body)["run"];
  const auto second = cluster.http(member, "/tests/v1/sets/sums/runs", std::string());
  EXPECT_EQ(second.status, 409) << second.body;

  Json meta;
  const fs::path folder = member.data / "tests" / "sums" / "runs" / run;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::ifstream in(folder / "meta.json");
        meta = Json::parse(in, nullptr, false);
        return meta.is_object() && meta["state"] != "running";
      },
      300s))
      << meta.dump() << cluster.tails();
  EXPECT_EQ(meta["state"], "done") << meta.dump();
  EXPECT_EQ(meta["of"], 4);
  EXPECT_EQ(meta["done"], 4);
  EXPECT_EQ(meta["right"], 2);
  EXPECT_NE(meta["model"], "");
  EXPECT_EQ(lines_of(folder / "answers.jsonl"), 4u);

  const auto answers =
      cluster.http(member, "/tests/v1/sets/sums/runs/" + run + "/answers", std::nullopt);
  ASSERT_EQ(answers.status, 200);
  const Json read = Json::parse(answers.body);
  ASSERT_EQ(read["answers"].size(), 4u);
  // The model's words as it wrote them, a space before the number.
  EXPECT_EQ(read["answers"][0]["answer"], " 3");
  EXPECT_EQ(read["answers"][0]["right"], true);
  EXPECT_EQ(read["answers"][2]["answer"], " 12");
  EXPECT_EQ(read["answers"][2]["right"], false);
  // Once the worker has ended, the run is no longer going.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        return cluster.http(member, "/tests/v1/sets/sums/runs/" + run + "/stop", std::string())
                   .status == 409;
      },
      20s));
  cluster.stop_all();
}

}  // namespace
}  // namespace tavrin
