// The entry of the node program: it parses the command line, then hands the command to the part
// that owns its body and turns the outcome into the program's output and exit status.
#include "tavrin/app/program.hpp"

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "settings.hpp"
#include "tavrin/cli/tree.hpp"
#include "tavrin/commands/catalog.hpp"
#include "tavrin/commands/giver.hpp"
#include "tavrin/commands/local.hpp"
#include "tavrin/commands/model.hpp"
#include "tavrin/commands/service_calls.hpp"
#include "tavrin/commands/signin.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/description.hpp"
#include "tavrin/device/report_setting.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/joining/commands.hpp"
#include "tavrin/models/pull.hpp"
#include "tavrin/platform/platform.hpp"
#include "tavrin/ring/command.hpp"
#include "tavrin/service/anchor/routes.hpp"
#include "tavrin/service/anchor/task.hpp"
#include "tavrin/service/fetch/fetch_command.hpp"
#include "tavrin/service/key/routes.hpp"
#include "tavrin/service/people/recovery_ops.hpp"
#include "tavrin/service/root/serve.hpp"

namespace tavrin::app {
namespace fs = std::filesystem;
namespace {

// The program's exit statuses. They are the program's own contract with whoever starts it, kept
// apart from the kinds of the errors that lead to them.
enum ExitStatus : int {
  kSucceeded = 0,
  kFailed = 1,
  kBadCommandLine = 2,  // also a command whose piece this build does not have
};

// NotBuilt shares status 2 with a bad command line; an error of any other kind gives 1. A caller
// that wants another status for a kind must test for it before it comes here, as run_report does.
ExitStatus status_of(const Error& e) {
  return e.is(ErrorKind::NotBuilt) ? kBadCommandLine : kFailed;
}

// The log filter's variable: "info", "warn,tavrin=debug", ...
constexpr const char* kLogFilterVariable = "TAVRIN_LOG_FILTER";

// Without the variable logging is turned off altogether. An empty value still counts as set and
// gets the logger.
void set_up_logging() {
  const char* filter = std::getenv(kLogFilterVariable);
  if (filter == nullptr) {
    spdlog::set_level(spdlog::level::off);
    return;
  }
  // The log goes to standard error, so it never mixes with the results that commands write to
  // standard output.
  auto logger =
      std::make_shared<spdlog::logger>("tavrin", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::set_default_logger(logger);
  // The order matters: set_level reaches every registered logger and would overwrite the levels
  // that the filter gives to single ones. Info therefore comes first and holds wherever the filter
  // says nothing, so "tavrin=debug" alone leaves the general level at info.
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::helpers::load_levels(filter);
}

void apply_process_priority() {
  platform::set_process_priority(priority_for(std::getenv("TAVRIN_PRIORITY")));
}

// "tavrin/node.key" in the user's data folder.
fs::path default_node_key_path() { return platform::node_default_data_folder() / "node.key"; }

// Flushes the C++ streams and then, through the null argument, every open C output stream, so
// nothing printed is still in a buffer when the status goes back. It returns the code it was
// given, which lets callers end with it.
int finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return code;
}

// An error goes to standard error after "tavrin-node: ".
int print_error(const Error& e, ExitStatus status) {
  std::cerr << "tavrin-node: " << e.message << "\n";
  return finish(status);
}

// A message goes to standard output.
int print_outcome(const Result<std::string>& outcome) {
  if (!outcome) return print_error(outcome.error(), status_of(outcome.error()));
  std::cout << *outcome << "\n";
  return finish(kSucceeded);
}

// For commands that yield no text of their own: success adds nothing to the output and gives 0,
// while a failure is printed and takes its status from status_of.
int print_failure(const Result<void>& r) {
  if (!r) return print_error(r.error(), status_of(r.error()));
  return finish(kSucceeded);
}

// Invalid has to be caught ahead of print_outcome, which would pass it to status_of and end with 1
// instead of 2.
int run_report(const fs::path& data_dir, const cli::Report& report) {
  auto outcome = commands::report_command(data_dir, report);
  // The centre's address that the command line gave is refused like a bad command line.
  if (!outcome && outcome.error().is(ErrorKind::Invalid))
    return print_error(outcome.error(), kBadCommandLine);
  return print_outcome(outcome);
}

// Settling comes first because it fills in the key and engine paths that the conversion then
// reads. The parallel passed here beside the settings is a separate number from the settings' own
// parallel, which is taken from the conversations argument. Both steps can refuse the arguments
// before the ring command starts.
Result<void> run_ring(const fs::path& data_dir, cli::RingArgs args) {
  auto settled = settle_ring_args(data_dir, std::move(args));
  if (!settled) return std::unexpected(settled.error());
  auto settings = ring_settings_from_args(*settled);
  if (!settings) return std::unexpected(settings.error());
  return ring::run_ring_command(std::move(*settings), settled->parallel,
                                std::chrono::milliseconds(settled->arrive_over));
}

Result<void> run_invite(const fs::path& data_dir, const cli::Invite& invite) {
  auto options = invite_options_from(invite);
  if (!options) return std::unexpected(options.error());
  return joining::invite_command(data_dir, std::move(*options));
}

// The features built on the member's service: the anchor's routes and the key app's on the
// control API, and the anchor task on a device that runs the cluster log.
service::root::ServeHooks organization_hooks() {
  // The hooks only describe what to add: the service calls them with its own parts. Neither lambda
  // captures anything, so they can outlive this function.
  service::root::ServeHooks hooks;
  hooks.feature_routes = [](const service::root::FeatureParts& parts) {
    auto routes = service::anchor::anchor_routes(parts.anchor);
    routes.merge(service::key::key_routes(parts.key));
    return routes;
  };
  hooks.feature_tasks = [](const service::root::FeatureParts& parts) {
    std::vector<service::root::FeatureTask> tasks;
    // Without a cluster log the list stays empty, and the device gets the routes but no anchor
    // task.
    if (!parts.anchor->handles().cluster_log) return tasks;
    tasks.push_back(
        {"anchor task", service::anchor::anchor_task(parts.anchor, models::public_hub(),
                                                     std::chrono::milliseconds(30'000))});
    return tasks;
  };
  return hooks;
}

Result<void> run_serve(const fs::path& data_dir, const cli::Serve& serve) {
  if (serve.anchor) {
    // The wish stays for the next starts, whatever they are given.
    std::error_code ec;
    // The folder may not exist on a first start, and the marker cannot be written without it. A
    // folder that is already there is no error. If either step fails, the command ends before the
    // service starts.
    fs::create_directories(data_dir, ec);
    if (ec) return fail(fmt::format("{}: {}", data_dir.string(), ec.message()));
    // The file is empty: its presence alone carries the wish. Nothing here removes it, so a later
    // start without the option leaves it in place.
    auto wanted = write_file_atomic(data_dir / "anchor.wanted", std::string_view());
    if (!wanted) return std::unexpected(wanted.error());
  }
  device::problem_log(data_dir, std::string(platform::os_name()));
  commands::watch_giver_stdin();
  // The values are matched to the members by position, so a member added or moved in ServeOptions
  // must be followed here.
  service::root::ServeOptions options{data_dir,  serve.listen, serve.invite,
                                      serve.api, serve.panel,  joining::this_device_info(),
                                      true};
  // The GPUs as the engine lists them at the start; the re-detection finds those that come later.
  options.find_gpus = [] {
    const auto probes = device::engine_probes(device::ProbeUse::Serve);
    return device::to_accelerators(
        device::probe_accelerators(engine_host::engine_executable_path(probes.choose_build),
                                   probes.list_gpus, probes.gpu_memory_in_use));
  };
  return service::root::serve_command(options, std::cout, organization_hooks());
}

Result<void> run_model_fetch(const fs::path& data_dir, const cli::ModelAction::Fetch& fetch) {
  std::optional<network::SocketAddr> at;
  if (fetch.at) {
    // The optional address is parsed before any request is built, so a malformed one ends the
    // command without fetching. With none given, at stays empty and the request carries that on.
    auto addr = network::parse_socket_addr(fetch.at->text());
    if (!addr) return std::unexpected(addr.error());
    at = *addr;
  }
  service::fetch::WindowFetchRequest request{
      data_dir, store::Hash{fetch.hash}, fetch.layers, fetch.from, at, fetch.name};
  return commands::model_fetch_command(
      fetch,
      [&request](std::function<void(std::uint64_t)> progress)
          -> boost::asio::awaitable<Result<commands::FetchedWindow>> {
        // The copy is moved into the fetch, which leaves the shared request whole should the
        // callback be called again.
        service::fetch::WindowFetchRequest asked = request;
        std::function<void(std::uint64_t)> report = std::move(progress);
        auto pending = service::fetch::fetch_model_window(std::move(asked), std::move(report));
        // An awaitable can only be moved, not copied, and is awaited once, hence the move from the
        // named value.
        auto got = co_await std::move(pending);
        if (!got) co_return std::unexpected(got.error());
        co_return commands::FetchedWindow{std::move(got->model), got->from};
      },
      std::cout);
}

// The actions are tested one after another, and each branch returns. Whatever is left after the
// five tests prints the catalogue, so a new action needs its own test above that line; the
// compiler will not ask for it.
int run_model(const fs::path& data_dir, const cli::ModelAction& model) {
  if (const auto* pull = std::get_if<cli::ModelAction::Pull>(&model.action))
    return print_failure(commands::model_pull_command(data_dir, *pull, std::cout));
  if (const auto* add = std::get_if<cli::ModelAction::Add>(&model.action))
    return print_failure(commands::model_add_command(data_dir, add->path, std::cout));
  if (const auto* list = std::get_if<cli::ModelAction::List>(&model.action))
    return print_failure(commands::model_list_command(data_dir, *list, std::cout));
  if (const auto* fetch = std::get_if<cli::ModelAction::Fetch>(&model.action))
    return print_failure(run_model_fetch(data_dir, *fetch));
  if (const auto* exported = std::get_if<cli::ModelAction::Export>(&model.action))
    return print_failure(commands::model_export_command(data_dir, *exported, std::cout));
  commands::print_model_catalog(std::cout);
  return finish(kSucceeded);
}

// The visitor is instantiated once for each kind of command, and if constexpr keeps only the
// branch for that type. The command is taken by non-const reference so that a branch can move its
// contents out; it is spent afterwards.
int run_command(const fs::path& data_dir, cli::CliCommand& command) {
  return std::visit(
      [&](auto& cmd) -> int {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, cli::Info>) {
          std::cout << commands::info_command(cmd,
                                              device::engine_probes(device::ProbeUse::Describe));
          return finish(kSucceeded);
        } else if constexpr (std::is_same_v<T, cli::Report>) {
          return run_report(data_dir, cmd);
        } else if constexpr (std::is_same_v<T, cli::Id>) {
          return print_outcome(commands::id_command(data_dir, cmd));
        } else if constexpr (std::is_same_v<T, std::unique_ptr<cli::RingArgs>>) {
          // The ring arguments are held through a pointer, so it is the pointed-to record that is
          // moved into run_ring.
          return print_failure(run_ring(data_dir, std::move(*cmd)));
        } else if constexpr (std::is_same_v<T, cli::Create>) {
          return print_failure(joining::create_command(data_dir, cmd.name, cmd.relay));
        } else if constexpr (std::is_same_v<T, cli::Invite>) {
          return print_failure(run_invite(data_dir, cmd));
        } else if constexpr (std::is_same_v<T, cli::Join>) {
          return print_failure(joining::join_command(data_dir, cmd.ticket, cmd.name));
        } else if constexpr (std::is_same_v<T, cli::Serve>) {
          return print_failure(run_serve(data_dir, cmd));
        } else if constexpr (std::is_same_v<T, cli::ModelAction>) {
          return run_model(data_dir, cmd);
        } else if constexpr (std::is_same_v<T, cli::RecoveryAction>) {
          return print_outcome(commands::recovery_command(
              data_dir, cmd, commands::Terminal{0, 1}, service::people::recovery_state_access()));
        } else if constexpr (std::is_same_v<T, cli::UpdateAction>) {
          return print_outcome(commands::update_command(data_dir, cmd));
        } else if constexpr (std::is_same_v<T, cli::Members>) {
          return print_failure(commands::members_command(data_dir, cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::RelayAction>) {
          return print_failure(commands::relay_command(data_dir, cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::Remove>) {
          return print_failure(commands::remove_member_command(cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::Group>) {
          return print_failure(commands::set_group_command(cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::KeyAction>) {
          return print_failure(commands::create_key_command(cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::Batch>) {
          return print_failure(commands::batch_command(cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::Job>) {
          return print_failure(commands::job_command(cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::Audit>) {
          return print_failure(commands::audit_command(cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::TokensAction>) {
          return print_failure(commands::tokens_command(cmd, std::cout, now_unix_ms()));
        } else if constexpr (std::is_same_v<T, cli::Measure>) {
          return print_failure(commands::measure_command(cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::Person>) {
          return print_failure(commands::set_person_command(cmd, std::cout));
        } else if constexpr (std::is_same_v<T, cli::ServiceAction>) {
          return print_failure(
              commands::service_command(data_dir, cmd, commands::this_service_host(), std::cout));
        } else {
          // The condition depends on T, so it fails only when some type really reaches this
          // branch. A command added to the variant without a branch above therefore stops the
          // build.
          static_assert(sizeof(T) == 0, "every command has its body");
        }
      },
      command);
}

}  // namespace

platform::Priority priority_for(const char* value) {
  // A null pointer must become an empty text first, since a string_view may not be built from
  // null. The comparison is exact: "Idle" with a capital gives below normal.
  std::string_view v = value != nullptr ? value : "";
  if (v == "normal") return platform::Priority::Normal;
  if (v == "idle") return platform::Priority::Idle;
  return platform::Priority::BelowNormal;
}

int run_node_program(int argc, char** argv) {
  std::vector<std::string> args;
  // Counting starts at 1 to skip the program's own name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  cli::ParseOutcome parsed = cli::parse_command_line(args, std::cout, std::cerr);
  // With no command to run, the parser has already settled the exit status, and nothing else is
  // set up.
  if (!parsed.cli) return finish(parsed.exit_code);
  cli::Cli line = std::move(*parsed.cli);

  set_up_logging();
  // Only ring and serve change the priority, and they do so before their body starts. The other
  // commands run at the priority they were started with.
  if (std::holds_alternative<std::unique_ptr<cli::RingArgs>>(line.command) ||
      std::holds_alternative<cli::Serve>(line.command))
    apply_process_priority();
  // The default is the folder around the default key file, so the key and the data directory stay
  // together. A folder given on the command line replaces it.
  fs::path data_dir = line.data ? *line.data : default_node_key_path().parent_path();
  return run_command(data_dir, line.command);
}

}  // namespace tavrin::app
