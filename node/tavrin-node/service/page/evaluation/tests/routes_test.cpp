// The test-set routes called in this process with the stand-in worker package as the worker, on a
// full disk and with an interpreter that does not start: a set whose record cannot be written is
// taken back whole, a vote or an environment that cannot be written is refused while what was kept
// stays, and a run or a fetch whose worker cannot start leaves nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/service/page/evaluation/routes.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/file_size_limit.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::evaluation {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

struct OnAFullDisk : ::testing::Test {
  test_support::TempFolder tmp;
  fs::path data = tmp.path / "data";
  api::Router router = tests_routes({data, {}, {}});

  void SetUp() override {
    fs::create_directories(data);
    ::setenv("TAVRIN_TRAIN",
             (fs::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker").c_str(), 1);
    ::setenv("TAVRIN_PYTHON", "/usr/bin/python3", 1);
    ::unsetenv("TAVRIN_WORKER_SCENARIO");
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_TRAIN");
    ::unsetenv("TAVRIN_PYTHON");
  }

  // The route's answer to a request of this computer's own page.
  api::Response call(api::http::verb method, const std::string& target,
                     const std::string& body = {}) {
    api::Request request;
    request.message = {method, target, 11};
    request.message.set(api::http::field::host, "127.0.0.1:7600");
    request.message.body() = body;
    request.peer = {asio::ip::make_address("127.0.0.1"), 50000};
    request.caller.is_local = true;  // as the guard in front of the routes decides
    auto match = router.match(method, target);
    request.params = match.params;
    asio::io_context io;
    std::optional<api::Response> answer;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { answer = co_await match.handler(std::move(request)); },
        asio::detached);
    io.run();
    return answer.value_or(api::Response{});
  }
  api::Response make(const std::string& name, const fs::path& file) {
    return call(
        api::http::verb::post, "/tests/v1/sets",
        Json{{"name", name}, {"file", file.string()}, {"kind", "language"}, {"check", "exact"}}
            .dump());
  }
};

TEST_F(OnAFullDisk, NothingHalfMadeIsLeftAndNothingKeptIsLost) {
  const fs::path file = tmp.path / "q.jsonl";
  std::ofstream(file) << R"({"question": "q", "answer": "a"})"
                         "\n";
  {
    // Room for the worker's one item, none for the set's record.
    test_support::FileSizeLimit full(80);
    const auto refused = make("Full", file);
    EXPECT_EQ(refused.status, 500u) << refused.body;
    EXPECT_FALSE(fs::exists(data / "tests" / "full"));
  }
  ASSERT_EQ(make("Kept", file).status, 200u);
  const std::string vote = R"({"a": "r-1", "b": "r-2", "n": 1, "better": "r-1"})";
  ASSERT_EQ(call(api::http::verb::post, "/tests/v1/sets/kept/versus", vote).status, 200u);
  const fs::path votes = data / "tests" / "kept" / "versus" / "r-1--r-2.json";
  const std::string before = [&] {
    std::ifstream in(votes);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  {
    test_support::FileSizeLimit full(8);
    const auto refused = call(api::http::verb::post, "/tests/v1/sets/kept/versus",
                              R"({"a": "r-1", "b": "r-2", "n": 2, "better": "tie"})");
    EXPECT_EQ(refused.status, 500u) << refused.body;
    EXPECT_EQ(call(api::http::verb::post, "/tests/v1/sets/kept/environment").status, 500u);
  }
  std::ifstream in(votes);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_EQ(call(api::http::verb::post, "/tests/v1/sets/kept/environment").status, 200u);
}

TEST_F(OnAFullDisk, AWorkerThatCannotStartLeavesNoRunAndNoSet) {
  const fs::path file = tmp.path / "q.jsonl";
  std::ofstream(file) << R"({"question": "q", "answer": "a"})"
                         "\n";
  ASSERT_EQ(make("Set", file).status, 200u);
  ::setenv("TAVRIN_PYTHON", (tmp.path / "no-python").c_str(), 1);
  const auto run = call(api::http::verb::post, "/tests/v1/sets/set/runs");
  EXPECT_EQ(run.status, 500u);
  EXPECT_TRUE(
      Json::parse(run.body)["error"].get<std::string>().starts_with("the worker did not start: "))
      << run.body;
  EXPECT_TRUE(fs::is_empty(data / "tests" / "set" / "runs"));
  const auto fetch = call(api::http::verb::post, "/tests/v1/ready/uzlib");
  EXPECT_EQ(fetch.status, 500u) << fetch.body;
  EXPECT_FALSE(fs::exists(data / "tests" / "uzlib"));
  // The fetch gave its claim back: with an interpreter it fetches.
  ::setenv("TAVRIN_PYTHON", "/usr/bin/python3", 1);
  EXPECT_EQ(call(api::http::verb::post, "/tests/v1/ready/uzlib").status, 200u);
  // Its reader is done with the folder before the test takes it away.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        std::ifstream in(data / "tests" / "uzlib" / "meta.json");
        return Json::parse(in, nullptr, false).value("state", "") == "ready";
      },
      std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tavrin::service::page::evaluation
