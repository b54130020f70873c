// The report setting ("report-to-centre" in the data directory) and the problem log.
#include "tavrin/commands/report.hpp"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/files.hpp"
#include "system_text.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;

// Keeps one optional address in a small file, and appends a JSON line to a log when the process is
// about to end on an unhandled error. Reading the setting gives nothing unless the file holds an
// https address. The crash path runs through one static hook, which problem_log fills and the
// terminate handler reads.
Result<void> write_report_setting(const fs::path& data_dir, const std::optional<std::string>& address) {
  fs::path path = data_dir / "report-to-centre";
  if (address) {
    auto w = write_file_atomic(path, *address + "\n", WriteOptions{WriteOptions{}.mode, false});
    if (!w) return fail(system_text(w.error()));
    return {};
  }
  std::error_code ec;
  // For a file that is not there, remove returns false without an error, so clearing the setting
  // twice succeeds.
  if (!fs::remove(path, ec) && ec) return fail(ec.message());
  return {};
}

std::optional<std::string> read_report_setting(const fs::path& data_dir) {
  auto text = read_text_file(data_dir / "report-to-centre", 64 * 1024);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view t = trim_unicode(*text);
  if (!t.starts_with("https://")) return std::nullopt;
  return std::string(t);
}

namespace {

struct ProblemHook {
  std::string path;
  std::string platform;
  std::terminate_handler earlier = nullptr;
};
ProblemHook& hook() {
  static ProblemHook h;
  return h;
}

void on_terminate() {
  std::string message = "a panic";
  // There is no exception when terminate was called directly; the message then stays "a panic", as
  // it does for a thrown value that is not a std::exception.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
    }
  }
  // The earlier handler gives the usual report and ends the process, so the line goes first.
  std::time_t now = std::time(nullptr);
  std::string line = problem_line(message, hook().platform, now > 0 ? static_cast<long long>(now) : 0) + "\n";
  platform::append_to_file_quietly(hook().path.c_str(), line);
  if (hook().earlier) hook().earlier();
  // Reached with no earlier handler, or if that one returned: a terminate handler must not return.
  std::abort();
}

}  // namespace

std::string problem_line(const std::string& message, const std::string& platform, long long at_unix_s) {
  nlohmann::ordered_json j;
  j["kind"] = "panic";
  j["message"] = message;
  j["version"] = "0.1.0";
  j["platform"] = platform;
  j["at"] = at_unix_s;
  // With replace, an exception text that is not UTF-8 still gives a line; the default would throw,
  // here inside the terminate handler.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void problem_log(const fs::path& data_dir, const std::string& platform) {
  // Path and platform are set before the handler goes in, as it may run from then on.
  hook().path = (data_dir / "problems.jsonl").string();
  hook().platform = platform;
  hook().earlier = std::set_terminate(on_terminate);
}

}  // namespace tavrin::commands
