// The plans that run this device's service when its person signs in, and their printed form.
#include "tavrin/commands/signin.hpp"

namespace tavrin::commands {
namespace {

bool plain_word(const std::string& word) {
  for (unsigned char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-' || c == ':' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string quote_command_word(const std::string& word) {
  if (word.empty() || plain_word(word)) return word;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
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

SetupPlan install_sign_in_task(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string line = quote_command_word(program.string());
  for (const auto& a : args) line += " " + quote_command_word(a);
  SetupPlan plan;
  plan.commands.push_back({"schtasks", "/Create", "/TN", "tavrin-node", "/TR", line, "/SC", "ONLOGON", "/RL", "LIMITED", "/F"});
  plan.commands.push_back({"schtasks", "/Run", "/TN", "tavrin-node"});
  plan.note = "It starts when you sign in.";
  return plan;
}

SetupPlan remove_sign_in_task() {
  SetupPlan plan;
  plan.commands.push_back({"schtasks", "/Delete", "/TN", "tavrin-node", "/F"});
  return plan;
}

std::string quote_unit_word(const std::string& word) {
  if (!word.empty() && plain_word(word)) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";  // systemd expands % specifiers
      continue;
    }
    if (c == '$') {
      out += "$$";  // and $ variables
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

SetupPlan install_user_unit(const std::filesystem::path& unit_folder, const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::string exec = quote_unit_word(program.string());
  for (const auto& a : args) exec += " " + quote_unit_word(a);
  SetupPlan plan;
  plan.files.emplace_back(unit_folder / "tavrin-node.service",
                          "[Unit]\nDescription=The Tavrin agent that runs on every device\nAfter=network-online.target\n\n"
                          "[Service]\nExecStart=" + exec +
                              "\nRestart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
  plan.commands.push_back({"systemctl", "--user", "daemon-reload"});
  plan.commands.push_back({"systemctl", "--user", "enable", "--now", "tavrin-node.service"});
  plan.note = "It starts when you sign in.";
  return plan;
}

SetupPlan remove_user_unit(const std::filesystem::path& unit_folder) {
  SetupPlan plan;
  plan.commands.push_back({"systemctl", "--user", "disable", "--now", "tavrin-node.service"});
  plan.removals.push_back(unit_folder / "tavrin-node.service");
  return plan;
}

std::string setup_plan_text(const SetupPlan& plan) {
  std::string out;
  for (const auto& [path, contents] : plan.files) out += "# " + path.string() + "\n" + contents + "\n";
  for (const auto& cmd : plan.commands) {
    for (std::size_t i = 0; i < cmd.size(); ++i) out += (i ? " " : "") + cmd[i];
    out += "\n";
  }
  for (const auto& r : plan.removals) out += "rm " + r.string() + "\n";
  return out;
}

}  // namespace tavrin::commands
