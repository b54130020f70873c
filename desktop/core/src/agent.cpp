// Starting the agent beside the app and stopping the one it started, leftovers included.
#include "tavrin/desktop/core/agent.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "tavrin/platform/process_table.hpp"
#include "tavrin/platform/this_process.hpp"

namespace tavrin::desktop::core {

namespace fs = std::filesystem;

void AgentSlot::put(std::optional<platform::ChildProcess> child) {
  std::lock_guard lock(mutex_);
  child_ = std::move(child);
}

std::optional<platform::ChildProcess> AgentSlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<platform::ChildProcess> out = std::move(child_);
  child_.reset();
  return out;
}

bool AgentSlot::holding() {
  std::lock_guard lock(mutex_);
  return child_.has_value();
}

std::optional<int> AgentSlot::ended() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->try_wait();
}

std::optional<AgentFiles> AgentFiles::beside(const fs::path& program_folder) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(program_folder, ec);
  if (ec || folder.empty()) return std::nullopt;
  return AgentFiles{folder / "agent"};
}

bool rotate_agent_log(const fs::path& log_folder) {
  const fs::path log = log_folder / "agent.log";
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (ec || size <= kLogRotateBytes) return false;
  fs::rename(log, log_folder / "agent.old.log", ec);
  return !ec;
}

AgentStart start_agent(const AgentAddress& agent, const std::optional<fs::path>& program_folder,
                       const std::optional<fs::path>& log_folder) {
  if (get_cluster(agent)) return std::nullopt;
  const auto files = program_folder ? AgentFiles::beside(*program_folder) : std::nullopt;
  if (!files) return std::unexpected("the app's own folder, which holds the agent, is not known");
  const std::vector<std::string> args{
      "serve", "--api", agent.api, "--listen", agent.peers, "--panel", files->panel().string()};
  platform::SpawnOptions options;
  options.env = {"TAVRIN_ENGINE=" + files->engine().string()};
  options.input_closed = true;
  options.own_group = true;
  std::optional<fs::path> log;
  if (log_folder) {
    std::error_code ec;
    fs::create_directories(*log_folder, ec);
    if (!ec) {
      rotate_agent_log(*log_folder);
      log = *log_folder / "agent.log";
    }
  }
  if (log) {
    platform::SpawnOptions logged = options;
    logged.output_append_file = *log;
    logged.env.push_back("TAVRIN_LOG=" + log->string());
    if (auto child = platform::ChildProcess::spawn(files->node().string(), args, logged))
      return std::move(*child);
    // A log that cannot be opened leaves the agent without one; a program that is missing fails
    // the same way again below.
  }
  auto child = platform::ChildProcess::spawn(files->node().string(), args, options);
  if (!child) return std::unexpected(child.error().message);
  return std::move(*child);
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    // A trailing separator leaves an empty last component.
    if (fi->empty() && std::next(fi) == f.end()) break;
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  return pi != p.end() && !pi->empty();
}

void stop_agent(AgentSlot& slot, const std::optional<fs::path>& program_folder) {
  auto child = slot.take();
  if (!child) return;
  // The group first, then the agent itself; the handle knows once it is reaped and signals no
  // more after that.
  child->kill();
  child->wait();
  child.reset();
  if (!program_folder) return;
  const auto files = AgentFiles::beside(*program_folder);
  if (!files) return;
  const std::uint32_t me = platform::this_user_id();
  const std::uint32_t self = platform::this_process_id();
  for (int look = 0; look < kStopLooks; ++look) {
    std::vector<std::uint32_t> found;
    for (const auto& entry : platform::process_table()) {
      if (entry.pid == self || entry.owner != me) continue;
      const auto exe = platform::process_executable(entry.pid);
      if (exe && lies_inside(*exe, files->folder)) found.push_back(entry.pid);
    }
    if (found.empty()) return;
    for (const auto pid : found) platform::kill_process(pid);
    std::this_thread::sleep_for(kStopLookPause);
  }
}

}  // namespace tavrin::desktop::core
