// The job reader's engine against the stand-in worker's scripted outputs, run as real child
// processes: how it cuts and believes lines, and what it leaves of the worker once it has ended.
#include "tavrin/service/page/jobs/job_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "reader_cases.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "worker_fixture.hpp"

using namespace tavrin;
using namespace tavrin::service::page::jobs;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The engine's own row for these tests: every line's event kept in "seen" in order, the end
// marked "ended".
ReaderRow seen_row(bool every_json = false) {
  ReaderRow row;
  row.every_json = every_json;
  row.on_line = [](nlohmann::ordered_json& s, const WorkerLine& l) {
    s["seen"].push_back(l.event.empty() ? l.value : nlohmann::ordered_json(l.event));
    return true;
  };
  row.at_end = [](nlohmann::ordered_json& s, std::int64_t) {
    s["ended"] = true;
    return true;
  };
  return row;
}

using ReaderTable = fixture::WorkerFixture;
using fixture::line;
using fixture::raw;

// The lines as the engine cuts and believes them, whatever the kind.
TEST_F(ReaderTable, TheLinesOfAnOutput) {
  const std::vector<fixture::ReaderCase> cases = {
      {"crlf and a last line without a line feed",
       [](const fs::path&) { return seen_row(); },
       "gather",
       {raw("{\"event\":\"step\",\"n\":1}\r\n"), raw("{\"event\":\"done\",\"k\":2}")},
       J::object(),
       {{"seen", {"step", "done"}}, {"ended", true}}},
      {"lines that are no JSON or have no event are passed over",
       [](const fs::path&) { return seen_row(); },
       "gather",
       {raw("not json\n"), line({{"event", 7}}), line({{"n", 1}}), line({{"event", "tick"}})},
       J::object(),
       {{"seen", {"tick"}}}},
      {"invalid utf-8 ends the reading",
       [](const fs::path&) { return seen_row(); },
       "gather",
       {line({{"event", "a"}}), raw("{\"event\":\"x\",\"t\":\"\xc3\xbf\"}\n"),
        line({{"event", "done"}})},
       J::object(),
       {{"seen", {"a"}}, {"ended", true}}},
      {"an over-long line is dropped, later lines count",
       [](const fs::path&) { return seen_row(); },
       "gather",
       {J{{"long_line", (16 << 20) + 1}}, line({{"event", "done"}})},
       J::object(),
       {{"seen", {"done"}}}},
      {"ten megabytes of output",
       [](const fs::path&) { return seen_row(); },
       "gather",
       {J{{"repeat", 10240}, {"raw", std::string(1023, 'y') + "\n"}}, line({{"event", "done"}})},
       J::object(),
       {{"seen", {"done"}}}},
      {"a crash settles the job",
       [](const fs::path&) { return seen_row(); },
       "gather",
       {line({{"event", "tick"}}), J{{"crash", true}}},
       J::object(),
       {{"seen", {"tick"}}, {"ended", true}}},
      {"every JSON line for a row that asks for them",
       [](const fs::path&) { return seen_row(true); },
       "gather",
       {raw("not json\n"), line({{"n", 1}}), line({{"event", "done"}})},
       J::object(),
       {{"seen", {{{"n", 1}}, "done"}}}},
  };
  fixture::read_cases(*this, cases);
}

TEST_F(ReaderTable, AWaitedWorkerLeavesTheServicesRecords) {
  // Its process id is free once it has been waited for: a record kept past that would show
  // whatever process takes the id next as this job's live worker.
  scenario({{"gather", {line({{"event", "done"}})}}});
  const auto list_table = fixture::lasting_list();
  auto& list = *list_table;
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "held by the reader");
    JobReading reading;
    reading.row = seen_row();
    auto process = start("gather", {"run"});
    const auto pid = static_cast<std::uint32_t>(process.pid());
    device::register_worker({"job", tmp / "worker.log", std::nullopt, "job", pid});
    reading.output = process.take_output();
    reading.state = {{"state", "running"}};
    reading.state_file = tmp / "meta.json";
    if (listed) {
      reading.list = list_table;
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
