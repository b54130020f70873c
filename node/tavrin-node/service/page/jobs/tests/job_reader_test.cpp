// Every reader kind against the stand-in worker's scripted outputs, run as real child processes.
#include "tavrin/service/page/jobs/job_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tavrin/device/host.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "worker_fixture.hpp"

using namespace tavrin;
using namespace tavrin::service::page::jobs;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct ReaderCase {
  const char* name;
  ReaderKind kind;
  const char* module;
  J steps;
  J start;     // the state the starter wrote
  J expected;  // members the settled state must hold; "<set>" for any value but null
  std::vector<std::string> absent = {};
};

J line(J value) { return J{{"line", std::move(value)}}; }
J raw(std::string text) { return J{{"raw", std::move(text)}}; }

// Whether `state` holds every member of `expected`.
void expect_holds(const J& state, const J& expected, const std::string& name) {
  for (const auto& [key, want] : expected.items()) {
    ASSERT_TRUE(state.contains(key)) << name << ": no " << key << " in " << state.dump();
    if (want == "<set>")
      EXPECT_FALSE(state[key].is_null()) << name << ": " << key;
    else
      EXPECT_EQ(state[key], want) << name << ": " << key << " in " << state.dump();
  }
}

using ReaderTable = fixture::WorkerFixture;

TEST_F(ReaderTable, ScriptedOutputsSettleEachKind) {
  const J running = {{"state", "running"}};
  const std::string stopped_early = "the worker stopped before it finished";
  const std::vector<ReaderCase> cases = {
      {"crlf and a last line without a line feed",
       ReaderKind::Vision,
       "gather",
       {raw("{\"event\":\"step\",\"n\":1}\r\n"), raw("{\"event\":\"done\",\"k\":2}")},
       running,
       {{"state", "done"},
        {"last", {{"event", "step"}, {"n", 1}}},
        {"result", {{"event", "done"}, {"k", 2}}},
        {"ended", "<set>"}}},
      {"unknown event then the end",
       ReaderKind::Vision,
       "gather",
       {raw("not json\n"), line({{"event", 7}}), line({{"event", "tick"}})},
       running,
       {{"state", "stopped"}, {"last", {{"event", "tick"}}}, {"ended", "<set>"}}},
      {"invalid utf-8 ends the reading",
       ReaderKind::Vision,
       "gather",
       {raw("{\"event\":\"x\",\"t\":\"\xc3\xbf\"}\n"), line({{"event", "done"}})},
       running,
       {{"state", "stopped"}},
       {"result", "last"}},
      {"failed without text, after done",
       ReaderKind::Vision,
       "autolabel",
       {line({{"event", "done"}}), line({{"event", "failed"}})},
       running,
       {{"state", "failed"}, {"why", nullptr}}},
      {"an over-long line is dropped, later lines count",
       ReaderKind::Vision,
       "gather",
       {J{{"long_line", (16 << 20) + 1}}, line({{"event", "done"}})},
       running,
       {{"state", "done"}},
       {"last"}},
      {"ten megabytes of output",
       ReaderKind::Vision,
       "gather",
       {J{{"repeat", 10240}, {"raw", std::string(1023, 'y') + "\n"}}, line({{"event", "done"}})},
       running,
       {{"state", "done"}}},
      {"crash without a closing line",
       ReaderKind::Vision,
       "gather",
       {line({{"event", "tick"}}), J{{"crash", true}}},
       running,
       {{"state", "stopped"}}},
      {"batch waits, runs, ends early",
       ReaderKind::Batch,
       "batch",
       {line({{"event", "waiting"}, {"until", 5}}), line({{"event", "item"}, {"answered", 1}})},
       running,
       {{"state", "stopped"},
        {"until", nullptr},
        {"answered", 1},
        {"why", "the worker stopped before it finished: resume it to go on"}}},
      {"batch done with stopped",
       ReaderKind::Batch,
       "batch",
       {line({{"event", "done"}, {"stopped", true}, {"answered", 3}, {"failed", 0}})},
       running,
       {{"state", "stopped"}, {"answered", 3}, {"ended", "<set>"}}},
      {"synthetic data exits without a closing line",
       ReaderKind::Synth,
       "synth",
       {line({{"event", "item"}, {"kept", 2}}), J{{"exit", 0}}},
       running,
       {{"state", "failed"}, {"kept", 2}, {"why", stopped_early}}},
      {"stream ends without a stop",
       ReaderKind::Stream,
       "stream",
       {line({{"event", "tick"}, {"frames", 9}})},
       running,
       {{"state", "failed"},
        {"frames", 9},
        {"why", "the stream broke off: the worker stopped reading it"}}},
      {"test run result without its event",
       ReaderKind::TestRun,
       "evaluate",
       {line({{"event", "started"}, {"items", 4}}),
        line({{"event", "done"}, {"model", "m"}, {"score", 3}})},
       running,
       {{"state", "done"}, {"of", 4}, {"model", "m"}, {"result", {{"model", "m"}, {"score", 3}}}}},
      {"test run ends early",
       ReaderKind::TestRun,
       "evaluate",
       {line({{"event", "item"}})},
       running,
       {{"state", "failed"}, {"why", stopped_early}},
       {"ended"}},
      {"fetch ends after progress only",
       ReaderKind::Fetch,
       "ready",
       {J{{"write_arg", 2}, {"text", "{}\n"}}, line({{"event", "fetching"}, {"done", 1}})},
       {{"state", "fetching"}},
       {{"state", "failed"}, {"done", 1}, {"why", stopped_early}},
       {"ended"}},
      {"knowledge built",
       ReaderKind::Knowledge,
       "knowledge",
       {line({{"event", "read"}, {"done", 1}, {"of", 2}}), line({{"event", "built"}, {"n", 2}})},
       nullptr,
       {{"state", "ready"}, {"name", "docs"}, {"summary", {{"event", "built"}, {"n", 2}}}}},
      {"scan unchanged, then two versions",
       ReaderKind::Scan,
       "data",
       {line({{"event", "scanned"}, {"change", {{"same", true}}}}),
        line({{"event", "scanned"}, {"rows", 1}}), line({{"event", "scanned"}, {"rows", 2}})},
       {{"state", "reading"}, {"versions", J::array()}},
       {{"state", "ready"}, {"checked", "<set>"}}},
      {"export done without a format",
       ReaderKind::Export,
       "publish",
       {line({{"event", "stage"}, {"stage", "pack"}}),
        line({{"event", "done"}, {"path", "/x"}, {"bytes", 5}})},
       {{"state", "running"}, {"format", "gguf"}},
       {{"state", "done"},
        {"stage", "pack"},
        {"format", "gguf"},
        {"bytes", 5},
        {"ended", "<set>"}}},
      {"export ends early",
       ReaderKind::Export,
       "publish",
       {},
       {{"state", "running"}},
       {{"state", "failed"},
        {"why", "the worker stopped before it finished; its words are in export.log"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A list of one step reads as that step in braces, and none as null.
    J steps = c.steps.is_array() ? c.steps : c.steps.is_null() ? J::array() : J::array({c.steps});
    scenario({{c.module, steps}});
    const fs::path folder = tmp / "job";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path state_file =
        folder / (c.kind == ReaderKind::Export ? "export.json" : "meta.json");
    if (c.kind == ReaderKind::Knowledge)
      write_meta_json(folder, {{"name", "docs"}, {"state", "reading"}});
    const fs::path kept = folder / "v3";
    fs::create_directories(kept);
    bool ended = false;
    JobReading reading;
    reading.kind = c.kind;
    reading.process =
        start("" + std::string(c.module), {"run", "x", (folder / "set.jsonl").string()});
    reading.output = reading.process->take_output();
    reading.state = c.start;
    reading.state_file = state_file;
    reading.folder = folder;
    reading.kept_copy = kept;
    reading.version = 3;
    reading.which = "export";
    reading.at_end = [&ended] { ended = true; };
    read_job_output(std::move(reading));
    EXPECT_TRUE(ended);
    const J state = read_json_file(state_file);
    expect_holds(state, c.expected, c.name);
    for (const auto& key : c.absent) EXPECT_FALSE(state.contains(key)) << c.name << ": " << key;
    if (c.kind == ReaderKind::Fetch) EXPECT_FALSE(fs::exists(folder / "set.jsonl"));
    if (c.kind == ReaderKind::Scan) {
      EXPECT_FALSE(fs::exists(kept));
      ASSERT_EQ(state["versions"].size(), 2u);
      EXPECT_EQ(state["versions"][0]["n"], 3);
      EXPECT_EQ(state["versions"][1]["n"], 3);
      EXPECT_EQ(state["versions"][1]["summary"], J({{"rows", 2}}));
      // Each version written as number, time, summary, in that order.
      const std::string text = test_support::read_all(state_file);
      const std::size_t at = text.find(R"({"n":3,"at":)");
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_NE(text.find(R"(,"summary":{"rows":1}})", at), std::string::npos) << text;
    }
  }
}

TEST_F(ReaderTable, TrainingEventsKeepEveryJsonLine) {
  scenario({{"", {line({{"event", "step"}}), raw("noise\n"), line({{"loss", 1.5}})}}});
  JobReading reading;
  reading.kind = ReaderKind::Training;
  reading.process = start("", {"run"});
  reading.output = reading.process->take_output();
  reading.state_file = tmp / "events.jsonl";
  read_job_output(std::move(reading));
  EXPECT_EQ(test_support::read_all(tmp / "events.jsonl"), "{\"event\":\"step\"}\n{\"loss\":1.5}\n");
}

TEST_F(ReaderTable, AWaitedWorkerLeavesTheServicesRecords) {
  // Its process id is free once it has been waited for: a record kept past that would show
  // whatever process takes the id next as this job's live worker.
  scenario({{"gather", {line({{"event", "done"}})}}});
  auto& list = fixture::lasting_list();
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "held by the reader");
    JobReading reading;
    reading.kind = ReaderKind::Vision;
    auto process = start("gather", {"run"});
    const auto pid = static_cast<std::uint32_t>(process.pid());
    device::register_worker({"job", tmp / "worker.log", std::nullopt, "vision", pid});
    reading.output = process.take_output();
    reading.state = {{"state", "running"}};
    reading.state_file = tmp / "meta.json";
    if (listed) {
      reading.list = &list;
      reading.key = "job";
      list.insert("job", std::move(process));
    } else {
      reading.process = std::move(process);
    }
    read_job_output(std::move(reading));
    const auto kept = device::list_workers();
    EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [&](const device::WorkerRecord& w) {
      return w.pid == pid && !w.ended;
    }));
  }
}

}  // namespace
