// The "/host/v1" routes: each answers only this device's own page.
#include <charconv>
#include <cstdlib>
#include <exception>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/log_file.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/platform/this_process.hpp"

namespace tavrin::device {
namespace {

namespace asio = boost::asio;
using api::Request;
using api::Response;

// Serves the host pages: the overview, the ports, the services with their logs, and the stopping
// of a process. Each handler first turns away requests that are not local, then reads the shared
// host state under its lock. File reads and system scans in overview, ports and service_log go
// through on_blocking_thread, so a slow disk does not hold up other requests. host_routes starts
// the sampler and binds the handlers to their paths. Log pages are limited to this many bytes.
constexpr std::uint64_t kLogView = 65'536;
// The larger limit applies when the query asks for the whole log, and still bounds the memory that
// one download takes: 32 MiB.
constexpr std::uint64_t kLogDownload = 33'554'432;

Response reply(unsigned status, const nlohmann::json& body) {
  return api::json_reply_no_store(status, nlohmann::ordered_json(body));
}

// Work that reads files or runs a program, off the runtime's threads; none when it threw.
template <class T>
asio::awaitable<std::optional<T>> on_blocking_thread(std::function<T()> work) {
  // Never deleted, so no destructor joins these threads at exit. With two threads, at most two
  // such jobs run at once and further ones queue.
  static asio::thread_pool* pool = new asio::thread_pool(2);
  // Taken before the switch, since afterwards the coroutine runs on the pool and needs this
  // executor to get back.
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool->get_executor(), asio::use_awaitable));
  std::optional<T> out;
  try {
    out = work();
  } catch (const std::exception&) {}
  // Placed after the try block, because co_await is not allowed inside a handler. The way back is
  // taken whether or not the work threw.
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return out;
}

// A decimal process id with an optional leading "+".
std::optional<std::uint32_t> pid_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The view points into the request and an absent name gives an empty one. The handlers take the
// request by value, which keeps it alive in the coroutine's frame across each co_await.
std::string_view param(const Request& r, std::string_view name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? std::string_view{} : std::string_view(it->second);
}

// Brings one process's entry up to date; a process that no longer runs leaves the table.
void refresh_process(HostState& state, std::uint32_t pid) {
  auto entry = platform::process_entry(pid);
  if (!entry) {
    state.processes.erase(pid);
    return;
  }
  ProcessFacts& p = state.processes[pid];
  // The system reuses process ids, so the start time tells two processes apart. A new entry or a
  // changed start time clears the old facts, and the command line is read only then.
  if (p.pid != pid || p.start_seconds != entry->start_seconds) {
    p = ProcessFacts{};
    p.pid = pid;
    p.command_line = platform::process_command_line(pid);
  }
  p.name = entry->name;
  p.owner = entry->owner;
  // A parent of 0 means there is none, so it cannot be mistaken for a process in the table.
  p.parent = entry->parent ? std::optional<std::uint32_t>(entry->parent) : std::nullopt;
  p.start_seconds = entry->start_seconds;
  p.memory = entry->resident_bytes;
}

asio::awaitable<Response> overview(Request request, VersionText version) {
  if (!api::is_local_request(request)) co_return api::not_local();
  std::string node = version ? version() : std::string();
  if (node.empty()) node = "0.1.0";
  // Named before it is awaited: g++ 12 destroys an awaited call's temporaries twice.
  std::function<HostFacts()> read_facts = [node] {
    return HostFacts{platform::host_name(), platform::os_long_version(), node,
                     platform::uptime_seconds(), overview_disks(platform::mounted_disks())};
  };
  auto facts = co_await on_blocking_thread(std::move(read_facts));
  // When the facts could not be read, the page is still sent, with blank names, no uptime and no
  // disks beside the sampled state.
  if (!facts) facts = HostFacts{{}, {}, node, 0, {}};
  const std::uint32_t self = platform::this_process_id();
  nlohmann::json body =
      host_state().with([&](const HostState& state) { return host_overview(state, self, *facts); });
  co_return reply(200, body);
}

asio::awaitable<Response> ports(Request request) {
  if (!api::is_local_request(request)) co_return api::not_local();
  std::function<nlohmann::json()> scan = [] { return scan_listening_ports(); };
  auto found = co_await on_blocking_thread(std::move(scan));
  nlohmann::json body;
  body["here"] = true;
  // A scan that threw is answered with an empty list and status 200.
  body["ports"] = found ? std::move(*found) : nlohmann::json::array();
  co_return reply(200, body);
}

asio::awaitable<Response> services(Request request) {
  if (!api::is_local_request(request)) co_return api::not_local();
  const std::uint32_t self = platform::this_process_id();
  const bool has_log = log_file_path().has_value();
  nlohmann::json list = host_state().with([&](const HostState& state) {
    // The state's lock first, then the worker list's: the one order anywhere.
    return services_list(state, self, has_log, list_workers());
  });
  nlohmann::json body;
  body["log"] = has_log;
  body["services"] = std::move(list);
  co_return reply(200, body);
}

asio::awaitable<Response> service_log(Request request) {
  if (!api::is_local_request(request)) co_return api::not_local();
  // The key is either "node" or a worker's process id, matching the log value that services_list
  // gives out.
  const std::string key(param(request, "key"));
  std::optional<std::filesystem::path> file;
  if (key == "node") {
    file = log_file_path();
  } else if (auto pid = pid_of(key)) {
    // The newest record of the id: an ended worker's id may have been taken by a newer one.
    const auto kept = list_workers();
    for (auto w = kept.rbegin(); w != kept.rend(); ++w)
      if (w->pid == *pid) {
        file = w->log;
        break;
      }
  }
  if (!file) co_return api::error_body(404, "that service keeps no log here");

  const std::string_view target = request.message.target();
  const auto q = target.find('?');
  bool all = false;
  // Looks at the query piece by piece between ampersands: "a=2&all=1" is tested as "a=2" and then
  // "all=1". Only that exact text switches to the download; "all=true" does not.
  for (std::string_view query = q == std::string_view::npos ? std::string_view{}
                                                            : target.substr(q + 1);
       ;) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == "all=1") all = true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  const std::uint64_t limit = all ? kLogDownload : kLogView;
  std::function<std::optional<FileTail>()> read_tail = [path = *file, limit] {
    return read_file_tail(path, limit);
  };
  auto tail = co_await on_blocking_thread(std::move(read_tail));
  // Two layers of optional: the outer one is empty when the read threw, the inner one when the
  // file could not be read. Both end as an empty log with status 200.
  const std::optional<FileTail> read = tail ? *tail : std::nullopt;
  if (all) {
    Response r =
        Response::text(200, "text/plain; charset=utf-8", read ? read->text : std::string());
    r.headers.emplace_back("content-disposition",
                           "attachment; filename=\"tavrin-" + key + ".log\"");
    r.headers.emplace_back("cache-control", "no-store");
    co_return r;
  }
  nlohmann::json body;
  body["cut"] = read ? read->cut : false;
  body["log"] = read ? read->text : std::string();
  co_return reply(200, body);
}

asio::awaitable<Response> stop(Request request) {
  if (!api::is_local_request(request)) co_return api::not_local();
  auto pid = pid_of(param(request, "pid"));
  if (!pid) co_return api::error_body(400, "a process id is a whole number");
  const std::uint32_t self = platform::this_process_id();
  // Ids 0 and 1 are refused outright: on POSIX systems 0 addresses a whole process group and 1 is
  // the init process. The node does not stop itself here either.
  if (*pid < 2 || *pid == self)
    co_return api::error_body(403, "this process is not stopped from here");
  enum class Verdict { missing, not_ours, other_user, go };
  // The verdict is reached under the state's lock and answered outside it, since a co_return
  // inside this lambda could not answer the request.
  const Verdict verdict = host_state().with([&](HostState& state) {
    // The table holds sampled facts, so both entries are read afresh before parent, name and owner
    // are compared.
    refresh_process(state, self);
    refresh_process(state, *pid);
    auto p = state.processes.find(*pid);
    if (p == state.processes.end()) return Verdict::missing;
    // Only the node's own engines and workers are stopped here, never another process.
    if (!is_own_process(state, self, *pid, list_workers())) return Verdict::not_ours;
    auto me = state.processes.find(self);
    const auto mine = me == state.processes.end() ? std::nullopt : me->second.owner;
    // An owner that is unknown on either side counts as different, so the signal is sent only when
    // both are known and equal.
    if (!mine || !p->second.owner || *mine != *p->second.owner) return Verdict::other_user;
    return Verdict::go;
  });
  switch (verdict) {
    case Verdict::missing: co_return api::error_body(404, "no such process");
    case Verdict::not_ours: co_return api::error_body(403, "this process is not stopped from here");
    case Verdict::other_user:
      co_return api::error_body(403, "another user's process: stop it as that user");
    case Verdict::go: break;
  }
  if (!platform::stop_process(*pid))
    co_return api::error_body(409, "the process did not take the signal");
  nlohmann::json body;
  // Says that the signal was sent; the reply does not wait for the process to end.
  body["stopping"] = *pid;
  co_return reply(200, body);
}

}  // namespace

api::Router host_routes(VersionText version) {
  // Started with the routes, because the pages read the state that it samples.
  start_host_sampler();
  api::Router router;
  // The lambda is no coroutine itself: it passes a copy of version into overview's frame, so the
  // running handler does not depend on the lambda staying alive.
  router.route(api::http::verb::get, "/host/v1", [version](Request r) -> asio::awaitable<Response> {
    return overview(std::move(r), version);
  });
  router.route(api::http::verb::get, "/host/v1/ports",
               [](Request r) { return ports(std::move(r)); });
  router.route(api::http::verb::post, "/host/v1/processes/{pid}/stop",
               [](Request r) { return stop(std::move(r)); });
  router.route(api::http::verb::get, "/host/v1/services",
               [](Request r) { return services(std::move(r)); });
  router.route(api::http::verb::get, "/host/v1/services/{key}/log",
               [](Request r) { return service_log(std::move(r)); });
  return router;
}

}  // namespace tavrin::device
