// The problems file.
#include "tavrin/service/report/problems.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::service::report {
namespace fs = std::filesystem;
namespace {

// A file the hook fills over years stays far below this; one above it is not read.
constexpr std::uint64_t kProblemsFileLimit = 16u << 20;

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The non-empty lines, in file order; none when the file cannot be read.
std::vector<std::string> problem_lines(const fs::path& data) {
  auto text = read_text_file(data / kProblemsFile, kProblemsFileLimit);
  if (!text) return {};
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!blank(line)) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

// Held while the file is read or rewritten: the problem hook appends only while it can take it, so
// no line is read half written, and none appended meanwhile is lost to the rewrite. A lock that
// cannot be had leaves the file to be read as it is.
platform::File hold_problems(const fs::path& data) {
  auto lock =
      platform::File::open(data / device::kProblemsLockFile, platform::FileAccess::ReadWrite,
                           platform::FileCreation::CreateIfMissing);
  if (!lock || !lock->lock_exclusive()) return {};
  return std::move(*lock);
}

// The hook scrubs a line as it writes it, but a line an earlier program wrote may still hold what
// the scrubbing now removes: the texts of a problem are scrubbed again before they are sent.
void scrub_texts(Json& problem) {
  if (!problem.is_object()) return;
  for (auto& [key, value] : problem.items())
    if (value.is_string()) value = device::scrub_problem_text(value.get<std::string>());
}

}  // namespace

ReadProblems read_problems(const fs::path& data) {
  const platform::File held = hold_problems(data);
  const auto lines = problem_lines(data);
  ReadProblems out;
  out.lines = lines.size();
  const std::size_t taken = std::min(lines.size(), kReportedProblems);
  for (std::size_t i = 0; i < taken; ++i) {
    const auto& line = lines[lines.size() - 1 - i];
    auto value = json::read_document(line, [](json::Reader& r) { return r.any(); });
    if (!value) continue;
    scrub_texts(*value);
    out.values.push_back(std::move(*value));
  }
  return out;
}

void drop_reported_problems(const fs::path& data, std::size_t count) {
  const platform::File held = hold_problems(data);
  const auto lines = problem_lines(data);
  const fs::path path = data / kProblemsFile;
  if (lines.size() <= count) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  std::string kept;
  for (std::size_t i = count; i < lines.size(); ++i) kept += lines[i] + "\n";
  (void)write_file_atomic(path, kept, WriteOptions{WriteOptions{}.mode, false});
}

}  // namespace tavrin::service::report
