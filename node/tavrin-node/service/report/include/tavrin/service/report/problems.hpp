#pragma once
// The problems file ("problems.jsonl" in the data folder): the program's problem hook appends one
// JSON line per fatal error; the report carries the newest lines and, once delivered, removes the
// lines it counted, leaving those written since.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "tavrin/device/report_setting.hpp"
#include "tavrin/service/report/body.hpp"

namespace tavrin::service::report {

using device::kProblemsFile;
// The report carries at most this many problems.
inline constexpr std::size_t kReportedProblems = 50;

struct ReadProblems {
  std::vector<Json> values;  // the newest lines that are JSON, newest first, their texts scrubbed
  std::size_t lines = 0;     // every non-empty line of the file
};

// A missing, unreadable or oversized file reads as empty.
ReadProblems read_problems(const std::filesystem::path& data);

// After a delivered report: drops the first `count` non-empty lines, rewriting the file with the
// rest or deleting it when none is left. Failures are ignored; the next report tries again.
void drop_reported_problems(const std::filesystem::path& data, std::size_t count);

}  // namespace tavrin::service::report
