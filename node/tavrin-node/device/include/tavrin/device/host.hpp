#pragma once
// The local API about this computer, "/host/v1": the overview, the node's own services and their
// logs, stopping one of the node's own processes, and the listening ports; with the steps the
// routes are made of, kept apart so that each can be checked on fixed input.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/device/host_state.hpp"
#include "tavrin/platform/disks.hpp"

namespace tavrin::device {

// The application version that the node service keeps; empty when none is known.
using VersionText = std::function<std::string()>;

// Registers GET "/host/v1", GET "/host/v1/ports", POST "/host/v1/processes/{pid}/stop", GET
// "/host/v1/services" and GET "/host/v1/services/{key}/log", each answering only this device's own
// page (403 with an empty body for any other caller). Starts the host sampler on its first call.
api::Router host_routes(VersionText version);

// ---- overview

// The overview's process list: busiest first (by processor, then memory, both descending; a
// processor share that is not a number last), at most 30, and how many there were.
struct ProcessList {
  nlohmann::json rows = nlohmann::json::array();
  std::size_t count = 0;
};
ProcessList busiest_processes(const HostState& state, std::uint32_t self,
                              std::optional<std::uint32_t> self_owner);

// The disks the overview shows, in the system's order: none of size 0, none under the system's own
// mount points, one per disk name (the first wins).
std::vector<platform::Disk> overview_disks(std::vector<platform::Disk> disks);

// The whole GET "/host/v1" answer from the state and the facts read for the request.
struct HostFacts {
  std::string host, os, node;
  std::uint64_t uptime = 0;
  std::vector<platform::Disk> disks;
};
nlohmann::json host_overview(const HostState& state, std::uint32_t self, const HostFacts& facts);

// ---- services, logs, stopping

// One running worker of the node (a training or batch job's process).
struct WorkerRecord {
  std::string name;
  std::filesystem::path log;
  std::optional<std::string> stop;  // the route that stops its job
  std::string kind;
  std::uint32_t pid = 0;
  // Waited for: its process id may name another process since, which is not this worker.
  bool ended = false;
};
// Adds a started worker; the newest 32 are kept, oldest first.
void register_worker(WorkerRecord record);
// Marks the oldest live record of the process id ended, once its worker has been waited for: it
// leaves the services and is never stopped by that id again; its log stays readable while the
// record is kept.
void end_worker(std::uint32_t pid);
std::vector<WorkerRecord> list_workers();

// The last `limit` bytes of a file as text (invalid UTF-8 replaced, line ends made single line
// feeds, no line end after the last line), and whether the file was longer; none when it cannot
// be read.
struct FileTail {
  std::string text;
  bool cut = false;
};
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::uint64_t limit);

// The dates `day` minus each offset from `to` - 1 down to `from`, as "%Y-%m-%d", oldest first.
std::vector<std::string> day_names(std::chrono::year_month_day day, std::uint64_t from,
                                   std::uint64_t to);

// The memory and processor share of a process and all below it (each process once).
struct Usage {
  std::uint64_t memory = 0;
  float cpu = 0;
};
Usage tree_usage(const HostState& state, std::uint32_t pid);
// A process name without every trailing ".exe".
std::string without_exe(std::string name);
// The node's engine processes: its children whose name begins with "tavrin-engine".
std::vector<const ProcessFacts*> engine_processes(const HostState& state, std::uint32_t self);

// The services list: the agent, its engines by id, then the live workers newest first.
nlohmann::json services_list(const HostState& state, std::uint32_t self, bool agent_log,
                             const std::vector<WorkerRecord>& workers);

// Whether `pid` is one of the node's own processes that a caller may stop: an engine it started or
// a worker it keeps, as the refreshed state shows them (never the node itself).
bool is_own_process(const HostState& state, std::uint32_t self, std::uint32_t pid,
                    const std::vector<WorkerRecord>& workers);

// ---- listening ports

struct ListeningSocket {
  std::string address;
  std::string protocol;   // "tcp", "tcp6", "udp", "udp6"
  std::uint64_t key = 0;  // the process id (netstat) or the socket's inode (/proc/net)
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;  // netstat lines only
};
std::optional<ListeningSocket> parse_netstat_line(std::string_view line);
std::optional<ListeningSocket> parse_proc_net_line(std::string_view line,
                                                   std::string_view protocol);
std::string_view address_reach(std::string_view address);
// The port objects of the sockets found: the first of each (proto, port, address), `pid` and
// `program` from `programs` (key -> process id and program), sorted by port then proto.
struct Holder {
  std::uint32_t pid = 0;
  std::string program;
};
nlohmann::json port_objects(const std::vector<ListeningSocket>& sockets,
                            const std::map<std::uint64_t, Holder>& programs);
// The sockets of the system's tables, as port objects. Blocks while it reads them.
nlohmann::json scan_listening_ports();

}  // namespace tavrin::device
