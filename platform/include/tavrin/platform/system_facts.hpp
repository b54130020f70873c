#pragma once
// Facts about this computer and its user's folders, as the node reports and uses them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

// The user's data folder: $XDG_DATA_HOME when set to an absolute path, else ~/.local/share,
// else "." when there is no home folder.
std::filesystem::path user_data_folder();
// The node's data folder when `serve` is given no other: "tavrin" in the user's data folder. The
// desktop app writes its presence file there.
std::filesystem::path node_default_data_folder();
// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config, else ".".
std::filesystem::path user_config_folder();
// The user's state folder (logs and the like): $XDG_STATE_HOME when absolute, else ~/.local/state,
// else ".".
std::filesystem::path user_state_folder();
// This program's own file, when the system tells it.
std::optional<std::filesystem::path> executable_path();

enum class Priority { Normal, Idle, BelowNormal };
// Lowers the scheduling priority of this process (a nice value); errors are ignored. A process that
// leads its session lowers its session's scheduling group too, where the system groups by session.
void set_process_priority(Priority priority);
// Where the system shares the processors out by session first (Linux's automatic grouping), a
// priority only orders a process against the others of its session: this makes the process the
// leader of a session of its own, so that a priority set after it weighs against every other
// program's. For a helper that needs no terminal (the engine); errors are ignored.
void take_own_scheduling_group();

std::string host_name();
// The id of this start of the running system, shared by every process on this computer (its
// containers included) and by no other computer; empty when the system tells none.
std::string boot_id();
// Seconds since the computer started; 0 when the system does not tell.
std::uint64_t uptime_seconds();
// The system's long version text, e.g. "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64".
std::string os_long_version();
// The brand text of the first processor, trimmed; empty when none is listed.
std::string cpu_brand();
// Physical cores, when the system tells them.
std::optional<std::uint64_t> physical_cores();
std::uint64_t logical_processors();
// The numbers of the logical processors this process may run on, in order; empty when the system
// does not tell.
std::vector<unsigned> usable_processors();
// The same of another process (its main thread); empty when the system does not tell.
std::vector<unsigned> usable_processors_of(std::uint32_t pid);
std::uint64_t memory_total_bytes();

struct CpuFeatures {
  bool sse42 = false, avx = false, avx2 = false, fma = false, f16c = false, bmi2 = false;
};
// Detected once per process.
const CpuFeatures& cpu_features();

// One efficiency class per physical core (higher is faster): Intel's hybrid core types, or the
// capacity that the kernel gives each core; empty when the system tells nothing.
std::vector<std::uint32_t> core_efficiency_classes();

}  // namespace tavrin::platform
