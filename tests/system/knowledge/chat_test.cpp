// The chat of a member that runs a small model, with the knowledge of one of its sets: a member
// made with `create` runs a fixture model through a real engine, a set is built from a folder of
// documents by the stand-in worker package, and a chat naming the set in "tavrin_knowledge" is
// answered with the set's passages as its sources; a set that is not on the device is refused.
// The model is a fixture made to write the answer the test recognises after its question.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/program.hpp"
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

// The model's template ends a prompt with the last user message and " [/INST]", so the sources put
// before the conversation leave the ending as it is.
constexpr const char* kWritings =
    R"([{"after": "Where does the Wend run? [/INST]", "text": "North, past the mill [1]."}])";

struct HttpAnswer {
  int status = 0;  // 0: no HTTP answer at all
  std::string body;
  // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
  // throwing, so a test can still print the raw body when its checks fail.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Everything is static because one member, one model and one set serve the whole suite:
// SetUpTestSuite builds them once and the tests only send chats. The path helpers and env()
// dereference `tmp_`, so none of them may be called before it is created or after
// TearDownTestSuite deletes it.
class KnowledgeChat : public ::testing::Test {
 public:
  // HOME and XDG_DATA_HOME lie in the temporary folder, which keeps the programs off the user's
  // own. TAVRIN_TRAIN names the folder that holds the linked worker package. PATH has a fallback
  // because building a string from a null pointer is undefined.
  static std::vector<std::string> env() {
    const char* path = std::getenv("PATH");
    return {"HOME=" + (tmp_->path / "home").string(),
            "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "ASAN_OPTIONS=detect_leaks=0",
            "TAVRIN_ENGINE=" + std::string(TAVRIN_ENGINE_BIN_DIR) + "/tavrin-engine",
            "TAVRIN_TRAIN=" + code().string(),
            "TAVRIN_PYTHON=/usr/bin/python3",
            "XDG_DATA_HOME=" + (tmp_->path / "share").string()};
  }
  // The data folder goes ahead of the subcommand: {"create", "--name", "Knowledge"} runs as
  // "--data <folder>/member create --name Knowledge".
  static Program node(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data().string()});
    return Program(TAVRIN_NODE_BIN, std::move(args), env());
  }
  static fs::path data() { return tmp_->path / "member"; }
  static fs::path code() { return tmp_->path / "train"; }
  static fs::path docs() { return tmp_->path / "docs"; }
  static std::string control() { return "http://127.0.0.1:" + std::to_string(api_); }

  // curl on the control API; a body is sent as JSON.
  static HttpAnswer curl(const std::string& path, const std::optional<std::string>& body) {
    const fs::path out = tmp_->path / "curl.out";
    // A curl that gets no response may write no output file; without this removal the body of an
    // earlier call would be read as this one's.
    fs::remove(out);
    std::vector<std::string> args{"-sS",        "--max-time", "120",         "-o",
                                  out.string(), "-w",         "%{http_code}"};
    // With a body, --data-binary makes the request a POST and sends the file's bytes unchanged;
    // without one it is a plain GET.
    if (body) {
      write_all(tmp_->path / "curl.in", *body);
      for (const char* a : {"-H", "Content-Type: application/json", "--data-binary"})
        args.emplace_back(a);
      args.push_back("@" + (tmp_->path / "curl.in").string());
    }
    args.push_back(control() + path);
    Program run("/usr/bin/curl", args, env());
    // Longer than curl's own limit of 120 s, so that curl gives up first and reports it.
    run.finish(130s);
    HttpAnswer a;
    // The body goes to the file, so standard output holds just the status code. Empty output makes
    // stoi throw and leaves the status at 0.
    try {
      a.status = std::stoi(run.out);
    } catch (...) {}
    a.body = read_all(out);
    return a;
  }

  static bool run_model() {
    v1::RunModelRequest r;
    r.model = "model";
    r.mode = static_cast<v1::PlanMode>(4);
    const Bytes bytes = r.encode_to_bytes();
    write_all(tmp_->path / "run.in", std::string(bytes.begin(), bytes.end()));
    Program run("/usr/bin/curl",
                {"-sS", "--max-time", "120", "-H", "Content-Type: application/proto",
                 "--data-binary", "@" + (tmp_->path / "run.in").string(), "-o", "/dev/null", "-w",
                 "%{http_code}", control() + "/tavrin.v1.ClusterService/RunModel"},
                env());
    run.finish(130s);
    return run.out == "200";
  }

  // The question must stay the one named in `kWritings`, or the model does not write the expected
  // text. Without a set the "tavrin_knowledge" key is left out altogether, not sent as null.
  static std::string chat(const std::optional<std::string>& set) {
    Json body = {{"model", "model"},
                 {"messages", {{{"role", "user"}, {"content", "Where does the Wend run?"}}}}};
    if (set) body["tavrin_knowledge"] = *set;
    return body.dump();
  }

  // The steps build on each other: the member is created, given its model and served, the model is
  // run, and then the set is made. An assertion that fails returns early and leaves `set_` empty
  // or `serve_` unset, which SetUp turns into a failure.
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    const unsigned short peer = test_support::free_loopback_port(false);
    api_ = test_support::free_loopback_port(true);
    fs::create_directories(code());
    fs::create_directory_symlink(
        fs::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker" / "tavrin_train",
        code() / "tavrin_train");
    fs::create_directories(docs());
    // Three passages in two files. The question shares "the" and "Wend" with the first and "the"
    // with the hills, but no word with the oats. Each temporary stream closes at the end of its
    // statement, so the files are complete before the worker reads them.
    std::ofstream(docs() / "wend.txt")
        << "The Wend runs north, past the mill.\n\nOats grow here.\n";
    std::ofstream(docs() / "hills.md") << "The hills are green.\n";

    Program create = node({"create", "--name", "Knowledge"});
    ASSERT_EQ(create.finish(), 0) << create.err;
    fixture_ = new test_support::WritingModel(6, kWritings);
    Program add = node({"model", "add", fixture_->model.string()});
    ASSERT_EQ(add.finish(120s), 0) << add.out << add.err;
    test_support::keep_device_profile(data());
    serve_.emplace(node({"serve", "--listen", "127.0.0.1:" + std::to_string(peer), "--api",
                         "127.0.0.1:" + std::to_string(api_)}));
    ASSERT_TRUE(serve_->wait_for("This device is")) << serve_->out << serve_->err;
    // The member is the cluster's administrator once its log has applied its own admission.
    bool started = false;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !started && std::chrono::steady_clock::now() < until;) {
      started = run_model();
      if (!started) std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(started) << serve_->err;
    HttpAnswer answer;
    // An accepted RunModel does not yet mean that the model answers. Waiting with a chat that
    // names no set keeps a slow start of the model apart from faults in the knowledge path.
    for (auto until = std::chrono::steady_clock::now() + 300s;
         std::chrono::steady_clock::now() < until;) {
      answer = curl("/v1/chat/completions", chat(std::nullopt));
      if (answer.status == 200) break;
      std::this_thread::sleep_for(2s);
    }
    ASSERT_EQ(answer.status, 200) << answer.body << serve_->out << serve_->err;

    auto made =
        curl("/knowledge/v1/sets", Json{{"name", "rivers"}, {"folder", docs().string()}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    set_ = made.json().value("id", "");
    // The id comes back before the set is ready, so its state is polled. The first entry is
    // enough, as this suite makes a single set; FAIL is reached only when the time runs out.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
      const Json sets = curl("/knowledge/v1/sets", std::nullopt).json()["sets"];
      if (!sets.empty() && sets[0]["meta"].value("state", "") == "ready") return;
    }
    FAIL() << "the set was not built";
  }

  static void TearDownTestSuite() {
    // The member stops before its data folder is deleted under it. After a set-up that ended
    // early, `serve_` may be empty and the pointers null, which delete accepts.
    if (serve_) {
      serve_->signal(SIGINT);
      serve_->finish(30s);
      serve_.reset();
    }
    delete fixture_;
    fixture_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  // Checked before each test, so a member that died during an earlier test is reported here and
  // not as a refused connection.
  void SetUp() override {
    if (!serve_ || !serve_->running() || set_.empty()) GTEST_FAIL() << "the member did not start";
  }

  static inline test_support::TempFolder* tmp_ = nullptr;
  static inline test_support::WritingModel* fixture_ = nullptr;
  static inline std::optional<Program> serve_;
  static inline unsigned short api_ = 0;
  static inline std::string set_;
};

// The text shows that the prompt still ended with the question once the sources were added. The
// sources are compared as an array, so their order counts: [1] in the answer is the first entry,
// wend.txt, and the oats passage must be absent.
TEST_F(KnowledgeChat, TheAnswerComesFromTheSetsPassagesWithItsSources) {
  HttpAnswer answer = curl("/v1/chat/completions", chat(set_));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = answer.json();
  const std::string content = body["choices"][0]["message"].value("content", "");
  EXPECT_NE(content.find("North, past the mill [1]."), std::string::npos) << answer.body;
  EXPECT_EQ(body["tavrin_sources"], Json::parse(R"([{"file": "wend.txt", "page": 1,
                             "text": "The Wend runs north, past the mill."},
                            {"file": "hills.md", "page": 1, "text": "The hills are green."}])"))
      << answer.body;
}

// The names are an id that was not made, a path leading out of a folder, and the set's display
// name with a capital. Sets are asked for by id, and the refusal must repeat the name exactly as
// sent.
TEST_F(KnowledgeChat, ASetNotOnTheDeviceIsRefusedByItsName) {
  for (const char* name : {"kn-1-000000000-9", "../knowledge", "Rivers"}) {
    SCOPED_TRACE(name);
    HttpAnswer answer = curl("/v1/chat/completions", chat(name));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json()["error"]["message"],
              "no knowledge set " + std::string(name) + " on this device")
        << answer.body;
  }
}

}  // namespace
}  // namespace tavrin
