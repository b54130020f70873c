// The plans that run this device's service when its person signs in, their printed form, and
// carrying them out.
#include "tavrin/commands/signin.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "tavrin/common/files.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;
namespace {

// Builds, as plain data, the steps that register or remove a sign-in service with the Windows task
// scheduler, systemd or launchd, and prints them or carries them out. The install and remove
// functions only fill a SetupPlan; nothing on the device changes until apply_setup_plan runs it.
// service_command ties the launchd and systemd plans together: it picks one by the ServiceHost it
// is given, then describes or applies it. Each kind has its own quoting, since the command line
// meets a different parser in each.
constexpr const char* kUnitName = "tavrin-node.service";

// Both the Label inside the plist and the stem of its file name, so installing and removing agree
// on the file.
constexpr const char* kAgentLabel = "tavrin-node";

// The user unit; {} is the ExecStart line's words. The service waits for the network, as it
// needs one to meet its cluster.
constexpr char kUnitText[] =
    "[Unit]\n"
    "Description=Tavrin: this device in its cluster\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart={}\n"
    "Restart=on-failure\n"
    "RestartSec=3\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// A list of the ASCII characters that need no quoting in either form below. A space, quote,
// backslash, % or $ makes a word not plain, and so does a byte of 0x80 or above. An empty word
// passes, as the loop finds nothing to refuse.
bool plain_word(const std::string& word) {
  for (unsigned char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-' || c == ':' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// For messages and the printed plan: no quotes are added. The process is started from the separate
// words, not from this text.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

// As the system writes a program's exit status.
std::string exit_status_text(const platform::ExitStatus& status) {
  if (!status.code) return fmt::format("signal: {}", status.signal);
  // Negative codes are how Windows status values look as signed numbers, and hex shows them in
  // their usual form: -1073741819 becomes 0xc0000005.
  if (*status.code < 0)
    return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(*status.code));
  return fmt::format("exit code: {}", *status.code);
}

// Relative to the current folder, links left as they are; "." components dropped.
Result<fs::path> absolute_path(const fs::path& path) {
  if (path.empty()) return fail("cannot make an empty path absolute");
  std::error_code ec;
  fs::path whole = fs::absolute(path, ec);
  if (ec) return fail(fmt::format("cannot make {} absolute: {}", path.string(), ec.message()));
  fs::path out;
  // For example "/home/a/./b/" becomes "/home/a/b". A ".." is kept, because behind a link it can
  // lead elsewhere than the written path suggests.
  for (const auto& part : whole)
    if (part != "." && !part.empty()) out /= part;  // a trailing separator gives an empty part
  return out;
}

}  // namespace

// Lists the steps in the order apply_setup_plan takes them. The note is left out, so an empty plan
// gives an empty text.
std::string describe_setup_plan(const SetupPlan& plan) {
  std::string out;
  for (const auto& [path, contents] : plan.writes)
    out += "# " + path.string() + "\n" + contents + "\n";
  for (const auto& words : plan.runs) out += joined(words) + "\n";
  for (const auto& path : plan.removes) out += "rm " + path.string() + "\n";
  return out;
}

// Stops at the first failure and undoes nothing, so earlier writes and commands stay done. Files
// are written first because the commands load them, and removed last because a service is stopped
// through a file that must still be there.
Result<void> apply_setup_plan(const SetupPlan& plan) {
  for (const auto& [path, contents] : plan.writes) {
    if (auto w = write_file_atomic(path, contents); !w) return w;
  }
  for (const auto& words : plan.runs) {
    if (words.empty()) return fail("an empty command");
    auto status = platform::run_and_wait(words);
    if (!status) return std::unexpected(status.error());
    // The code is optional, and an empty one is unequal to 0, so an end by a signal counts as a
    // failure too.
    if (status->code != 0)
      return fail(fmt::format("{} failed ({})", joined(words), exit_status_text(*status)));
  }
  for (const auto& path : plan.removes) {
    std::error_code ec;
    fs::remove(path, ec);  // false without an error when the file is gone already
    if (ec)
      return fail_os(fmt::format("cannot remove {}: {}", path.string(), ec.message()), ec.value());
  }
  return {};
}

// Follows the rule by which Windows programs split their command line: backslashes are literal
// unless a quote comes after them. So a run of backslashes is only counted until the next
// character shows whether it must be doubled.
std::string quote_for_task(const std::string& word) {
  if (word.empty() || plain_word(word)) return word;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash of the run is doubled and one more escapes the quote: one backslash before
      // a quote becomes three, which read back as one backslash and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// The whole command line travels as the single word after /TR, which is why program and arguments
// are quoted into one string here. /F replaces a task of the same name without asking, so
// installing again works.
SetupPlan install_sign_in_task(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = quote_for_task(program.string());
  for (const auto& a : args) line += " " + quote_for_task(a);
  SetupPlan plan;
  plan.runs.push_back({"schtasks", "/Create", "/TN", "tavrin-node", "/TR", line, "/SC", "ONLOGON",
                       "/RL", "LIMITED", "/F"});
  // ONLOGON fires at the next sign-in, so the task is also run once now.
  plan.runs.push_back({"schtasks", "/Run", "/TN", "tavrin-node"});
  plan.note = "It starts when you sign in.";
  return plan;
}

SetupPlan remove_sign_in_task() {
  SetupPlan plan;
  plan.runs.push_back({"schtasks", "/Delete", "/TN", "tavrin-node", "/F"});
  return plan;
}

// Quotes by systemd's rules for ExecStart. An empty word becomes a pair of quotes, as it would
// otherwise vanish from the line and shift the arguments after it.
std::string quote_unit_word(const std::string& word) {
  if (!word.empty() && plain_word(word)) return word;
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;  // systemd expands % specifiers
      case '$': out += "$$"; break;  // and $ variables
      // A raw line end would end the ExecStart line in the unit file, so it goes in as an escape.
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string user_unit_text(const fs::path& program, const std::vector<std::string>& args) {
  std::string exec = quote_unit_word(lossy_utf8(program.string()));
  for (const auto& a : args) exec += " " + quote_unit_word(a);
  return fmt::format(kUnitText, exec);
}

// The unit file is written in both cases. The systemctl commands need a running user manager, so
// without one they are left out and the note tells the person what to run later.
SetupPlan install_user_unit(const fs::path& unit_folder, const fs::path& program,
                            const std::vector<std::string>& args, bool user_manager) {
  SetupPlan plan;
  plan.writes.emplace_back(unit_folder / kUnitName, user_unit_text(program, args));
  if (user_manager) {
    // The reload comes first, so that enable and restart act on the file just written and not on
    // an older one systemd has in memory.
    plan.runs.push_back({"systemctl", "--user", "daemon-reload"});
    plan.runs.push_back({"systemctl", "--user", "enable", kUnitName});
    // restart, not start: a service that runs already takes up the new command line
    plan.runs.push_back({"systemctl", "--user", "restart", kUnitName});
    plan.note = "It starts when you sign in.";
  } else {
    plan.note = fmt::format(
        "No systemd user manager answers now: run \"systemctl --user enable --now {}\" once you "
        "have signed in.",
        kUnitName);
  }
  return plan;
}

SetupPlan remove_user_unit(const fs::path& unit_folder, bool stop_unit) {
  SetupPlan plan;
  if (stop_unit) plan.runs.push_back({"systemctl", "--user", "disable", "--now", kUnitName});
  plan.removes.push_back(unit_folder / kUnitName);
  // The link that enable makes for WantedBy=default.target. When disable has run it is gone
  // already, which apply_setup_plan does not count as an error; when no command ran, this removal
  // is what takes the service out of the sign-in.
  plan.removes.push_back(unit_folder / "default.target.wants" / kUnitName);
  return plan;
}

// One pass over the input, so an inserted entity is not read again: "a&b" grows from 3 characters
// to 7. Quotes are left alone because the results go into element text and not into attributes.
std::string xml_escape(std::string_view text) {
  // "&" first, so that the entities the later steps insert are not escaped again.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each argument gets a string element of its own, so launchd splits nothing and the words need
// only the XML escape. KeepAlive makes launchd start the program again when it ends, and both
// output streams go to the same log.
std::string launch_agent_plist(const fs::path& program, const std::vector<std::string>& args,
                               const fs::path& log) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n";
  out += fmt::format("  <string>{}</string>\n", kAgentLabel);
  out += "  <key>ProgramArguments</key>\n  <array>\n";
  out += fmt::format("    <string>{}</string>\n", xml_escape(lossy_utf8(program.string())));
  for (const auto& a : args) out += fmt::format("    <string>{}</string>\n", xml_escape(a));
  const std::string log_text = xml_escape(lossy_utf8(log.string()));
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>StandardOutPath</key>\n";
  out += fmt::format("  <string>{}</string>\n", log_text);
  out += "  <key>StandardErrorPath</key>\n";
  out += fmt::format("  <string>{}</string>\n", log_text);
  out += "</dict>\n</plist>\n";
  return out;
}

SetupPlan install_launch_agent(const fs::path& agent_folder, const fs::path& program,
                               const std::vector<std::string>& args, const fs::path& log) {
  const fs::path plist = agent_folder / (std::string(kAgentLabel) + ".plist");
  SetupPlan plan;
  plan.writes.emplace_back(plist, launch_agent_plist(program, args, log));
  // Loading starts the program at once, because the plist sets RunAtLoad; no separate start
  // command is needed.
  plan.runs.push_back({"launchctl", "load", "-w", plist.string()});
  plan.note = "It starts when you sign in.";
  return plan;
}

SetupPlan remove_launch_agent(const fs::path& agent_folder, bool stop_agent) {
  const fs::path plist = agent_folder / (std::string(kAgentLabel) + ".plist");
  SetupPlan plan;
  // launchctl finds the agent by the plist's path, so the unload must run before the file is
  // removed.
  if (stop_agent) plan.runs.push_back({"launchctl", "unload", "-w", plist.string()});
  plan.removes.push_back(plist);
  return plan;
}

// unit_folder stays empty when no absolute folder is found, and service_command refuses to go on
// then. A relative folder is not taken, as it would mean a different place for each current
// folder.
ServiceHost this_service_host() {
  ServiceHost host;
  host.program = platform::executable_path();
#if defined(__APPLE__)
  // A launch agent of the person's own, its output in their logs folder.
  host.launch_agent = true;
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) {
    host.unit_folder = fs::path(home) / "Library" / "LaunchAgents";
    host.log_file = fs::path(home) / "Library" / "Logs" / "tavrin-node.log";
    host.user_manager = true;  // launchd is always there
  }
#else
  fs::path config = platform::user_config_folder();
  if (config.is_absolute()) host.unit_folder = config / "systemd" / "user";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) {
    std::error_code ec;
    // The user manager keeps this socket while it runs, so the file tells whether systemctl --user
    // can be answered. A look that fails counts as no manager.
    host.user_manager = fs::exists(fs::path(runtime) / "systemd" / "private", ec);
  }
#endif
  return host;
}

// Paths are made absolute because the service does not start in the folder where the person typed
// them. --data stands before the word serve and the other options after it.
Result<std::vector<std::string>> service_arguments(const fs::path& data_dir,
                                                   const cli::ServiceAction::Install& install) {
  auto data = absolute_path(data_dir);
  if (!data) return std::unexpected(data.error());
  std::vector<std::string> args{"--data",          data->string(),        "serve",
                                "--listen",        install.listen.text(), "--api",
                                install.api.text()};
  if (install.panel) {
    auto panel = absolute_path(*install.panel);
    if (!panel) return std::unexpected(panel.error());
    args.insert(args.end(), {"--panel", panel->string()});
  }
  return args;
}

Result<void> service_command(const fs::path& data_dir, const cli::ServiceAction& action,
                             const ServiceHost& host, std::ostream& out) {
  // Checked before the action is looked at: without the folder, the paths to write or remove would
  // be relative to the current one.
  if (host.unit_folder.empty())
    return fail(host.launch_agent
                    ? "cannot find your home folder for the launch agent: set HOME"
                    : "cannot find your configuration folder for the systemd user unit: set HOME "
                      "or XDG_CONFIG_HOME");
  SetupPlan plan;
  bool print = false;
  if (const auto* install = std::get_if<cli::ServiceAction::Install>(&action.action)) {
    if (!host.program) return fail("cannot find this program's own file");
    auto args = service_arguments(data_dir, *install);
    if (!args) return std::unexpected(args.error());
    plan = host.launch_agent
               ? install_launch_agent(host.unit_folder, *host.program, *args, host.log_file)
               : install_user_unit(host.unit_folder, *host.program, *args, host.user_manager);
    print = install->print;
  } else {
    std::error_code ec;
    if (host.launch_agent) {
      // A look that fails counts as not installed: no stop command is planned, but the file's
      // removal still is. The systemd branch works the same way.
      bool installed = fs::exists(host.unit_folder / (std::string(kAgentLabel) + ".plist"), ec);
      plan = remove_launch_agent(host.unit_folder, installed);
    } else {
      bool installed = fs::exists(host.unit_folder / kUnitName, ec);
      plan = remove_user_unit(host.unit_folder, host.user_manager && installed);
    }
    // The other alternative was ruled out above, so this get finds its type and does not throw.
    print = std::get<cli::ServiceAction::Uninstall>(action.action).print;
  }
  // Printing changes nothing on the device, and leaves out the "Done." line and the note.
  if (print) {
    out << describe_setup_plan(plan);
    return {};
  }
  if (auto applied = apply_setup_plan(plan); !applied) return applied;
  out << "Done.\n";
  if (!plan.note.empty()) out << plan.note << "\n";
  return {};
}

}  // namespace tavrin::commands
