// The giver's routes and its start-up.
#include "tavrin/service/page/giver/routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/service/page/giver/pool_client.hpp"
#include "tavrin/service/page/giver/pool_node.hpp"
#include "tavrin/service/page/giver/settings.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"

namespace tavrin::service::page::giver {
using Json = nlohmann::json;

namespace {

// Answers the page's requests by combining three sources: the saved settings, the child process
// held in the slot, and the pool node's own API. Each handler is wrapped twice, by the page's
// guard and by a step that fetches the slot, and the same conditions are checked on the head
// before a body is read. Handlers that change something rewrite the settings file, and the budget
// push picks up new rules from there by itself. At start-up the saved "on" flag decides whether
// the pool node is started again.
constexpr const char* kPlatform = "linux";
// Sixty attempts with half a second between them give the pool node 30 seconds, plus the time that
// the status calls take.
constexpr int kStartAttempts = 60;
constexpr std::chrono::milliseconds kStartPause{500};
constexpr std::uint64_t kMostMemoryGb = 4096;

// The body as JSON; one that is not JSON is null, so that every key reads as missing.
Json body_of(const Request& request) {
  Json body = Json::parse(request.message.body(), nullptr, false);
  return body.is_discarded() ? Json() : body;
}

// Gives a reference into the object, or to a shared null when the key is missing or the value is
// no object. That lets lookups be nested without checks, but the object must outlive the
// reference: a result taken from a temporary has to be copied in the same statement.
const Json& member(const Json& object, const char* key) {
  static const Json missing;
  if (!object.is_object()) return missing;
  auto it = object.find(key);
  return it == object.end() ? missing : *it;
}

// The value, null when missing.
Json copied(const Json& object, const char* key) { return member(object, key); }

// Elements that are not strings are skipped, and a value that is no array gives an empty list.
std::vector<std::string> texts_of(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

using Route = std::function<asio::awaitable<Response>(std::shared_ptr<GiverSlot>, Request)>;

// The giver's routes answer only once the slot is set, and only this computer's own page (the
// page's guard). The route is held by the call's own frame, not by the handler that started it.
asio::awaitable<Response> with_slot(Route route, Request request) {
  auto slot = giver_settings();
  // Before resume_giver has set the slot, the answer is the same as for a caller that is not this
  // computer.
  if (!slot) co_return api::not_local();
  co_return co_await route(std::move(slot), std::move(request));
}
api::Handler guarded(Route route) {
  return jobs::page_route(
      [route = std::move(route)](Request request) { return with_slot(route, std::move(request)); });
}

// The guard on the request's head too, so that a refused caller's body is never read.
asio::awaitable<std::optional<Response>> guard_head(Request& request) {
  if (!giver_settings()) co_return api::not_local();
  co_return co_await jobs::this_computer_head(request);
}

asio::awaitable<Response> status_route(std::shared_ptr<GiverSlot> slot, Request) {
  // The answer is the saved object with live fields laid over it. Those fields are added to this
  // copy only and are not written back.
  Json settings = read_giver_settings(slot->data_dir());
  const PoolStatus status = co_await pool_status(slot->addresses().api);
  settings["running"] = status.running;
  // The key is null while no pool node answers, rather than an empty text.
  settings["key"] = status.running ? Json(status.key) : Json();
  settings["joined"] = status.running && status.joined;
  settings["platform"] = kPlatform;
  // This is the device's own budget in the data directory, not the one written to the pool folder.
  const auto own = device::read_budget(slot->data_dir());
  settings["homePaused"] = own && own->paused;
  co_return api::json_reply(200, settings);
}

asio::awaitable<Response> start_route(std::shared_ptr<GiverSlot> slot, Request request) {
  const Json body = body_of(request);
  std::optional<std::string> wanted;
  // A missing, empty or "auto" cluster asks for no particular pool, so whatever is saved stays as
  // it is.
  if (const Json& c = member(body, "cluster"); c.is_string() &&
                                               !c.get_ref<const std::string&>().empty() &&
                                               c.get_ref<const std::string&>() != "auto")
    wanted = c.get<std::string>();
  Json settings = read_giver_settings(slot->data_dir());
  std::optional<std::string> current;
  if (const Json& id = member(member(settings, "cluster"), "id"); id.is_string())
    current = id.get<std::string>();
  // The reset needs both a wanted and a saved cluster that differ. With nothing joined yet, or the
  // same id again, the folder and its key are kept.
  if (wanted && current && *wanted != *current) {
    // Another pool: the next pool node starts with an empty folder, and so with a new key.
    stop_pool_node(*slot);
    std::error_code ec;
    fs::remove_all(pool_dir(slot->data_dir()), ec);
    // Only the hours and the memory lent carry over; the old cluster's record goes, so the
    // settings no longer name a joined pool.
    settings =
        Json{{"hours", copied(settings, "hours")}, {"memoryGb", copied(settings, "memoryGb")}};
  }
  // Saved before the start is tried, so that resume_giver tries again at the next start-up even if
  // this start fails.
  settings["on"] = true;
  (void)write_giver_settings(slot->data_dir(), settings);
  // Does nothing when a pool node already runs, so a repeated request goes straight on to the
  // status checks.
  if (auto started = start_pool_node(*slot); !started)
    co_return api::json_error(500, started.error().message);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // A spawned process is not yet an answering API, so its status is asked until it replies. The
  // first question goes out without a pause.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const PoolStatus status = co_await pool_status(slot->addresses().api);
    if (status.running)
      co_return api::json_reply(
          200, Json{{"joined", status.joined}, {"key", status.key}, {"platform", kPlatform}});
    pause.expires_after(kStartPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Giving up does not stop the pool node or clear "on": it may still come up, and a later status
  // request will show it.
  co_return api::json_error(503, kDidNotStart);
}

asio::awaitable<Response> join_route(std::shared_ptr<GiverSlot> slot, Request request) {
  const Json body = body_of(request);
  std::optional<Bytes> token;
  // The token comes as base64, the cluster and anchor as hexadecimal digits; white space around
  // each is allowed.
  if (const Json& t = member(body, "token"); t.is_string())
    token = from_base64(trim_unicode(t.get_ref<const std::string&>()));
  auto cluster = hex_decode(member(body, "cluster"));
  auto anchor = hex_decode(member(body, "anchor"));
  // Checked before the pool node is called, so an incomplete answer from the centre changes
  // nothing.
  if (!token || !cluster || !anchor) co_return api::json_error(400, kNamesNoCluster);
  v1::JoinPoolRequest join;
  join.cluster = *cluster;
  if (const Json& n = member(body, "name"); n.is_string()) join.name = n.get<std::string>();
  join.token = std::move(*token);
  join.anchor = std::move(*anchor);
  join.relays = texts_of(member(body, "relays"));
  join.addrs = texts_of(member(body, "addrs"));
  // A refused join leaves the saved settings untouched and passes on the pool node's own message.
  if (auto joined = co_await join_pool(slot->addresses().api, join); !joined)
    co_return api::json_error(502, joined.error().message);
  // Read after the join has been awaited, so that hours or memory saved while it was under way are
  // not overwritten with older values.
  const Json old = read_giver_settings(slot->data_dir());
  const Json& of = member(body, "of");
  // The object is built anew, with null for each value the request lacks. start_route later
  // compares a wanted cluster with this "id" as text.
  Json settings{{"cluster",
                 {{"id", hex_encode(join.cluster)},
                  {"name", join.name},
                  {"kind", copied(of, "kind")},
                  {"model", copied(of, "model")},
                  {"region", copied(of, "region")},
                  {"pricePerMillion", copied(of, "pricePerMillion")}}},
                {"hours", copied(old, "hours")},
                {"memoryGb", copied(old, "memoryGb")},
                {"on", true},
                {"probationUntil", copied(body, "probationUntil")}};
  (void)write_giver_settings(slot->data_dir(), settings);
  co_return api::json_reply(200, settings);
}

asio::awaitable<Response> stop_route(std::shared_ptr<GiverSlot> slot, Request) {
  Json settings = read_giver_settings(slot->data_dir());
  // Switched off on disk first, so that a node that ends before the stop is complete does not
  // resume sharing. The cluster record and pool folder stay, and a later start goes on with the
  // same pool.
  settings["on"] = false;
  (void)write_giver_settings(slot->data_dir(), settings);
  stop_pool_node(*slot);
  co_return jobs::no_content();
}

asio::awaitable<Response> rules_route(std::shared_ptr<GiverSlot> slot, Request request) {
  const Json body = body_of(request);
  std::uint64_t memory = 0;
  if (const Json& m = member(body, "memoryGb"); m.is_number_unsigned())
    memory = m.get<std::uint64_t>();
  // 4096 passes and 4097 is refused. The bound also keeps the conversion to bytes far inside 64
  // bits: 4096 gigabytes are 4,096,000,000,000 bytes.
  if (memory > kMostMemoryGb) co_return api::json_error(400, kMemoryInGigabytes);
  const Json& hours = member(body, "hours");
  Json kept_hours;
  // Missing or null hours are valid and clear the saved ones, as kept_hours is then null.
  if (!hours.is_null()) {
    auto from = parse_clock_time(member(hours, "from"));
    auto to = parse_clock_time(member(hours, "to"));
    // Equal times are refused, but a start later than the end is accepted: 19:00 is minute 1140
    // and 08:00 is minute 480.
    if (!from || !to || *from == *to) co_return api::json_error(400, kHoursAre);
    // The texts are kept as they came; giver_budget parses them again whenever it builds a budget.
    kept_hours = Json{{"from", member(hours, "from")}, {"to", member(hours, "to")}};
  }
  Json settings = read_giver_settings(slot->data_dir());
  // Both rules are replaced together, so a request that leaves one out clears it: the memory
  // becomes 0 and the hours null. The running pool node learns of the change at a later tick of
  // the push, not from this handler.
  settings["memoryGb"] = memory;
  settings["hours"] = std::move(kept_hours);
  (void)write_giver_settings(slot->data_dir(), settings);
  co_return api::json_reply(200, settings);
}

}  // namespace

api::Router giver_routes() {
  api::Router router;
  router.route(http::verb::get, "/giver/v1", guarded(status_route));
  router.route(http::verb::post, "/giver/v1/start", guarded(start_route));
  router.route(http::verb::post, "/giver/v1/join", guarded(join_route));
  router.route(http::verb::post, "/giver/v1/stop", guarded(stop_route));
  router.route(http::verb::post, "/giver/v1/rules", guarded(rules_route));
  // Runs guard_head on the request's head, ahead of the handlers registered above.
  router.check_heads(guard_head);
  return router;
}

// A plain function that returns a coroutine, not one itself: the slot is set and the pool node
// started during the call, before the caller awaits anything.
asio::awaitable<void> resume_giver(const fs::path& data_dir) {
  auto slot = set_giver_settings(data_dir, PoolAddresses::from_environment());
  const Json on = member(read_giver_settings(slot->data_dir()), "on");
  if (on.is_boolean() && on.get<bool>())
    (void)start_pool_node(*slot);  // the status shows a pool node that did not start
  // The push takes its path by value, so it does not depend on data_dir or this function's local
  // slot.
  return push_giver_budget(slot->data_dir());
}

}  // namespace tavrin::service::page::giver
