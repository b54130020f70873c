// The overview's lists, the node's services, its workers and the tail of a log file.
#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "tavrin/common/utf8.hpp"
#include "tavrin/device/host.hpp"

namespace tavrin::device {
namespace {

// Builds the lists behind the host pages from a HostState that the caller has locked, and keeps
// the node's worker records. host_overview combines the busiest processes, disks, GPUs and
// samples, while services_list shows the node, its engines and its running workers with the usage
// of their process trees. Workers enter through register_worker, are marked by end_worker and are
// read as copies through list_workers. is_own_process uses the same parentage rules as the
// services list to decide what may be stopped. read_file_tail supplies the log text.
constexpr std::size_t kMostOverviewProcesses = 30;
// Counts running and ended workers together.
constexpr std::size_t kMostWorkers = 32;

bool under_any(const std::string& mount, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return mount.starts_with(p); });
}

// The mutex guards the list. list_workers is called with the host state locked, so code that holds
// this mutex must not take the state's lock.
struct Workers {
  std::mutex mutex;
  std::deque<WorkerRecord> list;
};
Workers& workers() {
  // Never deleted, so the list stays usable by threads that are still running while the process
  // exits.
  static Workers* w = new Workers();
  return *w;
}

// `log` is null or the key under which the log route finds the file, and `stop` is null where the
// service offers none.
nlohmann::json service_object(std::string key, std::string kind, std::string name,
                              std::string label, std::uint32_t pid, std::uint64_t since,
                              Usage usage, nlohmann::json log, nlohmann::json stop) {
  nlohmann::json j;
  j["cpu"] = float_json(usage.cpu);
  j["key"] = std::move(key);
  j["kind"] = std::move(kind);
  j["label"] = std::move(label);
  j["log"] = std::move(log);
  j["memory"] = usage.memory;
  j["name"] = std::move(name);
  j["pid"] = pid;
  j["since"] = since;
  j["stop"] = std::move(stop);
  return j;
}

}  // namespace

// The loop removes repeated endings as well: "a.exe.exe" becomes "a". The comparison is
// case-sensitive.
std::string without_exe(std::string name) {
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Sorts pointers into the state's table, so the state must stay locked and unchanged until the
// rows are built. The count covers the whole table, the rows only its top.
ProcessList busiest_processes(const HostState& state, std::uint32_t self,
                              std::optional<std::uint32_t> self_owner) {
  std::vector<const ProcessFacts*> all;
  all.reserve(state.processes.size());
  for (const auto& [pid, p] : state.processes) all.push_back(&p);
  std::stable_sort(all.begin(), all.end(), [](const ProcessFacts* a, const ProcessFacts* b) {
    // A cpu that is not a number compares false with everything, which would break the ordering
    // that the sort relies on. Such entries go last: 3.0, NaN, 12.5 becomes 12.5, 3.0, NaN, with
    // memory settling ties.
    const bool an = std::isnan(a->cpu), bn = std::isnan(b->cpu);
    if (an != bn) return bn;  // a number before no number
    if (!an && a->cpu != b->cpu) return a->cpu > b->cpu;
    return a->memory > b->memory;
  });
  ProcessList out;
  out.count = all.size();
  for (std::size_t i = 0; i < all.size() && i < kMostOverviewProcesses; ++i) {
    const ProcessFacts& p = *all[i];
    std::string cmd;
    // At most the first four words of the command line are shown.
    for (std::size_t w = 0; w < p.command_line.size() && w < 4; ++w)
      cmd += (w ? " " : "") + p.command_line[w];
    nlohmann::json row;
    row["cmd"] = std::move(cmd);
    row["cpu"] = float_json(p.cpu);
    row["memory"] = p.memory;
    row["mine"] = p.owner.has_value() && self_owner.has_value() && *p.owner == *self_owner;
    row["name"] = p.name;
    row["node"] = p.pid == self;
    row["pid"] = p.pid;
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::vector<platform::Disk> overview_disks(std::vector<platform::Disk> disks) {
  std::vector<platform::Disk> out;
  std::set<std::string> names;
  for (auto& d : disks) {
    if (d.total_bytes == 0) continue;
    if (under_any(d.mount_point.string(),
                  {"/snap", "/var/snap", "/proc", "/sys", "/run/user", "/boot/efi"}))
      continue;
    // One row for each disk name, the first mount winning. The tests above come first, so a mount
    // that is left out does not use up the name for a later one.
    if (!names.insert(d.name).second) continue;
    out.push_back(std::move(d));
  }
  return out;
}

nlohmann::json host_overview(const HostState& state, std::uint32_t self, const HostFacts& facts) {
  std::optional<std::uint32_t> self_owner;
  if (auto it = state.processes.find(self); it != state.processes.end())
    self_owner = it->second.owner;
  ProcessList processes = busiest_processes(state, self, self_owner);
  nlohmann::json disks = nlohmann::json::array();
  for (const auto& d : facts.disks) {
    nlohmann::json disk;
    disk["mount"] = d.mount_point.string();
    disk["total"] = d.total_bytes;
    // The comparison keeps the unsigned subtraction from wrapping when more is reported free than
    // in total.
    disk["used"] = d.total_bytes > d.free_bytes ? d.total_bytes - d.free_bytes : 0;
    disks.push_back(std::move(disk));
  }
  nlohmann::json gpus = nlohmann::json::array();
  for (const auto& g : state.gpus) gpus.push_back(gpu_json(g));
  nlohmann::json looks = nlohmann::json::array();
  for (const auto& s : state.samples) looks.push_back(sample_json(s));

  nlohmann::json j;
  // Counts processors strictly above 50; one at exactly 50 is not busy.
  j["busy"] = std::count_if(state.processors.begin(), state.processors.end(),
                            [](float p) { return p > 50.0f; });
  // At least 1, also while no processors have been sampled.
  j["cores"] = std::max<std::size_t>(state.processors.size(), 1);
  j["disks"] = std::move(disks);
  j["every"] = kSampleSeconds;
  j["gpus"] = std::move(gpus);
  j["host"] = facts.host;
  j["looks"] = std::move(looks);
  j["node"] = facts.node;
  j["os"] = facts.os;
  j["process_count"] = processes.count;
  j["processes"] = std::move(processes.rows);
  j["uptime"] = facts.uptime;
  return j;
}

// The 33rd record pushes out the oldest, whether or not that worker has ended. It then no longer
// appears in the services, the logs or the check before a stop.
void register_worker(WorkerRecord record) {
  auto& w = workers();
  std::lock_guard guard(w.mutex);
  w.list.push_back(std::move(record));
  while (w.list.size() > kMostWorkers) w.list.pop_front();
}

// Marks the record and keeps it, so the log route can still find the file. Records already ended
// are passed over, since an id may occur twice, and an unknown id changes nothing.
void end_worker(std::uint32_t pid) {
  auto& w = workers();
  std::lock_guard guard(w.mutex);
  const auto it = std::find_if(w.list.begin(), w.list.end(),
                               [&](const WorkerRecord& r) { return r.pid == pid && !r.ended; });
  if (it != w.list.end()) it->ended = true;
}

std::vector<WorkerRecord> list_workers() {
  auto& w = workers();
  std::lock_guard guard(w.mutex);
  return {w.list.begin(), w.list.end()};
}

// Gives nothing when the file cannot be opened, positioned or read, and an empty text for an empty
// file.
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  const std::uint64_t length = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  // A file of 100000 bytes with a limit of 65536 is read from byte 34464; a shorter file is read
  // from its start.
  const std::uint64_t from = length > limit ? length - limit : 0;
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(length - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  // The file may have shrunk since it was measured, so only the bytes that were really read are
  // kept.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The starting point can fall in the middle of a multi-byte character, and JSON text has to be
  // valid UTF-8.
  const std::string text = lossy_utf8(bytes);
  FileTail tail;
  tail.cut = length > limit;
  tail.text.reserve(text.size());
  // Lines end in a line feed or a carriage return and a line feed; the last may have no end.
  std::size_t at = 0;
  // A flag rather than a test for empty text, so that an empty first line keeps its line feed.
  // "a\r\nb\n" comes out as "a\nb": line feeds stand only between lines, so the final one is
  // dropped.
  bool first = true;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t stop = nl == std::string::npos ? text.size() : nl;
    std::size_t line_end = stop;
    // The carriage return goes only when a line feed follows it; one at the very end of the text
    // stays.
    if (nl != std::string::npos && line_end > at && text[line_end - 1] == '\r') --line_end;
    if (!first) tail.text.push_back('\n');
    tail.text.append(text, at, line_end - at);
    first = false;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return tail;
}

// Lists days counted back from the given one, oldest first, with `to` exclusive. From 0 to 3 gives
// the day two before, the day before and the day itself; an empty range gives no names.
std::vector<std::string> day_names(std::chrono::year_month_day day, std::uint64_t from,
                                   std::uint64_t to) {
  std::vector<std::string> out;
  const std::chrono::sys_days base{day};
  for (std::uint64_t i = to; i > from; --i) {
    const std::uint64_t offset = i - 1;
    // Larger offsets do not fit a signed 32-bit day count and are skipped before the subtraction.
    if (offset > 2'147'483'647) continue;
    const std::chrono::year_month_day d{base -
                                        std::chrono::days(static_cast<std::int64_t>(offset))};
    if (!d.ok()) continue;
    out.push_back(fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                              static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())));
  }
  return out;
}

// Sums memory and cpu over a process and all its descendants. An id missing from the table adds
// nothing itself, but its children are still followed.
Usage tree_usage(const HostState& state, std::uint32_t pid) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& [id, p] : state.processes)
    if (p.parent) children.emplace(*p.parent, id);
  Usage usage;
  // Each id is counted once, and the walk ends even if parent links form a loop.
  std::set<std::uint32_t> seen{pid};
  std::vector<std::uint32_t> todo{pid};
  while (!todo.empty()) {
    const std::uint32_t at = todo.back();
    todo.pop_back();
    if (auto it = state.processes.find(at); it != state.processes.end()) {
      usage.memory += it->second.memory;
      usage.cpu += it->second.cpu;
    }
    auto [b, e] = children.equal_range(at);
    for (auto it = b; it != e; ++it)
      if (seen.insert(it->second).second) todo.push_back(it->second);
  }
  return usage;
}

// Only direct children of the node with this name prefix count as engines. The pointers refer to
// the state's table and hold only while it is unchanged.
std::vector<const ProcessFacts*> engine_processes(const HostState& state, std::uint32_t self) {
  std::vector<const ProcessFacts*> out;
  for (const auto& [pid, p] : state.processes)
    if (p.parent == self && p.pid != self && p.name.starts_with("tavrin-engine")) out.push_back(&p);
  return out;  // by process id, as the table is kept
}

nlohmann::json services_list(const HostState& state, std::uint32_t self, bool agent_log,
                             const std::vector<WorkerRecord>& workers) {
  // Engines have no log key of their own and share the node's, so opening an engine's log shows
  // the node's file.
  const nlohmann::json node_log = agent_log ? nlohmann::json("node") : nlohmann::json(nullptr);
  nlohmann::json out = nlohmann::json::array();
  Usage own;
  std::uint64_t since = 0;
  if (auto it = state.processes.find(self); it != state.processes.end()) {
    // The node's row covers its own process alone, because engines and workers have rows with
    // their own tree totals and would be counted twice.
    own = {it->second.memory, it->second.cpu};
    since = it->second.start_seconds;
  }
  out.push_back(
      service_object("node", "node", "tavrin-node", "", self, since, own, node_log, nullptr));
  for (const ProcessFacts* e : engine_processes(state, self))
    out.push_back(service_object(std::to_string(e->pid), "engine", without_exe(e->name), "", e->pid,
                                 e->start_seconds, tree_usage(state, e->pid), node_log, nullptr));
  // Newest first. A worker that has ended, or whose process is not in the table, gets no row.
  for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
    if (it->ended) continue;
    auto p = state.processes.find(it->pid);
    if (p == state.processes.end()) continue;
    out.push_back(service_object(std::to_string(it->pid), it->kind, "tavrin_train", it->name,
                                 it->pid, p->second.start_seconds, tree_usage(state, it->pid),
                                 std::to_string(it->pid),
                                 it->stop ? nlohmann::json(*it->stop) : nlohmann::json(nullptr)));
  }
  return out;
}

// The parent must be the node itself, so a helper started by an engine is not accepted. The answer
// is only as fresh as the table, which is why the stop route refreshes the entry first.
bool is_own_process(const HostState& state, std::uint32_t self, std::uint32_t pid,
                    const std::vector<WorkerRecord>& workers) {
  if (pid == self) return false;
  const auto engines = engine_processes(state, self);
  if (std::any_of(engines.begin(), engines.end(),
                  [&](const ProcessFacts* e) { return e->pid == pid; }))
    return true;
  // A worker is the node's child too; a kept record whose id now names another process is not it.
  auto p = state.processes.find(pid);
  return p != state.processes.end() && p->second.parent == self &&
         std::any_of(workers.begin(), workers.end(),
                     [&](const WorkerRecord& w) { return w.pid == pid && !w.ended; });
}

}  // namespace tavrin::device
