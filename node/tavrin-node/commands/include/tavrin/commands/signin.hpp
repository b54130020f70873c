#pragma once
// The plans that run this device's service whenever its person signs in: a systemd user unit on
// Linux, a task of the task scheduler on Windows. A plan is built first, then printed or carried out.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::commands {

struct SetupPlan {
  std::vector<std::pair<std::filesystem::path, std::string>> files;  // written whole, folder created
  std::vector<std::filesystem::path> removals;
  std::vector<std::vector<std::string>> commands;  // run in order, without a shell
  std::string note;
};

// The Windows command-line form of one word: bare when made only of ASCII letters, digits and
// / . _ - : =; otherwise quoted so that the program reads back exactly the word (backslashes before
// a quote, and before the closing quote, are doubled).
std::string quote_command_word(const std::string& word);
SetupPlan install_sign_in_task(const std::filesystem::path& program, const std::vector<std::string>& args);
SetupPlan remove_sign_in_task();

// systemd's form of one word of ExecStart.
std::string quote_unit_word(const std::string& word);
// The user unit "tavrin-node.service" in `unit_folder` (normally ~/.config/systemd/user).
SetupPlan install_user_unit(const std::filesystem::path& unit_folder, const std::filesystem::path& program,
                            const std::vector<std::string>& args);
SetupPlan remove_user_unit(const std::filesystem::path& unit_folder);

// What `--print` shows: files, then commands, then removals.
std::string setup_plan_text(const SetupPlan& plan);

}  // namespace tavrin::commands
