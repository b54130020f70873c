#pragma once
// The `service` command: it makes this device's service start by itself whenever its person signs
// in (a systemd user unit on Linux; a launch agent on macOS; a task of the task scheduler on
// Windows), or takes that away.
// The command first builds a plan, a plain list of files to write, commands to run and files to
// remove, and then prints it (`--print`) or carries it out.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::commands {

struct SetupPlan {
  std::vector<std::pair<std::filesystem::path, std::string>>
      writes;                                  // whole contents, folder created
  std::vector<std::vector<std::string>> runs;  // program first; no shell
  std::vector<std::filesystem::path> removes;  // a missing file is passed over
  std::string note;                            // one line for the person
};

// What `--print` shows, in the order the plan is carried out: "# {path}\n{contents}\n" per file,
// the words of each command joined by blanks, "rm {path}" per removal.
std::string describe_setup_plan(const SetupPlan& plan);

// Writes, then runs, then removes, stopping at the first failure; steps done before it stay done.
// A command runs with this program's standard streams, and one that does not end with exit code 0
// fails with "{words} failed (exit code: {code})".
Result<void> apply_setup_plan(const SetupPlan& plan);

// The Windows command-line form of one word: bare when made only of ASCII letters, digits and
// / . _ - : =; empty when empty; otherwise in double quotes so that the program reads back exactly
// the word (a quote inside is written \", and backslashes before a quote or the closing quote are
// doubled).
std::string quote_for_task(const std::string& word);
// The task at sign-in "tavrin-node": created and started, or deleted.
SetupPlan install_sign_in_task(const std::filesystem::path& program,
                               const std::vector<std::string>& args);
SetupPlan remove_sign_in_task();

// systemd's form of one word of ExecStart (quoted, with % and $ doubled, when not plain).
std::string quote_unit_word(const std::string& word);
// The text of the user unit that runs the program with the arguments.
std::string user_unit_text(const std::filesystem::path& program,
                           const std::vector<std::string>& args);
// The user unit "tavrin-node.service" in `unit_folder` (normally ~/.config/systemd/user). With
// `user_manager` (the person's systemd instance answers now) the plan also enables it and
// (re)starts it; otherwise the note tells how to do that later.
SetupPlan install_user_unit(const std::filesystem::path& unit_folder,
                            const std::filesystem::path& program,
                            const std::vector<std::string>& args, bool user_manager);
// Removes the unit and its link in default.target.wants; `stop_unit` first disables and stops it
// through the user manager.
SetupPlan remove_user_unit(const std::filesystem::path& unit_folder, bool stop_unit);

// The text made safe for an XML element's content: "&", "<" and ">" as entities, "&" first.
std::string xml_escape(std::string_view text);
// The launch agent's property list "tavrin-node": the program and its arguments each an element
// of ProgramArguments (escaped for XML, not quoted), run at load, kept alive, both outputs to
// `log`.
std::string launch_agent_plist(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& log);
// "tavrin-node.plist" in `agent_folder` (normally ~/Library/LaunchAgents), loaded with launchctl.
SetupPlan install_launch_agent(const std::filesystem::path& agent_folder,
                               const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& log);
// Removes the property list; `stop_agent` first unloads it.
SetupPlan remove_launch_agent(const std::filesystem::path& agent_folder, bool stop_agent);

// What the command learns of the computer it runs on.
struct ServiceHost {
  std::optional<std::filesystem::path> program;  // this program's own file
  std::filesystem::path unit_folder;  // the unit's (or agent's) folder; empty when there is none
  bool user_manager = false;          // a systemd user manager answers
  bool launch_agent = false;          // macOS: a launch agent in place of a systemd unit
  std::filesystem::path log_file;     // where a launch agent's output goes
};
ServiceHost this_service_host();

// The service arguments of the installed command line: "--data" DATA "serve" "--listen" LISTEN
// "--api" API, then "--panel" PANEL when given; the folders made absolute.
Result<std::vector<std::string>> service_arguments(const std::filesystem::path& data_dir,
                                                   const cli::ServiceAction::Install& install);

Result<void> service_command(const std::filesystem::path& data_dir,
                             const cli::ServiceAction& action, const ServiceHost& host,
                             std::ostream& out);

}  // namespace tavrin::commands
