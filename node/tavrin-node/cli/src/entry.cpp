/*
 * Runs one command from the raw arguments to the exit status. Parsing comes first, so help and bad
 * command lines end before logging or priority is touched; then the data directory is settled and
 * the record's type picks the function to run. Commands not answered here go on to run_command.
 * Results go to standard output, errors and logs to standard error, and the paths out of the entry
 * flush through one function that hands back the status.
 */
#include "tavrin/cli/entry.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "tavrin/cli/device.hpp"
#include "tavrin/cli/engine.hpp"
#include "tavrin/cli/keys.hpp"
#include "tavrin/cli/pending.hpp"
#include "tavrin/cli/recovery.hpp"
#include "tavrin/cli/report.hpp"
#include "tavrin/cli/tree.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::cli {
namespace fs = std::filesystem;
namespace {

// The log filter's variable: "info", "warn,tavrin=debug", ...
constexpr const char* kLogFilterVariable = "TAVRIN_LOG_FILTER";

void set_up_logging() {
  const char* filter = std::getenv(kLogFilterVariable);
  // Without the variable nothing is logged, which keeps standard error to the program's own
  // messages.
  if (filter == nullptr) {
    spdlog::set_level(spdlog::level::off);
    return;
  }
  // The sink is standard error, so that a log line cannot get into output such as that of `info
  // --json`.
  auto logger = std::make_shared<spdlog::logger>("tavrin", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::set_default_logger(logger);
  // Comes after the logger is installed, so that it applies to it, and before the filter, so that
  // info remains where the filter names no level.
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::helpers::load_levels(filter);
}

void apply_process_priority() { platform::set_process_priority(priority_for(std::getenv("TAVRIN_PRIORITY"))); }

// Takes and returns the status so that callers can end with it in one expression. The C++ streams
// are flushed first, then the C ones.
int finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return code;
}

// A message goes to standard output; an error to standard error after "tavrin-node: ".
int print_outcome(const Result<std::string>& outcome) {
  if (outcome) {
    std::cout << *outcome << "\n";
    return finish(0);
  }
  std::cerr << "tavrin-node: " << outcome.error().message << "\n";
  // A command whose piece is not built in shares status 2 with a bad command line; other errors
  // give 1.
  return finish(outcome.error().is(ErrorKind::NotBuilt) ? 2 : 1);
}

// Prints nothing on success, since the command's body has written its own output by then.
int print_failure(const Result<void>& r) {
  if (r) return finish(0);
  std::cerr << "tavrin-node: " << r.error().message << "\n";
  return finish(r.error().is(ErrorKind::NotBuilt) ? 2 : 1);
}

// Looks at the start and the number of tokens; the rest of the address is not examined here.
Result<void> check_relay_address(const std::string& text) {
  if (!text.starts_with("https://")) return fail(fmt::format("{}: a relay address starts with https://", text));
  auto first = text.find("?token=");
  if (first != std::string::npos && text.find("?token=", first + 1) != std::string::npos)
    return fail(fmt::format("{}: a relay takes one token, ?token=SECRET", text));
  return {};
}

int run_info(const Info& info) {
  auto device = describe_this_device();
  auto engine = engine_description();
  // No newline is added, so both texts must bring their own.
  std::cout << (info.json ? info_json(device, engine) : info_text(device, engine));
  return finish(0);
}

int run_report(const fs::path& data_dir, const Report& r) {
  if (r.action == "on") {
    std::string address = r.url ? *r.url : kCentreReportAddress;
    // Tested before the write, so a refused address leaves the stored setting as it was.
    if (!address.starts_with("https://")) {
      std::cerr << "tavrin-node: the centre's address must start with https://\n";
      return finish(2);
    }
    auto w = write_report_setting(data_dir, address);
    if (!w) return print_outcome(std::unexpected(w.error()));
    return print_outcome(fmt::format(
        "Reporting to {}: on. The first report goes a minute after the service starts, then every five minutes.",
        address));
  }
  if (r.action == "off") {
    // Writing no address is what switches reporting off.
    auto w = write_report_setting(data_dir, std::nullopt);
    if (!w) return print_outcome(std::unexpected(w.error()));
    return print_outcome(std::string("Reporting to the centre: off."));
  }
  // Reached for any action but "on" and "off".
  auto address = read_report_setting(data_dir);
  return print_outcome(address ? fmt::format("Reporting to {}: on.", *address) : std::string("Reporting to the centre: off."));
}

// The first use creates the key, later ones read it. What is printed is the public half.
int run_id(const fs::path& data_dir, const Id& id) {
  auto key = load_or_create_node_key(id.key ? *id.key : data_dir / "node.key");
  if (!key) return print_failure(std::unexpected(key.error()));
  std::cout << key->public_hex() << "\n";
  return finish(0);
}

int run_ring(const fs::path& data_dir, RingArgs args) {
  // Relays come first, so a mistyped address ends the command before the ring's body starts.
  for (const auto& relay : args.relay)
    if (auto r = check_relay_address(relay); !r) return print_failure(r);
  if (!args.key) args.key = data_dir / "node.key";
  if (!args.engine) args.engine = engine_executable_path();
  if (args.chunk == 0) args.chunk = 1;
  return print_failure(run_ring_command(data_dir, std::move(args)));
}

int run_recovery(const fs::path& data_dir, const RecoveryAction& r) {
  Terminal term{0, 1};
  if (const auto* save = std::get_if<RecoveryAction::Save>(&r.action))
    return print_outcome(recovery_save(data_dir, save->file, term, state_access()));
  // With two alternatives, what is not Save must be Load. A third one would make this std::get
  // throw.
  const auto& load = std::get<RecoveryAction::Load>(r.action);
  return print_outcome(recovery_load(data_dir, load.file, term, state_access()));
}

Result<std::string> update_stop(const fs::path& data_dir) {
  std::error_code ec;
  // An existing folder is no error here, so the command can be repeated.
  fs::create_directories(data_dir / "updates", ec);
  if (ec) return fail(ec.message());
  // The request is an empty file; there is no content to read back.
  auto w = write_file_atomic(data_dir / "updates" / "stop", std::string_view());
  // Prefers the system's own text when an error number is known.
  if (!w) return fail(w.error().os_error != 0 ? std::strerror(w.error().os_error) : w.error().message);
  return std::string("Within a minute this computer's service stops the rollout.");
}

int run_update(const fs::path& data_dir, const UpdateAction& u) {
  if (const auto* load = std::get_if<UpdateAction::Load>(&u.action))
    return print_outcome(load_update_offer(data_dir, load->file, load->at_once));
  // Whatever is not Load ends up here, so a new alternative needs its own branch above or it would
  // stop the rollout.
  return print_outcome(update_stop(data_dir));
}

}  // namespace

// Matches exactly and by case: "Idle", an empty value and an unset variable (null) all give the
// lowered priority, so a typing error cannot raise it to normal.
platform::Priority priority_for(const char* value) {
  std::string_view v = value != nullptr ? value : "";
  if (v == "normal") return platform::Priority::Normal;
  if (v == "idle") return platform::Priority::Idle;
  return platform::Priority::BelowNormal;
}

// The folder part of this path is also the default data directory.
fs::path default_node_key_path() { return platform::user_data_folder() / "tavrin" / "node.key"; }

int run_node_program(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because the parser expects the arguments without the program's path.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome parsed = parse_command_line(args, std::cout, std::cerr);
  // The parser has already written its texts, so just the status is left to pass on.
  if (!parsed.cli) return finish(parsed.exit_code);
  // Moved and not copied, as the ring's unique_ptr makes the record movable only.
  Cli cli = std::move(*parsed.cli);

  set_up_logging();
  std::size_t which = cli.command.index();
  // Set before the command runs. The other commands keep the priority they were started with.
  if (std::holds_alternative<std::unique_ptr<RingArgs>>(cli.command) || std::holds_alternative<Serve>(cli.command))
    apply_process_priority();
  fs::path data_dir = cli.data ? *cli.data : default_node_key_path().parent_path();
  (void)which;

  return std::visit(
      [&](auto&& cmd) -> int {
        using T = std::decay_t<decltype(cmd)>;
        // The branches are chosen at compile time, since each call compiles for its own record
        // type alone. The last one moves the record back into a variant for run_command.
        if constexpr (std::is_same_v<T, Info>) return run_info(cmd);
        else if constexpr (std::is_same_v<T, Report>) return run_report(data_dir, cmd);
        else if constexpr (std::is_same_v<T, Id>) return run_id(data_dir, cmd);
        else if constexpr (std::is_same_v<T, std::unique_ptr<RingArgs>>) return run_ring(data_dir, std::move(*cmd));
        else if constexpr (std::is_same_v<T, RecoveryAction>) return run_recovery(data_dir, cmd);
        else if constexpr (std::is_same_v<T, UpdateAction>) return run_update(data_dir, cmd);
        else return print_failure(run_command(data_dir, CliCommand(std::move(cmd))));
      },
      cli.command);
}

}  // namespace tavrin::cli
