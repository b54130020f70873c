#pragma once
// The agent supervisor: the node program started beside the app when no agent answers, with its
// output appended to a log rotated past 16 MiB, and stopped at the end with its process group and
// every leftover process that runs from the agent folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tavrin/desktop/core/connect_client.hpp"
#include "tavrin/platform/process.hpp"

namespace tavrin::desktop::core {

// The agent process this app started, if any; its lock is held only to put or take the handle.
class AgentSlot {
 public:
  void put(std::optional<platform::ChildProcess> child);
  std::optional<platform::ChildProcess> take();
  bool holding();
  // The exit status of the process held, once it has ended (reaping it); none while it runs or
  // when the slot is empty.
  std::optional<int> ended();

 private:
  std::mutex mutex_;
  std::optional<platform::ChildProcess> child_;
};

// Where the agent's files lie: the folder "agent" beside the program.
struct AgentFiles {
  std::filesystem::path folder;

  std::filesystem::path node() const { return folder / "tavrin-node"; }
  std::filesystem::path engine() const { return folder / "tavrin-engine"; }
  std::filesystem::path panel() const { return folder / "panel"; }
  // From the folder that holds the program, made canonical (the system names processes' files
  // by resolved paths).
  static std::optional<AgentFiles> beside(const std::filesystem::path& program_folder);
};

inline constexpr std::uint64_t kLogRotateBytes = std::uint64_t{16} << 20;
inline constexpr int kStopLooks = 20;
inline constexpr auto kStopLookPause = std::chrono::milliseconds(500);

// Sets "agent.log" aside as "agent.old.log" (replacing it) when it is larger than 16 MiB; true
// when it did.
bool rotate_agent_log(const std::filesystem::path& log_folder);

// The agent this app started, none when one answered already; or why it could not start (a
// missing program, say), as one line of English.
using AgentStart = std::expected<std::optional<platform::ChildProcess>, std::string>;

// Starts the agent unless one answers GetCluster. A log that cannot be made leaves the agent
// without one.
AgentStart start_agent(const AgentAddress& agent,
                       const std::optional<std::filesystem::path>& program_folder,
                       const std::optional<std::filesystem::path>& log_folder);

// Stops the agent held in the slot, if any: its group, then it, waited for; then up to 20 looks,
// 500 ms apart, for this user's processes that run a program inside the agent folder, each killed.
void stop_agent(AgentSlot& slot, const std::optional<std::filesystem::path>& program_folder);

// True when `path` lies inside `folder`, compared by whole path components.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tavrin::desktop::core
