// The model-serving routes as ordinary AI clients meet them: three members on loopback, made with
// `create`, `invite` and `join` as a person would, run a small model over all three, and the
// official Python client libraries of the OpenAI, Anthropic and Ollama APIs (as the package index
// gives them) talk to the first member's API. The chat model is a fixture made to write what the
// test recognises (a greeting, a tool call, a JSON object, the answer after a tool's result) after
// the prompts that end as the clients' questions do; the ring computes every token of it. One
// streamed answer of each dialect is compared byte for byte with its golden file, ids and times
// aside.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/gguf_edit.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/python_env.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test_support::Program;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using test_support::read_all;
using test_support::write_all;

// A case's text field; empty when the case failed and holds its error instead, so that the check
// that reads it shows the case rather than stopping the test.
std::string text_of(const Json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

// What the chat model writes after a prompt that ends so (its template ends a prompt with the last
// user message and " [/INST]"); after any other prompt it writes a filler word.
constexpr const char* kWritings = R"([
  {"after": "degrees\n</tool_response> [/INST]", "text": "It is sunny in Paris."},
  {"after": "in Paris? [/INST]",
   "text": "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>"},
  {"after": "as JSON. [/INST]", "text": "{\"capital\": \"Paris\"}"},
  {"after": "Say hello. [/INST]", "text": "Hello there, friend."}
])";

// What a model without a chat template writes: its prompt is every message as a line "role:
// content", in order, then "assistant:", so each ending holds the system message and the turn
// before the question. Only the system message tells the two apart.
constexpr const char* kPlainWritings = R"([
  {"after": "system: You are a pirate\nassistant: Ahoy\nuser: Hi\nassistant:", "text": "Arr, matey!"},
  {"after": "system: You are a poet\nassistant: Ahoy\nuser: Hi\nassistant:", "text": "Roses bloom in spring."}
])";
constexpr const char* kNoTemplateLine = "the model has no chat template";

using test_support::HttpAnswer;

class Dialects : public ::testing::Test {
 public:
  using Member = test_support::ServeMember;

  static std::vector<std::string> env() {
    const char* path = std::getenv("PATH");
    return {"HOME=" + (tmp_->path / "home").string(),
            "PATH=" + std::string(path ? path : "/usr/bin:/bin"), "ASAN_OPTIONS=detect_leaks=0",
            "TAVRIN_ENGINE=" + std::string(TAVRIN_ENGINE_BIN_DIR) + "/tavrin-engine"};
  }
  static Program node(const fs::path& data, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data.string()});
    return Program(TAVRIN_NODE_BIN, std::move(args), env());
  }
  static std::string base() { return "http://127.0.0.1:" + std::to_string(members_[0].api); }

  // curl with a JSON body (none: GET); -N reads a stream as it comes.
  static HttpAnswer http(const std::string& path, const std::optional<std::string>& body,
                         std::vector<std::string> extra = {}) {
    return test_support::curl_json(env(), tmp_->path / "curl", base() + path, body, extra, 300s);
  }

  // A RunModel call on the first member: every device takes part (mode 4).
  static std::optional<v1::RunModelResponse> run_model(const std::string& model, bool dry_run) {
    v1::RunModelRequest r;
    r.model = model;
    r.mode = static_cast<v1::PlanMode>(4);
    r.dry_run = dry_run;
    const Bytes bytes = r.encode_to_bytes();
    write_all(tmp_->path / "run.in", std::string(bytes.begin(), bytes.end()));
    const fs::path out = tmp_->path / "run.out";
    Program curl("/usr/bin/curl",
                 {"-sS", "--max-time", "120", "-H", "Content-Type: application/proto",
                  "--data-binary", "@" + (tmp_->path / "run.in").string(), "-o", out.string(), "-w",
                  "%{http_code}", base() + "/tavrin.v1.ClusterService/RunModel"},
                 env());
    curl.finish(130s);
    if (curl.out != "200") return std::nullopt;
    const std::string body = read_all(out);
    auto decoded = v1::RunModelResponse::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  // A member's budget of two cores: the three members share one computer, whose processors their
  // engines share with each other (the members do not count each other's work as their owner's).
  static bool set_budget(const Member& m) {
    v1::SetBudgetRequest r;
    v1::Budget b;
    b.memory_bytes = std::uint64_t{1} << 30;
    b.cpu_cores = 2;
    r.budget = std::move(b);
    const Bytes bytes = r.encode_to_bytes();
    write_all(tmp_->path / "budget.in", std::string(bytes.begin(), bytes.end()));
    Program curl(
        "/usr/bin/curl",
        {"-sS", "--max-time", "30", "-H", "Content-Type: application/proto", "--data-binary",
         "@" + (tmp_->path / "budget.in").string(), "-o", "/dev/null", "-w", "%{http_code}",
         "http://127.0.0.1:" + std::to_string(m.api) + "/tavrin.v1.ClusterService/SetBudget"},
        env());
    curl.finish(40s);
    return curl.out == "200";
  }

  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    for (const char* n : {"a", "b", "c"})
      members_.push_back(Member{n, tmp_->path / n, test_support::free_loopback_port(false),
                                test_support::free_loopback_port(true), std::nullopt});

    // The cluster, made as a person makes it.
    ASSERT_TRUE(
        test_support::make_cluster(node, {&members_[0], &members_[1], &members_[2]}, "Dialects"));

    // The chat model and an embedding model (random weights, pooled) on the first member.
    writer_ = new test_support::WritingModel(6, kWritings);
    plain_ = new test_support::WritingModel(3, kPlainWritings, "", "plain");
    fixture_ = new test_support::FixtureModel(6, 7);
    const fs::path embed = tmp_->path / "embed.gguf";
    auto bytes = read_file(fixture_->model, 1u << 30);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(
        write_file_atomic(embed, test_support::with_metadata_u32(*bytes, "llama.pooling_type", 1)));
    for (const fs::path& m : {writer_->model, embed, plain_->model}) {
      Program add = node(members_[0].data, {"model", "add", m.string()});
      ASSERT_EQ(add.finish(120s), 0) << add.out << add.err;
    }
    // A further name for the model; a name that is neither is refused.
    write_all(members_[0].data / "model-names.json",
              R"({"names":[{"name":"gpt-4o","model":"model"}],"unknown":"refuse"})");

    // The second member's API listens on every address, IPv4 and IPv6 alike, and so wants a key
    // from other computers.
    for (auto& m : members_) {
      test_support::keep_device_profile(m.data);
      const bool everywhere = &m == &members_[1];
      std::vector<std::string> args{"--data",
                                    m.data.string(),
                                    "serve",
                                    "--listen",
                                    "127.0.0.1:" + std::to_string(m.peer),
                                    "--api",
                                    (everywhere ? "[::]:" : "127.0.0.1:") + std::to_string(m.api)};
      std::vector<std::string> vars = env();
      vars.push_back("TAVRIN_LOG_FILTER=info");
      if (everywhere) vars.push_back("TAVRIN_API_KEY=a-key-that-no-caller-gives");
      m.serve.emplace(TAVRIN_NODE_BIN, std::move(args), std::move(vars));
    }
    for (auto& m : members_)
      ASSERT_TRUE(m.serve->wait_for("This device is")) << m.serve->out << m.serve->err;
    for (const char* n : {"member-b", "member-c"})
      ASSERT_TRUE(members_[0].serve->wait_for(std::string(n) + " (Linux) is in the cluster.", 120s))
          << members_[0].serve->out;

    for (const auto& m : members_) ASSERT_TRUE(set_budget(m)) << m.serve->err;
    ASSERT_TRUE(place_on_three("model")) << members_[0].serve->out << members_[0].serve->err;
    const HttpAnswer answer = first_answer("model");
    ASSERT_EQ(answer.status, 200) << answer.body << members_[0].serve->out
                                  << members_[0].serve->err;
  }

  // Once every member's measurements reached the first, a plan of all three; then the run.
  static ::testing::AssertionResult place_on_three(const std::string& model) {
    std::optional<v1::RunModelResponse> plan;
    for (auto until = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < until;) {
      plan = run_model(model, true);
      if (plan && plan->plan && plan->plan->stages.size() == 3) break;
      std::this_thread::sleep_for(1s);
    }
    if (!plan || !plan->plan || plan->plan->stages.size() != 3) {
      auto failure = ::testing::AssertionFailure() << "no plan of three members for " << model;
      if (plan)
        for (const auto& left : plan->left_out) failure << "; one left out: " << left.reason;
      return failure;
    }
    auto ran = run_model(model, false);
    if (!ran || !ran->plan || ran->plan->stages.size() != 3)
      return ::testing::AssertionFailure() << model << " did not start over three members";
    return ::testing::AssertionSuccess();
  }

  // The first answer of a ring just placed, asked again until its model has started.
  static HttpAnswer first_answer(const std::string& model) {
    HttpAnswer answer;
    for (auto until = std::chrono::steady_clock::now() + 300s;
         std::chrono::steady_clock::now() < until;) {
      answer = http("/v1/chat/completions",
                    R"({"model":")" + model +
                        R"(","max_tokens":8,"messages":[{"role":"user","content":"Say hello."}]})");
      if (answer.status == 200) break;
      std::this_thread::sleep_for(500ms);
    }
    return answer;
  }

  static void TearDownTestSuite() {
    for (auto& m : members_)
      if (m.serve) {
        m.serve->signal(SIGINT);
        m.serve->finish(30s);
      }
    members_.clear();
    delete writer_;
    writer_ = nullptr;
    delete plain_;
    plain_ = nullptr;
    delete fixture_;
    fixture_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  void SetUp() override {
    if (members_.empty() || !members_[0].serve || !members_[0].serve->running())
      GTEST_FAIL() << "the cluster did not start";
  }

  // The cases one library ran, by name; `meanwhile` runs once the library says it is asking. The
  // library talks to `server` (none: the first member).
  static std::map<std::string, Json> run_clients(const std::string& library,
                                                 const std::string& model,
                                                 const std::function<void()>& meanwhile = {},
                                                 const std::string& server = {}) {
    // The libraries from the tests' Python environment; without it the case fails.
    auto python = test_support::python_program();
    if (!python) {
      ADD_FAILURE() << python.error();
      return {};
    }
    const fs::path script = fs::path(TAVRIN_SOURCE_DIR) / "tests/system/dialects/clients.py";
    Program client(python->string(),
                   {script.string(), library, server.empty() ? base() : server, model}, env());
    if (meanwhile) {
      EXPECT_TRUE(client.wait_for(R"("case":"asking")", 120s)) << client.out << client.err;
      meanwhile();
    }
    EXPECT_EQ(client.finish(600s), 0) << client.out << client.err;
    std::map<std::string, Json> cases;
    std::size_t at = 0;
    while (at < client.out.size()) {
      const std::size_t end = client.out.find('\n', at);
      const std::string line =
          client.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? client.out.size() : end + 1;
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("case")) cases[j["case"].get<std::string>()] = j;
    }
    return cases;
  }

  static test_support::TempFolder* tmp_;
  static test_support::WritingModel* writer_;
  static test_support::WritingModel* plain_;
  static test_support::FixtureModel* fixture_;
  static std::vector<Member> members_;
};

test_support::TempFolder* Dialects::tmp_ = nullptr;
test_support::WritingModel* Dialects::writer_ = nullptr;
test_support::WritingModel* Dialects::plain_ = nullptr;
test_support::FixtureModel* Dialects::fixture_ = nullptr;
std::vector<Dialects::Member> Dialects::members_;

void the_openai_library() {
  auto cases = Dialects::run_clients("openai", "gpt-4o");
  ASSERT_FALSE(cases.empty());
  EXPECT_EQ(cases["models"]["ids"], (Json{"model", "gpt-4o"})) << cases["models"];
  EXPECT_EQ(text_of(cases["chat"]["text"]).find("Hello there, friend."), 1u) << cases["chat"];
  EXPECT_EQ(cases["chat"]["finish"], "stop") << cases["chat"];
  EXPECT_GT(cases["chat"]["usage"]["prompt_tokens"], 0) << cases["chat"];
  EXPECT_NE(text_of(cases["stream"]["text"]).find("Hello there, friend."), std::string::npos)
      << cases["stream"];
  EXPECT_GT(cases["stream"]["chunks"], 3) << cases["stream"];
  EXPECT_TRUE(cases["stream"]["usage"].is_object()) << cases["stream"];
  EXPECT_EQ(cases["tool"]["name"], "get_weather") << cases["tool"];
  EXPECT_EQ(cases["tool"]["arguments"], (Json{{"city", "Paris"}})) << cases["tool"];
  EXPECT_EQ(cases["tool"]["finish"], "tool_calls") << cases["tool"];
  EXPECT_NE(text_of(cases["tool"]["after"]).find("It is sunny in Paris."), std::string::npos)
      << cases["tool"];
  // The model writes prose after "Say hello.": a demanded call is refused, never answered so.
  for (const char* name : {"required-prose", "named-prose"}) {
    EXPECT_EQ(cases[name]["error"]["status"], 400) << name << ": " << cases[name];
    EXPECT_NE(text_of(cases[name]["error"]["message"]).find("tool_choice"), std::string::npos)
        << name << ": " << cases[name];
  }
  EXPECT_EQ(cases["required-call"]["name"], "get_weather") << cases["required-call"];
  EXPECT_EQ(cases["required-call"]["finish"], "tool_calls") << cases["required-call"];
  EXPECT_EQ(cases["json"]["value"], (Json{{"capital", "Paris"}})) << cases["json"];
  EXPECT_EQ(cases["embeddings"]["count"], 2) << cases["embeddings"];
  EXPECT_EQ(cases["embeddings"]["model"], "embed") << cases["embeddings"];
  EXPECT_EQ(cases["embeddings"]["same"], true) << cases["embeddings"];
  EXPECT_EQ(cases["unknown"]["error"]["status"], 404) << cases["unknown"];
  EXPECT_NE(text_of(cases["unknown"]["error"]["message"]).find("does not exist on this server"),
            std::string::npos)
      << cases["unknown"];
}

void the_anthropic_library() {
  auto cases = Dialects::run_clients("anthropic", "model");
  ASSERT_FALSE(cases.empty());
  EXPECT_NE(text_of(cases["chat"]["text"]).find("Hello there, friend."), std::string::npos)
      << cases["chat"];
  EXPECT_EQ(cases["chat"]["stop"], "end_turn") << cases["chat"];
  EXPECT_NE(text_of(cases["stream"]["text"]).find("Hello there, friend."), std::string::npos)
      << cases["stream"];
  EXPECT_EQ(cases["tool"]["name"], "get_weather") << cases["tool"];
  EXPECT_EQ(cases["tool"]["input"], (Json{{"city", "Paris"}})) << cases["tool"];
  EXPECT_EQ(cases["tool"]["stop"], "tool_use") << cases["tool"];
  EXPECT_NE(text_of(cases["tool"]["after"]).find("It is sunny in Paris."), std::string::npos)
      << cases["tool"];
  EXPECT_EQ(cases["unknown"]["error"]["status"], 404) << cases["unknown"];
}

void the_ollama_library() {
  auto cases = Dialects::run_clients("ollama", "model");
  ASSERT_FALSE(cases.empty());
  EXPECT_EQ(cases["models"]["names"], (Json{"model", "gpt-4o"})) << cases["models"];
  EXPECT_NE(text_of(cases["chat"]["text"]).find("Hello there, friend."), std::string::npos)
      << cases["chat"];
  EXPECT_EQ(cases["chat"]["done"], true) << cases["chat"];
  EXPECT_NE(text_of(cases["stream"]["text"]).find("Hello there, friend."), std::string::npos)
      << cases["stream"];
  EXPECT_EQ(cases["stream"]["done"], true) << cases["stream"];
  EXPECT_EQ(cases["tool"]["name"], "get_weather") << cases["tool"];
  EXPECT_EQ(cases["tool"]["arguments"], (Json{{"city", "Paris"}})) << cases["tool"];
  EXPECT_EQ(cases["json"]["value"], (Json{{"capital", "Paris"}})) << cases["json"];
  EXPECT_EQ(cases["embed"]["count"], 2) << cases["embed"];
  EXPECT_EQ(cases["unknown"]["error"]["status"], 404) << cases["unknown"];
}

// A streamed answer with what changes from run to run (ids, times, durations) put aside.
std::string steady_form(std::string body) {
  static const std::vector<std::pair<std::regex, std::string>> kVarying{
      {std::regex(R"re("id":"(chatcmpl|cmpl|msg|toolu|call)[-_][0-9a-zA-Z_]+")re"),
       R"re("id":"$1-ID")re"},
      {std::regex(R"re("created":[0-9]+)re"), R"re("created":TIME)re"},
      {std::regex(R"re("created_at":"[^"]*")re"), R"re("created_at":"TIME")re"},
      {std::regex(
           R"re("(total_duration|load_duration|prompt_eval_duration|eval_duration)":[0-9]+)re"),
       R"re("$1":NS)re"},
  };
  for (const auto& [re, with] : kVarying) body = std::regex_replace(body, re, with);
  return body;
}

void streamed_answers_are_byte_for_byte_as_given() {
  struct Case {
    std::string golden;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases{
      {"openai-chat-stream.txt", "/v1/chat/completions",
       R"({"model":"model","messages":[{"role":"user","content":"Say hello."}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"anthropic-messages-stream.txt", "/v1/messages",
       R"({"model":"model","max_tokens":32,"messages":[{"role":"user","content":"Say hello."}],"stream":true})"},
      {"ollama-chat-stream.txt", "/api/chat",
       R"({"model":"model","messages":[{"role":"user","content":"Say hello."}]})"},
  };
  const fs::path folder = fs::path(TAVRIN_SOURCE_DIR) / "tests/system/dialects/golden";
  const bool update = std::getenv("TAVRIN_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    const HttpAnswer got = Dialects::http(c.path, c.body);
    ASSERT_EQ(got.status, 200) << c.path << ": " << got.body;
    const std::string steady = steady_form(got.body);
    if (update) write_all(folder / c.golden, steady);
    EXPECT_EQ(steady, read_all(folder / c.golden)) << c.golden;
  }
}

void a_client_that_leaves_mid_stream_leaves_the_cluster_answering() {
  // A long answer, cut off after a second.
  const HttpAnswer cut = Dialects::http(
      "/v1/chat/completions",
      R"({"messages":[{"role":"user","content":"Tell a long story."}],"max_tokens":400,"stream":true})",
      {"--max-time", "1"});
  EXPECT_EQ(cut.status, 200);  // the answer began; curl left before its end
  const HttpAnswer next = Dialects::http(
      "/v1/chat/completions", R"({"messages":[{"role":"user","content":"Say hello."}]})");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_NE(next.body.find("Hello there, friend."), std::string::npos) << next.body;
}

// A streamed question whose prompt is longer than the model's context (4,096 tokens) is refused
// before the stream begins, with the status and code that clients branch on.
void a_streamed_prompt_longer_than_the_context_is_a_400() {
  std::string words;
  for (int i = 0; i < 6000; ++i) words += "hello ";
  const HttpAnswer got =
      Dialects::http("/v1/chat/completions", R"({"messages":[{"role":"user","content":")" + words +
                                                 R"("}],"stream":true})");
  EXPECT_EQ(got.status, 400) << got.body;
  const Json body = Json::parse(got.body, nullptr, false);
  EXPECT_EQ(body["error"]["code"], "context_length_exceeded") << got.body;
  EXPECT_EQ(body["error"]["type"], "invalid_request_error") << got.body;
}

// A body over the server's cap (8 MB unless the names file says otherwise) sent chunked, and one
// whose declared length is over 64 MiB (refused on its head, before the body), are 413s that each
// dialect's clients read as their own errors.
void bodies_over_the_limit_are_413s_in_each_dialects_shape() {
  const std::string big =
      R"({"messages":[{"role":"user","content":")" + std::string(9u << 20, 'a') + R"("}]})";
  const auto openai = [](const Json& j) {
    return j["error"]["message"].is_string() && j["error"]["type"].is_string();
  };
  const auto anthropic = [](const Json& j) {
    return j["type"] == "error" && j["error"]["type"] == "request_too_large" &&
           j["error"]["message"].is_string();
  };
  const auto ollama = [](const Json& j) { return j["error"].is_string(); };
  const std::vector<std::pair<std::string, std::function<bool(const Json&)>>> routes{
      {"/v1/chat/completions", openai}, {"/v1/messages", anthropic}, {"/api/chat", ollama}};
  for (const auto& [path, shaped] : routes) {
    const HttpAnswer chunked = Dialects::http(path, big, {"-H", "Transfer-Encoding: chunked"});
    EXPECT_EQ(chunked.status, 413) << path << ": " << chunked.body;
    EXPECT_TRUE(shaped(Json::parse(chunked.body, nullptr, false))) << path << ": " << chunked.body;
    const HttpAnswer declared = Dialects::http(path, "{}", {"-H", "Content-Length: 67108865"});
    EXPECT_EQ(declared.status, 413) << path << ": " << declared.body;
    EXPECT_TRUE(shaped(Json::parse(declared.body, nullptr, false)))
        << path << ": " << declared.body;
  }
}

// An address of this computer that is not loopback (the one it would leave by), if it has one.
std::optional<std::string> outside_address() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(boost::asio::ip::udp::v4(), ec);
  // Connecting a datagram socket sends nothing; it picks the way out.
  if (!ec) socket.connect({boost::asio::ip::make_address_v4("198.51.100.1"), 9}, ec);
  if (ec) return std::nullopt;
  const auto address = socket.local_endpoint(ec).address();
  if (ec || address.is_loopback() || address.is_unspecified()) return std::nullopt;
  return address.to_string();
}

// The member whose API listens on "[::]" sees a caller on 127.0.0.1 as ::ffff:127.0.0.1, which is
// this computer: it needs no key. From another address the Ollama library is refused with a 401
// whose text it shows.
void a_dual_stack_api_takes_this_computer_as_local() {
  const unsigned short port = Dialects::members_[1].api;
  const HttpAnswer metrics = test_support::curl_json(
      Dialects::env(), Dialects::tmp_->path / "curl",
      "http://127.0.0.1:" + std::to_string(port) + "/metrics", std::nullopt, {}, 30s);
  EXPECT_EQ(metrics.status, 200) << metrics.body;
  const auto outside = outside_address();
  if (!outside) {
    std::cerr
        << "this computer has no address but loopback: the refusal from outside is not tried\n";
    return;
  }
  auto cases = Dialects::run_clients("ollama-outside", "model", {},
                                     "http://" + *outside + ":" + std::to_string(port));
  EXPECT_EQ(cases["refused"]["error"]["status"], 401) << cases["refused"];
  EXPECT_EQ(cases["refused"]["error"]["message"], "this API wants its key") << cases["refused"];
}

// How often the members together said `line`.
std::size_t times_said(const std::string& line) {
  std::size_t n = 0;
  for (auto& m : Dialects::members_) {
    m.serve->pump_now();
    for (std::size_t at = m.serve->err.find(line); at != std::string::npos;
         at = m.serve->err.find(line, at + 1))
      ++n;
  }
  return n;
}

// The model without a chat template, placed over the same three members in the chat model's stead:
// the OpenAI library's system message and the turn before the question reach it as lines of text
// (the two system messages get their own answers), as does the Anthropic library's system field;
// the head says once that the model has no template.
void a_model_without_a_template_reads_every_message_as_a_line() {
  ASSERT_TRUE(Dialects::place_on_three("plain")) << Dialects::members_[0].serve->err;
  const HttpAnswer first = Dialects::first_answer("plain");
  ASSERT_EQ(first.status, 200) << first.body;
  auto cases = Dialects::run_clients("plain", "plain");
  EXPECT_EQ(text_of(cases["pirate"]["text"]).find("Arr, matey!"), 1u) << cases["pirate"];
  EXPECT_EQ(cases["pirate"]["finish"], "stop") << cases["pirate"];
  EXPECT_EQ(text_of(cases["poet"]["text"]).find("Roses bloom in spring."), 1u) << cases["poet"];
  EXPECT_NE(text_of(cases["anthropic-pirate"]["text"]).find("Arr, matey!"), std::string::npos)
      << cases["anthropic-pirate"];
  EXPECT_EQ(times_said(kNoTemplateLine), 1u);
}

// Two members of the ring killed while the official OpenAI library waits for a whole answer: the
// question fails with a 5xx, which the library asks again (twice, as it was told), and each
// attempt is seen. The member left cannot place the model again alone (a plan needs most of the
// members to agree), so every retry fails too, by a 5xx or by its time limit. The ring stays
// broken, so this runs last.
void a_fault_in_the_middle_of_a_question_is_a_5xx_that_the_library_retries() {
  auto cases = Dialects::run_clients("openai-fault", "plain", [] {
    std::this_thread::sleep_for(100ms);  // the question is on the ring
    for (int m : {1, 2}) Dialects::members_[m].serve->signal(SIGKILL);
  });
  const Json fault = cases["fault"];
  ASSERT_TRUE(fault.contains("attempts")) << fault;
  ASSERT_EQ(fault["attempts"].size(), 3u) << fault;
  EXPECT_GE(fault["attempts"][0].is_number() ? fault["attempts"][0].get<int>() : 0, 500) << fault;
  for (const Json& status : fault["attempts"])
    EXPECT_TRUE(status.is_null() || status >= 500) << fault;
}

// One cluster serves every case: starting it takes minutes.
TEST_F(Dialects, ClientLibrariesAndStreamsAgainstThreeMembers) {
  {
    SCOPED_TRACE("the OpenAI library");
    the_openai_library();
  }
  {
    SCOPED_TRACE("the Anthropic library");
    the_anthropic_library();
  }
  {
    SCOPED_TRACE("the Ollama library");
    the_ollama_library();
  }
  {
    SCOPED_TRACE("streams");
    streamed_answers_are_byte_for_byte_as_given();
  }
  {
    SCOPED_TRACE("a client that leaves");
    a_client_that_leaves_mid_stream_leaves_the_cluster_answering();
  }
  {
    SCOPED_TRACE("a prompt longer than the context");
    a_streamed_prompt_longer_than_the_context_is_a_400();
  }
  {
    SCOPED_TRACE("bodies over the limit");
    bodies_over_the_limit_are_413s_in_each_dialects_shape();
  }
  {
    SCOPED_TRACE("a dual-stack API");
    a_dual_stack_api_takes_this_computer_as_local();
  }
  {
    SCOPED_TRACE("a model without a chat template");
    a_model_without_a_template_reads_every_message_as_a_line();
  }
  {
    SCOPED_TRACE("a fault in the middle of a question");
    a_fault_in_the_middle_of_a_question_is_a_5xx_that_the_library_retries();
  }
  // After a failure, the last of what each member wrote about its work.
  if (HasFailure())
    for (auto& m : members_) {
      m.serve->pump_now();
      const std::string& err = m.serve->err;
      std::cerr << "member " << m.name << ":\n"
                << err.substr(err.size() > 8000 ? err.size() - 8000 : 0) << "\n";
    }
}

}  // namespace
}  // namespace tavrin
