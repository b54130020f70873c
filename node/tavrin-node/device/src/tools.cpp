// Listing a tool server's tools through the worker package.
#include "tavrin/device/tools.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "tavrin/common/json.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/platform/group_run.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;

namespace {

// A time limit as the refusal says it: whole seconds, or milliseconds where it has a part of one.
std::string said(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 != 0) return fmt::format("{} ms", limit.count());
  const auto seconds = limit.count() / 1000;
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

bool holds_package(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / "tavrin_train", ec);
}

// A folder that another user may write to could hold a package planted by them, which the node
// would then run as its own workers.
bool others_can_write(const fs::path& folder) {
  std::error_code ec;
  const fs::perms perms = fs::status(folder, ec).permissions();
  if (ec) return true;
  return (perms & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
}

// The interpreter the system's search path gives before the environment is made: Debian and Ubuntu
// name it "python3" alone.
#ifdef _WIN32
constexpr const char* kSystemPython = "python";
#else
constexpr const char* kSystemPython = "python3";
#endif

fs::path own_program_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

}  // namespace

std::optional<fs::path> find_worker_code(const fs::path& program_folder) {
  // A named folder is the only place looked at: falling back to the search would run another
  // package than the one asked for.
  if (const char* named = std::getenv("TAVRIN_TRAIN")) {
    if (*named && holds_package(named)) return fs::path(named);
    return std::nullopt;
  }
  fs::path folder = program_folder;
  for (int up = 0; up < 4 && !folder.empty(); ++up) {
    const fs::path train = folder / "train";
    if (holds_package(train) && !others_can_write(train) &&
        !others_can_write(train / "tavrin_train"))
      return train;
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

std::optional<fs::path> find_worker_code() { return find_worker_code(own_program_folder()); }

WorkerCommand worker_command(const fs::path& data_dir, const fs::path& code,
                             const fs::path& folder) {
  WorkerCommand c;
  std::error_code ec;
  if (const char* named = std::getenv("TAVRIN_PYTHON"); named && *named)
    c.program = named;
  else if (fs::path env = data_dir / "train-env" / "bin" / "python";
           !data_dir.empty() && fs::exists(env, ec))
    c.program = env.string();
  else
    c.program = kSystemPython;
  // PYTHONPATH names the package's folder alone: an inherited one could put other modules first.
  c.env.push_back("PYTHONPATH=" + code.string());
  // With "-m", Python would put the folder it runs in before the package on its module path.
  c.env.push_back("PYTHONSAFEPATH=1");
  c.folder = folder.empty() ? data_dir : folder;
  // Read anew for every worker, so that a token kept or removed counts from the next one on.
  if (data_dir.empty()) return c;
  if (auto token = read_secret(data_dir, "huggingface")) {
    c.env.push_back("HF_TOKEN=" + *token);
    record_secret_use(data_dir, "huggingface", "a training worker");
  }
  return c;
}

ToolListing read_tool_answer(std::string_view output) {
  auto value = json::read_document(output, [](json::Reader& r) { return r.any(); });
  if (!value) return {std::nullopt, "the server's tools could not be read"};
  const nlohmann::ordered_json& answer = *value;
  auto event = answer.is_object() ? answer.find("event") : answer.end();
  if (event == answer.end() || *event != "listed") {
    auto text = answer.is_object() ? answer.find("text") : answer.end();
    return {std::nullopt, text != answer.end() && text->is_string()
                              ? text->get<std::string>()
                              : std::string("the server did not answer")};
  }
  auto tools = answer.find("tools");
  return {tools == answer.end() ? nlohmann::ordered_json(nullptr) : *tools, {}};
}

ToolListing list_server_tools(const fs::path& data_dir, const nlohmann::ordered_json& request,
                              std::chrono::milliseconds limit) {
  auto code = find_worker_code();
  if (!code) return {std::nullopt, "the training environment is not installed on this computer"};
  WorkerCommand command = worker_command(data_dir, *code);
  auto ran = platform::run_in_group(
      command.program, {"-m", "tavrin_train.toolservers", "list"}, command.env,
      request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), limit,
      command.folder);
  using O = platform::GroupRun::Outcome;
  switch (ran.outcome) {
    case O::NotStarted: return {std::nullopt, "the worker did not start: " + ran.text};
    case O::TimedOut: return {std::nullopt, "the server did not answer in " + said(limit)};
    case O::WriteFailed:
    case O::CollectFailed: return {std::nullopt, ran.text};
    case O::Output: break;
  }
  return read_tool_answer(ran.text);
}

}  // namespace tavrin::device
