// A conversation through each of the official Python client libraries of the OpenAI, Anthropic and
// Ollama APIs with a real instruction-tuned model (SmolLM2 135M from the Hugging Face hub, f16)
// that two members on loopback, made with `create`, `invite` and `join`, run as one ring. After a
// question and its answer, the next question asks a fact the model knows; greedy, its answer names
// it in plain words and ends by itself.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/python_env.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Program;
using test_support::ServeCluster;

// Text as a person reads it: ASCII, and words of letters (a word may end in punctuation) for the
// most part. A model that runs on a broken ring writes bytes of any kind, or runs of symbols.
::testing::AssertionResult reads_as_words(const std::string& text) {
  std::size_t ascii = 0;
  for (unsigned char c : text) ascii += (c < 0x80 && (c >= 0x20 || c == '\n')) ? 1 : 0;
  std::istringstream in(text);
  std::size_t words = 0, lettered = 0;
  for (std::string w; in >> w;) {
    ++words;
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
    bool letters = !w.empty();
    for (unsigned char c : w) letters = letters && (std::isalpha(c) || c == '\'' || c == '-');
    lettered += letters ? 1 : 0;
  }
  if (words < 3 || ascii * 20 < text.size() * 19 || lettered * 5 < words * 4)
    return ::testing::AssertionFailure()
           << "not plain words (" << words << " words, " << lettered << " of letters, " << ascii
           << " of " << text.size() << " bytes ASCII): " << text;
  return ::testing::AssertionSuccess();
}

TEST(Conversation, EachClientLibraryGetsTheFactAskedForFromARealModelOnTwoMembers) {
  auto python = test_support::python_program();
  ASSERT_TRUE(python) << python.error();
  // Fetched and converted once; later runs find it in the cache.
  auto model = test_support::hub_model("HuggingFaceTB/SmolLM2-135M-Instruct");
  ASSERT_TRUE(model) << model.error();

  test_support::TempFolder tmp;
  auto settings =
      test_support::engine_member_settings(TAVRIN_NODE_BIN, tmp.path, TAVRIN_ENGINE_BIN_DIR);
  settings.names = {"a", "b"};
  ServeCluster cluster(std::move(settings));
  ASSERT_TRUE(cluster.make("Conversation"));
  // On the first member only: the second fetches its layers from it.
  ASSERT_TRUE(cluster.add_model(*model));
  ASSERT_TRUE(cluster.serve_all());
  for (const auto& m : cluster.members)
    ASSERT_TRUE(cluster.set_budget(m, std::uint64_t{1} << 30, 2)) << m.name;
  // The store names a model by its file's name.
  const std::string name = model->stem().string();
  if (!cluster.run_on_every_member(
          name, R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":4})")) {
    // Why a member was left out of a plan of both, for the failure's message.
    v1::RunModelRequest ask;
    ask.model = name;
    ask.mode = v1::PLAN_MODE_EVERY_DEVICE;
    ask.dry_run = true;
    std::string why = "RunModel refused\n";
    if (auto plan = cluster.run_model(ask)) {
      why = std::to_string(plan->plan ? plan->plan->stages.size() : 0) + " stages\n";
      for (const auto& left : plan->left_out) why += left.reason + "\n";
    }
    FAIL() << "the model did not run on both members:\n" << why << cluster.tails();
  }

  const fs::path script = fs::path(TAVRIN_SOURCE_DIR) / "tests/system/dialects/clients.py";
  Program client(python->string(),
                 {script.string(), "conversation", cluster.members[0].api_base(), name},
                 {"HOME=" + (tmp.path / "home").string(), "PATH=/usr/bin:/bin"});
  ASSERT_EQ(client.finish(300s), 0) << client.out << client.err << cluster.tails();
  std::map<std::string, Json> cases;
  std::istringstream lines(client.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("case")) cases[j["case"].get<std::string>()] = j;
  }
  // How each dialect says that the model ended its answer itself.
  const std::vector<std::pair<std::string, std::string>> libraries{
      {"openai", "stop"}, {"anthropic", "end_turn"}, {"ollama", "stop"}};
  for (const auto& [library, ended] : libraries) {
    SCOPED_TRACE(library);
    Json& got = cases[library];
    const std::string text = got["text"].is_string() ? got["text"].get<std::string>() : "";
    EXPECT_TRUE(got["text"].is_string()) << got;
    EXPECT_NE(text.find("Rome"), std::string::npos) << text;
    EXPECT_TRUE(reads_as_words(text));
    EXPECT_EQ(got["finish"], ended) << got;
  }
  if (HasFailure()) std::cerr << cluster.tails();
  cluster.stop_all();
}

}  // namespace
}  // namespace tavrin
