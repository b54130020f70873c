// The terminal routes.
#include "tavrin/service/page/terminals/routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/secret_text.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/pseudo_terminal.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/terminals/terminals.hpp"

namespace tavrin::service::page::terminals {
using Json = nlohmann::json;

namespace {

// The most input one request types.
constexpr std::size_t kMostInput = 65'536;
// How long an output stream that is up to date waits before it looks again.
constexpr auto kStreamLook = std::chrono::milliseconds(20);

// The body of an open and of a resize: {"cols","rows"} or [cols, rows].
struct Open {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
constexpr auto kOpen =
    json::record("struct Open", json::field<&Open::cols>("cols"), json::field<&Open::rows>("rows"));

// What the routes share for the router's life: the table of terminals, and the lane their writes
// run on, one place a terminal: a shell that does not read its input holds one place of the lane,
// never a thread of the page's pool beyond it.
struct Routes {
  std::shared_ptr<jobs::Lane> writers;
  TerminalRegistry registry;
};
using Shared = std::shared_ptr<Routes>;

Response reply(unsigned status, const Json& body) {
  return api::json_reply_no_store(status, nlohmann::ordered_json(body));
}

std::shared_ptr<Terminal> find_terminal(Routes& r, const Request& request) {
  const auto key = request.params.find("key");
  if (key == request.params.end()) return nullptr;
  auto locked = r.registry.lock();
  const auto it = locked.table.find(key->second);
  return it == locked.table.end() ? nullptr : it->second;
}

Response no_such_terminal() { return api::error_body(404, "no such terminal"); }

// A variable of the environment when it is set and UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

asio::awaitable<Response> list_terminals(Shared r, Request request) {
  Json sessions;
  {
    auto locked = r->registry.lock();
    sessions = terminal_entries(locked.table);
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const Json& a, const Json& b) {
    return a["started"].get<std::int64_t>() < b["started"].get<std::int64_t>();
  });
  Json body;
  body["here"] = true;
  body["host"] = lossy_utf8(platform::host_name());
  body["sessions"] = std::move(sessions);
  body["user"] = env_text("USER").value_or(env_text("USERNAME").value_or(""));
  co_return reply(200, body);
}

// A place among the running terminals, held from the count to the entry: two opens at once never
// both pass the limit on one free place.
class OpenPlace {
 public:
  // Purges the ended terminals and takes a place when fewer than the most are running or opening.
  static std::optional<OpenPlace> take(TerminalRegistry& registry) {
    auto locked = registry.lock();
    std::erase_if(locked.table, [](const auto& entry) {
      std::lock_guard guard(entry.second->lock);
      return entry.second->state.ended;
    });
    if (locked.table.size() + locked.opening >= kMostRunning) return std::nullopt;
    ++locked.opening;
    return OpenPlace(registry);
  }
  OpenPlace(OpenPlace&& other) noexcept
      : registry_(other.registry_), held_(std::exchange(other.held_, false)) {}
  OpenPlace& operator=(OpenPlace&&) = delete;
  ~OpenPlace() {
    if (!held_) return;
    auto locked = registry_.lock();
    --locked.opening;
  }
  // The terminal takes the place in the table.
  void enter(std::string key, std::shared_ptr<Terminal> terminal) {
    auto locked = registry_.lock();
    locked.table[std::move(key)] = std::move(terminal);
    --locked.opening;
    held_ = false;
  }

 private:
  explicit OpenPlace(TerminalRegistry& registry) : registry_(registry) {}
  TerminalRegistry& registry_;
  bool held_ = true;
};

asio::awaitable<Response> open_terminal(Shared r, Request request) {
  const auto asked = json::read_body<Open>(request.message.body(), kOpen);
  if (!asked) co_return api::error_body(400, "a terminal is opened with its columns and rows");
  auto place = OpenPlace::take(r->registry);
  if (!place) co_return api::error_body(409, "8 terminals are open: close one first");
  auto key = new_secret_text();
  if (!key) co_return api::error_body(500, "no random key could be made");
  auto terminal = start_terminal(asked->cols, asked->rows);
  if (!terminal) co_return api::error_body(503, terminal.error().message);
  const std::string shell = (*terminal)->state.shell;
  place->enter(*key, std::move(*terminal));
  Json body;
  body["key"] = *key;
  body["shell"] = shell;
  co_return reply(200, body);
}

// The next chunk of an output stream: everything from `at` that has come, waited for while there
// is nothing new; none once the terminal has ended and everything was sent.
asio::awaitable<std::optional<std::string>> next_output(std::shared_ptr<Terminal> t,
                                                        std::shared_ptr<std::uint64_t> at) {
  for (;;) {
    std::string bytes;
    bool ended = false;
    {
      std::lock_guard guard(t->lock);
      *at = t->output.clamp(*at);
      bytes = t->output.since(*at);
      ended = t->state.ended;
    }
    if (!bytes.empty()) {
      *at += bytes.size();
      co_return bytes;
    }
    if (ended) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor, kStreamLook);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Response> terminal_output(Shared r, Request request) {
  auto t = find_terminal(*r, request);
  if (!t) co_return no_such_terminal();
  std::uint64_t from = jobs::query_from(jobs::query_of(request));
  {
    std::lock_guard guard(t->lock);
    from = t->output.clamp(from);
  }
  Response reply;
  reply.status = 200;
  reply.headers.emplace_back("content-type", "application/octet-stream");
  reply.headers.emplace_back("cache-control", "no-store");
  reply.headers.emplace_back("x-from", std::to_string(from));
  reply.stream = [t, at = std::make_shared<std::uint64_t>(from)] { return next_output(t, at); };
  co_return reply;
}

bool has_ended(Terminal& t) {
  std::lock_guard guard(t.lock);
  return t.state.ended;
}

asio::awaitable<Response> terminal_input(Shared r, Request request) {
  auto t = find_terminal(*r, request);
  if (!t) co_return no_such_terminal();
  const std::string& bytes = request.message.body();
  if (bytes.size() > kMostInput) co_return api::error_body(413, "at most 64 KiB at once");
  // A write to a terminal whose shell has gone does not fail reliably: the end is known first.
  if (has_ended(*t)) co_return api::error_body(410, "the terminal has ended");
  std::error_code failed = std::make_error_code(std::errc::broken_pipe);
  try {
    co_await r->writers->run([&] {
      failed =
          t->shell->write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    });
  } catch (const std::exception&) {
    failed = std::make_error_code(std::errc::broken_pipe);
  }
  if (failed) co_return api::error_body(410, "the terminal has ended");
  co_return jobs::no_content();
}

asio::awaitable<Response> resize_terminal(Shared r, Request request) {
  auto t = find_terminal(*r, request);
  if (!t) co_return no_such_terminal();
  const auto asked = json::read_body<Open>(request.message.body(), kOpen);
  if (!asked) co_return api::error_body(400, "give columns and rows");
  // The answer is the same whatever the resize gave, also after the shell ended.
  if (!has_ended(*t))
    (void)t->shell->resize(std::clamp(asked->cols, kFewestColumns, kMostColumns),
                           std::clamp(asked->rows, kFewestRows, kMostRows));
  co_return jobs::no_content();
}

asio::awaitable<Response> close_terminal(Shared r, Request request) {
  std::shared_ptr<Terminal> t;
  {
    auto locked = r->registry.lock();
    const auto key = request.params.find("key");
    const auto it =
        key == request.params.end() ? locked.table.end() : locked.table.find(key->second);
    if (it == locked.table.end()) co_return no_such_terminal();
    t = std::move(it->second);
    locked.table.erase(it);
  }
  close_shell(*t);
  co_return jobs::no_content();
}

}  // namespace

api::Router terminal_routes(TerminalHandles handles) {
  auto r = std::make_shared<Routes>();
  r->writers = std::move(handles.writers);
  api::Router router;
  router.route(http::verb::get, "/terminal/v1", jobs::page_route(r, list_terminals));
  router.route(http::verb::post, "/terminal/v1", jobs::page_route(r, open_terminal));
  router.route(http::verb::get, "/terminal/v1/{key}/out", jobs::page_route(r, terminal_output));
  router.route(http::verb::post, "/terminal/v1/{key}/in", jobs::page_route(r, terminal_input));
  router.route(http::verb::post, "/terminal/v1/{key}/size", jobs::page_route(r, resize_terminal));
  router.route(http::verb::delete_, "/terminal/v1/{key}", jobs::page_route(r, close_terminal));
  return router;
}

}  // namespace tavrin::service::page::terminals
