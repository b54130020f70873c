// The worker calls on a data set's versions against the stand-in worker package.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/data/version_calls.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::data::version_calls_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using CallsTest = jobs::fixture::WorkerFixture;

// Runs restore_call and sample_call against a scripted worker: scenario sets what the worker does
// next, and the test then checks the call's result and the files it left. The fixture supplies the
// data and tmp folders.
TEST_F(CallsTest, RestoreEmptiesTheFolderAndMarksOnlyAWholeLayOut) {
  const fs::path laid = data / "laid";
  fs::create_directories(laid);
  test_support::write_all(laid / "old.txt", "half");
  scenario({{"data", {{{"mkdir_arg", 3}}, {{"line", {{"event", "restored"}}}}}}});
  auto done = restore_call(data, data / "set", data / "set" / "v1", laid);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(fs::exists(laid / "old.txt"));
  EXPECT_TRUE(fs::exists(laid / ".whole"));

  // Clears the marker of the first restore too, so a .whole found below could only come from a
  // failed one.
  fs::remove_all(laid);
  scenario({{"data", {{{"line", {{"event", "failed"}, {"text", ""}}}}}}});
  // A failure the worker reports keeps its own text, even an empty one; the fixed sentence below
  // is for output that holds no event.
  EXPECT_EQ(restore_call(data, data / "set", data / "set" / "v1", laid).error().message, "");
  EXPECT_FALSE(fs::exists(laid / ".whole"));
  scenario({{"data", {{{"raw", "no json"}}}}});
  EXPECT_EQ(restore_call(data, data / "set", data / "set" / "v1", laid).error().message,
            "the version was not laid out");
}

TEST_F(CallsTest, AWorkerThatCannotStart) {
  ::setenv("TAVRIN_PYTHON", (tmp / "no-python").c_str(), 1);
  EXPECT_EQ(sample_call(data, data / "set", 1, "text"), nullptr);
}

}  // namespace tavrin::service::page::data::version_calls_test
