// The serve workers with the stand-in worker package as real child processes: a worker started
// once and kept, replaced when its weights change or it has ended, the load and answer limits that
// end a worker which does not speak, a slow start of one name that holds up no other, and the
// failed exchanges that drop a worker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/vision/served_workers.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A PNG's signature and IHDR: all the stand-in reads of a picture.
// Whether the worker's process ends within a few seconds (a kill takes a moment to land).
bool ends(ServedWorker& worker) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    if (!worker.running()) return true;
  return false;
}

std::string png_head(std::uint32_t width, std::uint32_t height) {
  std::string head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>(v >> shift));
  return head + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
}

struct ServedWorkersTest : ::testing::Test {
  test_support::TempFolder tmp;
  fs::path data = tmp / "data";
  fs::path picture = tmp / "a.png";
  ServedWorkers workers;
  VisionLimits limits{std::chrono::milliseconds(20'000), std::chrono::milliseconds(20'000)};

  void SetUp() override {
    fs::create_directories(data);
    ::setenv("TAVRIN_TRAIN",
             (fs::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker").c_str(), 1);
    ::setenv("TAVRIN_PYTHON", "/usr/bin/python3", 1);
    ::setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
    ::setenv("TAVRIN_WORKER_SCENARIO", (tmp / "scenario.json").c_str(), 1);
    scenario(nlohmann::json::object());
    test_support::write_all(picture, png_head(640, 480));
  }
  void TearDown() override {
    for (const char* name :
         {"TAVRIN_TRAIN", "TAVRIN_PYTHON", "XDG_DATA_HOME", "TAVRIN_WORKER_SCENARIO"})
      ::unsetenv(name);
  }
  void scenario(const nlohmann::json& steps) {
    nlohmann::json by_module = nlohmann::json::object();
    if (!steps.is_null()) by_module["vision_serve"] = steps;
    test_support::write_all(tmp / "scenario.json", by_module.dump());
  }
  Result<nlohmann::ordered_json> detect(const std::string& name,
                                        const std::string& weights = "ready:yolo11n",
                                        double conf = 0.25) {
    return detect_on_served(workers, data, name, weights, picture, conf, limits);
  }
};

TEST_F(ServedWorkersTest, AWorkerIsKeptAndReplacedWhenItsSpecChangesOrItEnded) {
  scenario(nullptr);
  auto first = workers.worker_for(data, "a", "ready:yolo11n", limits);
  ASSERT_TRUE(first) << first.error().message;
  auto answer = detect("a");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["width"], 640);
  EXPECT_EQ((*answer)["height"], 480);
  EXPECT_EQ((*answer)["boxes"].size(), 3u);
  auto again = workers.worker_for(data, "a", "ready:yolo11n", limits);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(workers.names(), std::set<std::string>{"a"});

  auto other = workers.worker_for(data, "a", "ready:yolo11n-seg", limits);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_TRUE(ends(**first));
  auto segments = detect("a", "ready:yolo11n-seg", 0.9);
  ASSERT_TRUE(segments);
  EXPECT_EQ((*segments)["task"], "segment");
  EXPECT_EQ((*segments)["boxes"].size(), 1u);

  // Killed between two pictures: the next starts a fresh worker.
  (*other)->kill();
  ASSERT_TRUE(ends(**other));
  auto fresh = workers.worker_for(data, "a", "ready:yolo11n-seg", limits);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *other);
  EXPECT_TRUE(detect("a", "ready:yolo11n-seg"));

  workers.remove("a");
  EXPECT_TRUE(workers.names().empty());
  EXPECT_TRUE(ends(**fresh));
}

TEST_F(ServedWorkersTest, AWorkerThatDoesNotSayItIsReady) {
  struct Case {
    const char* name;
    nlohmann::json steps;
    std::string error;
  };
  const Case cases[] = {
      {"its own error", {{{"line", {{"error", "no such weights"}}}}}, "no such weights"},
      {"not ready", {{{"line", {{"ready", false}}}}}, "the model did not load"},
      {"ready as a string", {{{"line", {{"ready", "true"}}}}}, "the model did not load"},
      {"garbage", {{{"raw", "loading weights...\n"}}}, "the model did not load"},
      {"ended silently", {{{"exit", 0}}}, "the model did not load"},
      {"hangs", {{{"hang", true}}}, "the model did not load"},
  };
  limits.load = 5000ms;  // room for a slow start of Python; only the hang waits it out
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.steps);
    auto worker = workers.worker_for(data, "a", "ready:yolo11n", limits);
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().message, c.error);
    EXPECT_TRUE(workers.names().empty());
  }
  // Weights the stand-in cannot load, by its own words.
  scenario(nullptr);
  auto missing = workers.worker_for(data, "a", (tmp / "no-such.pt").string(), limits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no checkpoint at " + (tmp / "no-such.pt").string());

  ::setenv("TAVRIN_TRAIN", (tmp / "nowhere").c_str(), 1);
  auto none = workers.worker_for(data, "a", "ready:yolo11n", limits);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the training environment is not installed on this computer");
}

TEST_F(ServedWorkersTest, FailedExchangesDropTheWorker) {
  struct Case {
    const char* name;
    nlohmann::json steps;
    std::string error;
  };
  const Case cases[] = {
      {"hangs on the picture",
       {{{"line", {{"ready", true}}}}, {{"hang", true}}},
       "the model did not answer"},
      {"answers no JSON",
       {{{"line", {{"ready", true}}}}, {{"raw", "{oops\n"}}, {{"hang", true}}},
       "the model's answer could not be read"},
      {"answers a line too long to hold",
       {{{"line", {{"ready", true}}}}, {{"long_line", 17 << 20}}, {{"hang", true}}},
       "the model's answer could not be read"},
  };
  limits.answer = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.steps);
    auto worker = workers.worker_for(data, "a", "ready:yolo11n", limits);
    ASSERT_TRUE(worker) << worker.error().message;
    auto answer = detect("a");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.error);
    EXPECT_TRUE(workers.names().empty());
    // Dropped, it goes with its last holder.
    std::weak_ptr<ServedWorker> held = *worker;
    worker = fail("dropped");
    EXPECT_TRUE(held.expired());
  }
  // A worker that ends with the picture's line unanswered.
  scenario({{{"line", {{"ready", true}}}}, {{"exit", 0}}});
  auto ended = detect("b");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "the model's worker ended");
  EXPECT_TRUE(workers.names().empty());
}

TEST_F(ServedWorkersTest, ASlowStartHoldsUpNoOtherName) {
  scenario(nullptr);
  ASSERT_TRUE(detect("fast"));
  scenario({{{"hang", true}}});
  limits.load = 8000ms;
  auto slow = std::async(std::launch::async, [&] { return detect("slow"); });
  // Once the slow start is under way, the running name still answers, and is listed.
  std::this_thread::sleep_for(300ms);
  auto fast = detect("fast");
  ASSERT_TRUE(fast) << fast.error().message;
  EXPECT_EQ(workers.names(), std::set<std::string>{"fast"});
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  auto failed = slow.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the model did not load");
}

}  // namespace
}  // namespace tavrin::service::page::vision
