// The training environment's state as the panel reads it, the making's start on its own thread
// (its release listing held by a loopback server), and the interpreter's report read from the
// stand-in worker.
#include "tavrin/service/page/training/environment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/tls_server.hpp"
#include "tool_fixture.hpp"
#include "worker_fixture.hpp"

using namespace tavrin;
using namespace tavrin::service::page::training;
namespace jobs = tavrin::service::page::jobs;
using J = nlohmann::json;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(EnvironmentState, ARunningStateNoMakingWritesReadsAsTheNodesStop) {
  test_support::TempFolder tmp;
  EXPECT_TRUE(read_environment_state(tmp.path).is_null());
  // JSON cut off in the middle reads as null, just like a missing file.
  test_support::write_all(tmp / "train-env.json", "{\"state\":\"run");
  EXPECT_TRUE(read_environment_state(tmp.path).is_null());

  const std::string left = R"({"state":"running","step":4,"of":5,"doing":"torch","started":7})";
  test_support::write_all(tmp / "train-env.json", left);
  // The whole text is compared, so the order of members counts too: "state" changes in place,
  // "why" is added at the end and the rest stays.
  EXPECT_EQ(read_environment_state(tmp.path).dump(),
            R"({"state":"failed","step":4,"of":5,"doing":"torch","started":7,"why":")" +
                std::string(kStoppedWhileMade) + "\"}");
  // Reading corrects only the answer, not the file.
  EXPECT_EQ(test_support::read_all(tmp / "train-env.json"), left);

  const std::string done =
      R"({"state":"done","step":5,"of":5,"doing":"packages","started":7,"ended":9,"why":null})";
  test_support::write_all(tmp / "train-env.json", done);
  EXPECT_EQ(read_environment_state(tmp.path).dump(), done);
}

struct EnvironmentInstall : fixture::ToolFixture {
  test_support::TempFolder tmp;
};

TEST_F(EnvironmentInstall, OneMakingAtATimeThatEndsWithItsOutcome) {
  // The portable Python's listing waits for the test's word, then does not come.
  ::setenv("TAVRIN_PYTHON_PORTABLE", "1", 1);
  // Set by the test and read by the server's coroutine, hence atomic. It is declared before the
  // server, which refers to it, so it is destroyed after it.
  std::atomic<bool> go{false};
  test_support::TlsLoopbackServer releases(
      tmp / "ca.pem", [&](test_support::TlsLoopbackServer::Stream stream) -> asio::awaitable<void> {
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // Waits on a timer in 50 ms steps, as a blocking wait would hold up the server's own
        // thread.
        while (!go) {
          wait.expires_after(std::chrono::milliseconds(50));
          co_await wait.async_wait(asio::use_awaitable);
        }
        // A complete reply of seven bytes that is not a JSON listing, so the making fails at the
        // listing and not on the connection.
        const std::string offline = "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\noffline";
        co_await asio::async_write(stream, asio::buffer(offline), asio::use_awaitable);
        boost::system::error_code ec;
        // The error goes into `ec`, so a client that has already hung up does not make the
        // coroutine throw.
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      });
  ::setenv("SSL_CERT_FILE", releases.ca_file().c_str(), 1);
  const EnvironmentSources sources{
      "https://127.0.0.1:" + std::to_string(releases.port()) + "/latest", "", "", ""};
  ASSERT_TRUE(start_environment_install(tmp.path, sources));
  EXPECT_TRUE(environment_being_made());
  // The listing is still held back, so the making cannot get past its first step before these
  // checks.
  const OJ running = read_environment_state(tmp.path);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["step"], 1);
  EXPECT_EQ(running["of"], 5);
  EXPECT_FALSE(running.contains("ended") || running.contains("why"));

  // A second start during the making is refused with an error and does not wait for the first.
  auto again = start_environment_install(tmp.path, sources);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(again.error().message, kBeingMade);

  // Let go only after the checks that need a making in progress.
  go = true;
  // The end comes on another thread, so it is polled every 20 ms for up to 30 s; the final state
  // is read only after that.
  ASSERT_TRUE(test_support::eventually([&] { return !environment_being_made(); }, 30s, 20ms));
  ::unsetenv("SSL_CERT_FILE");
  const OJ ended = read_environment_state(tmp.path);
  EXPECT_EQ(ended["state"], "failed");
  EXPECT_EQ(ended["why"], std::string(kNoListing));
  EXPECT_EQ(ended["doing"], "download");
  // The outcome keeps the start time of the running state.
  EXPECT_EQ(ended["started"], running["started"]);
  EXPECT_GE(ended["ended"].get<std::int64_t>(), ended["started"].get<std::int64_t>());
}

using EnvironmentCheck = jobs::fixture::WorkerFixture;

TEST_F(EnvironmentCheck, OneJsonValueInItsTimeIsTheReport) {
  // The plain limit is 400 ms and the sized one 5000 ms, so the same one-second sleep is too late
  // for the first and in time for the second.
  const CheckLimits limits{std::chrono::milliseconds(400), std::chrono::milliseconds(5000)};
  const J value{{"python", "3.12.1"}, {"torch", nullptr}};
  struct Case {
    const char* what;
    J steps;
    bool size;
    bool answered;
  };
  // Blank space around the value and exit code 1 do no harm, but a second value or other text
  // does. The 200,000 spaces are more than a pipe usually holds, so that row passes only if the
  // output is read while the worker still runs.
  const Case cases[] = {
      {"blank lines around, exit code 1",
       J::array({J{{"raw", "\n\n" + value.dump() + "  \n\n"}}, J{{"exit", 1}}}), false, true},
      {"two values", J::array({J{{"line", value}}, J{{"line", value}}}), false, false},
      {"text before", J::array({J{{"raw", "loading\n"}}, J{{"line", value}}}), false, false},
      {"nothing", J::array(), false, false},
      {"late for the plain limit", J::array({J{{"sleep", 1}}, J{{"line", value}}}), false, false},
      {"in time for the sized limit", J::array({J{{"sleep", 1}}, J{{"line", value}}}), true, true},
      {"more than a pipe holds, then the value",
       J::array({J{{"raw", std::string(200'000, ' ')}}, J{{"line", value}}}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scenario({{"environment", c.steps}});
    auto found = environment_check(data, c.size, limits);
    // An assertion and not an expectation, since the next line reads through `found`.
    ASSERT_EQ(found.has_value(), c.answered);
    if (c.answered) EXPECT_EQ(found->dump(), value.dump());
  }
}

TEST_F(EnvironmentCheck, TheStandInReportsItsOwnInterpreter) {
  ::unsetenv("TAVRIN_WORKER_SCENARIO");
  auto plain = environment_check(data, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)["python"].is_string());
  EXPECT_FALSE(plain->contains("size"));
  auto sized = environment_check(data, true);
  ASSERT_TRUE(sized);
  EXPECT_TRUE((*sized)["size"].is_number_unsigned());
}

}  // namespace
