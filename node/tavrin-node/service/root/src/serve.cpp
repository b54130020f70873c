// The serve command's body.
#include "tavrin/service/root/serve.hpp"

#include "tavrin/platform/terminal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "tavrin/api/control_router.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/model_router.hpp"
#include "tavrin/api/on_executor.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/cli/values.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/joining/invite.hpp"
#include "tavrin/joining/terminal_text.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/models/names_routes.hpp"
#include "tavrin/service/gossip/receiver.hpp"
#include "tavrin/service/joining/join_ops.hpp"
#include "tavrin/service/office/listener.hpp"
#include "tavrin/service/page/account/centre.hpp"
#include "tavrin/service/page/giver/routes.hpp"
#include "tavrin/service/root/handles.hpp"
#include "tavrin/service/root/joining_parts.hpp"
#include "tavrin/service/root/key_parts.hpp"
#include "tavrin/service/root/metrics_parts.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/root/setup.hpp"

namespace tavrin::service::root {
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::chrono::seconds status_period(bool terminal) { return terminal ? 10s : 600s; }

namespace {

// Ctrl-C, SIGTERM, or the stop that a program running `serve` inside itself asks for; it fires
// once, on the executor's thread.
class StopSignal {
 public:
  // `output` says so when the stop overruns its limit.
  StopSignal(asio::any_io_executor executor, core::Output output)
      : executor_(executor), signals_(executor, SIGINT, SIGTERM) {
    signals_.async_wait([this, output](const boost::system::error_code& ec, int) {
      if (ec) return;
      end_stop_within(kStopLimit, output);
      trigger();
    });
  }
  ~StopSignal() {
    boost::system::error_code ec;
    signals_.cancel(ec);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // From any thread.
  void request() {
    asio::post(executor_, [this] { trigger(); });
  }
  bool stopped() const { return stopped_; }
  // Runs `handler` on the stop (at once when it came already); it replaces an earlier one.
  void on_stop(std::function<void()> handler) {
    if (stopped_) {
      handler();
      return;
    }
    handler_ = std::move(handler);
  }

 private:
  void trigger() {
    if (stopped_) return;
    stopped_ = true;
    if (auto h = std::exchange(handler_, nullptr)) h();
  }
  // A person who pressed Ctrl-C waits for the stop, whatever the cluster's state: a call to an
  // engine that hangs, a fetch or a peer that does not answer may hold one of its steps. Past the
  // limit the process ends at once; its engines end with it (they are killed when their parent
  // goes), and the stores it leaves are as after a crash, which they are made to survive.
  static void end_stop_within(std::chrono::seconds limit, core::Output output) {
    std::thread([limit, output] {
      std::this_thread::sleep_for(limit);
      output.to_errors(fmt::format(
          "tavrin: the stop did not end within {} s: the service ends now\n", limit.count()));
      std::_Exit(1);
    }).detach();
  }
  static constexpr std::chrono::seconds kStopLimit{5};
  asio::any_io_executor executor_;
  asio::signal_set signals_;
  bool stopped_ = false;
  std::function<void()> handler_;
};

std::string short_id(const NodeId& id) { return id.text().substr(0, 10); }

// The shortest key the control API takes from the environment.
constexpr std::size_t kApiKeyLeast = 16;
// The threads of the page's pool: each slow call of the page (a tool server's check, a worker's
// answer) holds one while it waits.
constexpr std::size_t kPageThreads = 32;

using Tcp = asio::ip::tcp;

Tcp::endpoint endpoint_of(const SocketAddress& a) {
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(a.ip.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy_n(a.ip.begin(), 16, b.begin());
  return {asio::ip::address_v6(b, a.scope), a.port};
}

// "127.0.0.1:7600" or "[::1]:7600", as the address a person types.
std::string endpoint_text(const Tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

// The control API's listener on `--api`, or at `at` where set-up mode had it (its port stays the
// same when `--api` asked for any port). The set-up server has just let its listener go: a bind
// that finds the port still taken is tried again for a moment.
asio::awaitable<Result<Tcp::acceptor>> bind_control_api(asio::any_io_executor http,
                                                        const SocketAddress& api,
                                                        std::optional<Tcp::endpoint> at) {
  auto executor = co_await asio::this_coro::executor;
  const Tcp::endpoint where = at.value_or(endpoint_of(api));
  for (int attempt = 0;; ++attempt) {
    auto listener = api::HttpServer::listen(http, where);
    if (listener) co_return std::move(*listener);
    if (!at || attempt >= 20)
      co_return fail(
          fmt::format("the control API on {}: {}", api.text(), listener.error().message));
    asio::steady_timer pause(executor, 50ms);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The control API over the node's ports: its routes and the feature routes, all behind the guard.
std::unique_ptr<api::HttpServer> serve_control_api(Tcp::acceptor listener, const api::Ports& ports,
                                                   const ServeOptions& options,
                                                   const std::optional<std::string>& key,
                                                   std::optional<api::Router> features) {
  api::Router router = api::control_api_router(ports, options.panel);
  if (features) router.merge(std::move(*features));
  // The router's own 404 and 405 answers meet the guard too: a caller without a key learns no path.
  // The guard decides on the head, so that a caller it refuses sends no body the node reads.
  router.layer(api::with_security_headers(), true);
  router.check_heads(api::api_auth_check(key, ports.cluster), true);
  return api::HttpServer::serve(std::move(listener), std::move(router));
}

struct ApiServers {
  std::unique_ptr<api::HttpServer> control;
  std::unique_ptr<api::HttpServer> lan;
  void stop() {
    if (lan) lan->stop();
    if (control) control->stop();
  }
};

std::string display_name(const NodeService& service, const NodeId& id) {
  auto name = service.status.devices.with([&](const auto& d) -> std::string {
    auto it = d.find(id);
    return it == d.end() ? std::string() : it->second.name;
  });
  if (name.empty() && id == service.id()) name = service.device.name.copy();
  return name.empty() ? short_id(id) : tavrin::joining::printable_name(name);
}

std::string link_kind_name(std::uint32_t kind) {
  switch (kind) {
    case 1: return "Wi-Fi ";
    case 2: return "Ethernet ";
    case 3: return "USB ";
    case 4: return "Thunderbolt ";
    case 5: return "relay ";
    case 6: return "WebRTC ";
    default: return "";
  }
}

// The symbol check on the terminal, on a blocking thread; the watch loop waits for it.
asio::awaitable<bool> ask_on_terminal(asio::any_io_executor pool, event::JoinQuestion question,
                                      std::ostream* out) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  *out << "\n";
  const bool yes = tavrin::joining::confirm_join_symbols(question.name, question.platform,
                                                         question.symbols, std::cin, *out);
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return yes;
}

struct Watch {
  std::shared_ptr<NodeService> service;
  std::ostream& out;  // where the symbol check on the terminal asks
  std::set<NodeId> seen;
  bool terminal_input = false;

  void line(const std::string& text) { service->output.to_person(text + "\n"); }

  void status_listing() {
    const auto telemetry = copy_telemetry(*service);
    std::vector<v1::LinkSample> links;
    if (auto own = telemetry.find(service->id()); own != telemetry.end()) links = own->second.links;
    const std::int64_t now = now_unix_ms();
    for (const auto& [id, t] : telemetry) {
      const std::int64_t age = now - t.unix_ms;
      const std::string name = display_name(*service, id);
      if (age > 10'000) {
        line(fmt::format("  {:<24} offline, last heard {} s ago", name, age / 1000));
        continue;
      }
      std::string link;
      for (const auto& l : links) {
        if (l.peer && l.peer->ed25519_public_key == Bytes(id.bytes.begin(), id.bytes.end())) {
          link = link_kind_name(static_cast<std::uint32_t>(l.kind)) +
                 fmt::format("{:.1f} ms", l.rtt_ms);
          if (l.bandwidth_mbps > 0) link += fmt::format(" {:.0f} Mbit/s", l.bandwidth_mbps);
          break;
        }
      }
      line(fmt::format("  {:<24} CPU {:>3.0f} %   memory {:.1f} GiB   {}", name, t.cpu_load * 100.0,
                       static_cast<double>(t.memory_used_bytes) / 1073741824.0, link));
    }
  }

  asio::awaitable<void> on_event(const ServiceEvent& e, asio::any_io_executor blocking) {
    if (auto* d = std::get_if<event::Device>(&e)) {
      if (d->id != service->id() && seen.insert(d->id).second)
        line(fmt::format("{} ({}) is in the cluster.",
                         tavrin::joining::printable_name(d->device.name),
                         tavrin::joining::platform_display_name(
                             static_cast<std::uint32_t>(d->device.platform))));
    } else if (auto* j = std::get_if<event::Joined>(&e)) {
      line(fmt::format("A new device joined: {}.", display_name(*service, j->id)));
    } else if (auto* l = std::get_if<event::Left>(&e)) {
      line(fmt::format("{} left.", display_name(*service, l->id)));
    } else if (auto* k = std::get_if<event::Neighbour>(&e)) {
      line(fmt::format("{} {}.", display_name(*service, k->id),
                       k->up ? "connected" : "disconnected"));
    } else if (auto* r = std::get_if<event::Removed>(&e)) {
      line(fmt::format("{} was removed from the cluster.", short_id(r->id)));
    } else if (std::holds_alternative<event::ClusterChanged>(e)) {
      line("The cluster changed: its name, its relays or the plan it suggests.");
    } else if (auto* p = std::get_if<event::Plan>(&e)) {
      if (p->plan.stages.empty()) {
        line("The model stopped.");
      } else {
        std::string model =
            p->plan.model && !p->plan.model->name.empty() ? p->plan.model->name : "a model";
        line(fmt::format("Plan {}: {} on {} device(s).", p->plan.version, model,
                         p->plan.stages.size()));
      }
    } else if (auto* q = std::get_if<event::JoinQuestion>(&e)) {
      if (!terminal_input) {
        line(fmt::format("{} asks to join: compare the symbols in the panel.", q->name));
        co_return;
      }
      event::JoinQuestion question = *q;
      const bool yes = co_await ask_on_terminal(blocking, question, &out);
      if (!join_answers(*service, question.id, yes))
        line("The device stopped waiting before the answer.");
    }
  }
};

// The members hear that this device leaves (a failed broadcast is not retried), and have a moment
// to hear it before its parts stop.
asio::awaitable<void> say_leaving(std::shared_ptr<NodeService> service) {
  if (auto sender = service->peers.sender) {
    v1::GossipPayload leave;
    leave.set_leave();
    co_await gossip::broadcast_gossip(*sender, service->identity.key, leave);
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, 250ms);
  boost::system::error_code ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The member's life until the stop. Each part defers its stop on `stops`, which the caller runs
// however this ends: the leave, the tasks, the service's parts, then the APIs.
asio::awaitable<Result<void>> member_life(const ServeOptions& options, std::ostream& out,
                                          const core::Output& output,
                                          asio::any_io_executor blocking,
                                          asio::any_io_executor page, asio::any_io_executor http,
                                          StopSignal& stop, const ServeHooks& hooks,
                                          std::optional<std::string> key,
                                          std::optional<Tcp::endpoint> api_at, Stops& stops) {
  auto executor = co_await asio::this_coro::executor;
  auto listen = network::parse_socket_addr(options.listen.text());
  if (!listen) co_return std::unexpected(listen.error());
  // The device's own page: its work (its files, its workers' waits) runs on the page's pool, so
  // that a slow call of the page leaves the node's pool free for the model APIs' requests. Its jobs
  // stop after the APIs that reach them.
  const auto page_wing = std::make_shared<const PageParts>(page_parts(page));
  stops.defer([page_wing] { page_wing->jobs->stop(); });
  // The APIs stop last, after the service they reach: their stop comes first, and stops nothing
  // while they are not open.
  auto servers = std::make_shared<ApiServers>();
  stops.defer([servers] { servers->stop(); });
  ServiceOptions service_options{options.data, options.device, *listen, options.local_discovery,
                                 1s};
  service_options.find_gpus = options.find_gpus;
  service_options.http = http;
  service_options.output = output;
  service_options.page = page_wing;
  // The report trusts the centre's extra authorities as the account and the home relay do.
  service_options.report.ca_file = page::account::CentreSettings::from_environment().authorities;
  auto started_service = co_await start_service(std::move(service_options), blocking);
  if (!started_service) co_return std::unexpected(started_service.error());
  auto started = std::make_shared<StartedService>(std::move(*started_service));
  stops.defer_awaited([started] { return started->stop(); });
  auto service = started->service;
  stops.defer_awaited([service] { return say_leaving(service); });
  // 3. The events, before anything else is said.
  auto events = service->events.subscribe(executor);
  Watch watch{service, out, {}, platform::is_terminal(0)};
  // The loop's lag, for "/metrics".
  auto lag = std::make_shared<LoopLag>();
  auto lag_task = std::make_shared<TaskHandle>("loop lag", executor);
  lag_task->spawn(lag->run());
  started->tasks.push_back(lag_task);
  // The giver: its record, and the pool node again when sharing was on, before the APIs open; its
  // budget push ends with the service's tasks.
  auto giver_push = std::make_shared<TaskHandle>("giver budget push", executor);
  giver_push->spawn(page::giver::resume_giver(options.data));
  started->tasks.push_back(giver_push);
  // 5-8. The control API, and the API on the local network when the environment asks for it. They
  // run on the HTTP threads, and reach the service through its ports.
  auto listener = co_await bind_control_api(http, options.api, api_at);
  if (!listener) co_return std::unexpected(listener.error());
  const std::string api_text = endpoint_text(listener->local_endpoint());
  const api::Ports ports = node_api_ports(service, lag, blocking, page_wing->jobs->runner());
  api::Router features = models::model_names_routes(options.data);
  features.merge(http_routes(*service, *page_wing));
  std::optional<FeatureParts> feature_parts;
  if (hooks.feature_routes || hooks.feature_tasks)
    feature_parts.emplace(std::shared_ptr<anchor::Anchor>(service, service->anchor.get()),
                          key_parts(service));
  if (hooks.feature_routes) features.merge(hooks.feature_routes(*feature_parts));
  // The feature routes reach into the service themselves: they run on its executor.
  features.layer(api::on_executor(executor), true);
  servers->control =
      serve_control_api(std::move(*listener), ports, options, key, std::move(features));
  if (hooks.feature_tasks)
    for (auto& task : hooks.feature_tasks(*feature_parts)) {
      auto handle = std::make_shared<TaskHandle>(std::move(task.name), service->executor());
      handle->spawn(std::move(task.run));
      started->tasks.push_back(std::move(handle));
    }
  api::Router lan_routes = api::model_api_router(ports);
  lan_routes.merge(office_detect_route(options.data, *page_wing));
  auto lan = office::open_lan_api_from_environment(http, options.data, std::move(lan_routes));
  if (!lan) co_return std::unexpected(lan.error());
  servers->lan = std::move(*lan);
  if (hooks.member_started) hooks.member_started(service);
  // 9.
  if (options.panel) watch.line("The panel: http://" + api_text);
  // 10. The summary.
  watch.line(fmt::format("{} — {} members. This device is {}.",
                         service->identity.cluster.cluster_name,
                         service->peers.members->list().size(), short_id(service->id())));
  // 11. An invitation.
  if (options.invite) {
    auto ticket = joining::create_ticket(joining_parts(service), 600s);
    if (!ticket) co_return std::unexpected(ticket.error());
    tavrin::joining::print_join_invitation(membership::ticket_text(*ticket), out);
    watch.line("Waiting for the device (the ticket is valid for 10 min)...");
  }
  // 12-13. The status clock and the watch loop. The signals and the clock do not race the events
  // in one wait: a completion that loses such a race is dropped, and a dropped signal would leave
  // the service running. A signal closes the receiver instead; the loop ends once it has handed
  // out what it holds.
  stop.on_stop([events] { events->close(); });
  const auto period = status_period(platform::is_terminal(1));
  asio::steady_timer clock(executor, std::chrono::steady_clock::now());
  auto listing = [&watch, &clock, period]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec] = co_await clock.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      watch.status_listing();
      clock.expires_at(clock.expiry() + period);
    }
  };
  TaskGroup clock_task(executor);
  clock_task.spawn(listing());
  while (auto e = co_await events->next()) co_await watch.on_event(*e, blocking);
  co_await clock_task.close();
  watch.line("Stopping.");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_member(const ServeOptions& options, std::ostream& out,
                                           const core::Output& output,
                                           asio::any_io_executor blocking,
                                           asio::any_io_executor page, asio::any_io_executor http,
                                           StopSignal& stop, const ServeHooks& hooks,
                                           std::optional<std::string> key,
                                           std::optional<Tcp::endpoint> api_at) {
  Stops stops;
  co_return co_await run_then_stop(
      stops,
      member_life(options, out, output, std::move(blocking), std::move(page), std::move(http), stop,
                  hooks, std::move(key), api_at, stops),
      [](const Result<void>&) { return true; });
}

// When the state store's file last changed, or none when it cannot be read.
std::optional<std::filesystem::file_time_type> store_changed_at(const std::filesystem::path& data) {
  std::error_code ec;
  auto at = std::filesystem::last_write_time(data / device::kStateFileName, ec);
  if (ec) return std::nullopt;
  return at;
}

// Whether a membership is in the store: a `create` or `join` run beside this service on the same
// data folder wrote one. None while another process holds the store (it may be writing still).
std::optional<bool> membership_written(const std::filesystem::path& data) {
  auto store = device::open_state_store(data);
  if (!store) return std::nullopt;
  auto membership = device::read_membership(*store);
  if (!membership) return std::nullopt;
  return membership->has_value();
}

// Set-up mode: the set-up service runs until the device is a member (the control API's address,
// handed over to the member's server) or the stop came (none).
asio::awaitable<Result<std::optional<Tcp::endpoint>>> serve_setup(
    const ServeOptions& options, std::ostream& out, const core::Output& output, StopSignal& stop,
    const ServeHooks& hooks, const std::optional<std::string>& key) {
  auto executor = co_await asio::this_coro::executor;
  SetupOptions setup_options;
  setup_options.local_discovery = options.local_discovery;
  setup_options.output = output;
  auto state = new_setup_state(executor, options.data, options.device, setup_options);
  if (!state) co_return std::unexpected(state.error());
  // The set-up server lets its listener go, and its discovery goes, so that the member's own can
  // start; its tasks end last.
  Stops stops;
  stops.defer_awaited([state = *state] { return state->tasks.close(); });
  stops.defer([state = *state] {
    if (auto d = state->discovery.take()) d->close();
  });
  // The set-up server stays on the loop: its ports' state lives there, and a device of no
  // cluster has no heartbeats for a slow request to hold up.
  auto listener = co_await bind_control_api(executor, options.api, std::nullopt);
  if (!listener) {
    co_await stops.run();
    co_return std::unexpected(listener.error());
  }
  const Tcp::endpoint bound = listener->local_endpoint();
  if (options.panel)
    output.to_person(fmt::format("{}{}\n", kNoClusterPanel, endpoint_text(bound)));
  else
    output.to_person(fmt::format("{}\n", kNoClusterServe));
  auto joining = std::make_shared<SetupJoining>(*state);
  auto server =
      serve_control_api(std::move(*listener), setup_ports(joining), options, key, std::nullopt);
  stops.defer([server = server.get()] { server->stop(); });
  if (hooks.setup_started) hooks.setup_started(joining);
  // The wait: the joined signal, a membership written beside this service, or the stop. Each look
  // is short; none can be missed. The store is opened only once its file changed, so that this
  // service holds it as seldom as it can while a `create` beside it may want it.
  asio::steady_timer look(executor);
  auto seen_at = store_changed_at(options.data);
  bool written_beside = false;
  for (unsigned looks = 1; !stop.stopped() && !(*state)->joined.is_set() && !written_beside;
       ++looks) {
    look.expires_after(100ms);
    boost::system::error_code ec;
    co_await look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (looks % 10 != 0 || (*state)->joined.is_set()) continue;
    const auto at = store_changed_at(options.data);
    if (at == seen_at) continue;
    const auto written = membership_written(options.data);
    if (!written) continue;  // held by another process: looked at again in a second
    written_beside = *written;
    seen_at = store_changed_at(options.data);
  }
  const bool joined = ((*state)->joined.is_set() || written_beside) && !stop.stopped();
  co_await stops.run();
  if (!joined) co_return std::optional<Tcp::endpoint>();
  co_return std::optional<Tcp::endpoint>(bound);
}

asio::awaitable<Result<void>> serve_body(const ServeOptions& options, std::ostream& out,
                                         asio::any_io_executor blocking, asio::any_io_executor page,
                                         asio::any_io_executor http, bool member,
                                         ServeHooks hooks) {
  auto executor = co_await asio::this_coro::executor;
  // The one sink of the service's lines: the person's on `out`, the rest on standard error.
  const core::Output output(out, std::cerr);
  // Ctrl-C and SIGTERM are caught from the start, so that no signal of the start-up is lost.
  StopSignal stop(executor, output);
  if (hooks.stopper) hooks.stopper([&stop] { stop.request(); });
  // Without a key, only this computer may reach the control API.
  auto key = cli::api_key_from_env(options.api);
  if (!key) co_return std::unexpected(key.error());
  if (*key && (*key)->size() < kApiKeyLeast)
    co_return fail(
        ErrorKind::Invalid,
        fmt::format("TAVRIN_API_KEY holds {} characters: a key of fewer than {} is guessed too "
                    "easily by a caller on the network, so the service does not start with it",
                    (*key)->size(), kApiKeyLeast));
  std::optional<Tcp::endpoint> api_at;
  if (!member) {
    auto joined = co_await serve_setup(options, out, output, stop, hooks, *key);
    if (!joined) co_return std::unexpected(joined.error());
    if (!*joined) co_return Result<void>{};  // stopped in set-up mode: nothing more is said
    api_at = **joined;
  }
  co_return co_await serve_member(options, out, output, blocking, page, http, stop, hooks,
                                  std::move(*key), api_at);
}

}  // namespace

Result<void> serve_command(const ServeOptions& options, std::ostream& out, ServeHooks hooks) {
  bool member = false;
  {
    auto store = device::open_state_store(options.data);
    if (!store) return std::unexpected(store.error());
    auto membership = device::read_membership(*store);
    if (!membership) return std::unexpected(membership.error());
    member = membership->has_value();
  }  // the service, or a creation or join of the set-up service, opens the store again
  asio::io_context io;
  asio::thread_pool blocking(2);
  // The device's own page: its calls wait on workers, tool servers and files for up to minutes
  // each, so that its pool has threads enough for every such call a person starts at once.
  asio::thread_pool page(kPageThreads);
  // The HTTP servers' threads: nothing an HTTP caller sends is handled on the loop.
  asio::thread_pool http(std::max<std::size_t>(1, options.http_threads));
  std::optional<Result<void>> outcome;
  asio::co_spawn(io,
                 serve_body(options, out, blocking.get_executor(), page.get_executor(),
                            http.get_executor(), member, std::move(hooks)),
                 [&](std::exception_ptr e, Result<void> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       outcome = fail(std::string("the service stopped unexpectedly: ") + x.what());
                     }
                   } else {
                     outcome = std::move(r);
                   }
                 });
  io.run();
  // The servers stopped with the service; what their threads still hold waits on nothing more.
  http.stop();
  http.join();
  blocking.join();
  page.join();
  return outcome.value_or(fail("the service stopped unexpectedly"));
}

}  // namespace tavrin::service::root
