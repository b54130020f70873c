// The terminal list's entries and the busy test.
#include "tavrin/service/page/terminals/terminals.hpp"

#include <string_view>

#include "tavrin/common/ascii_case.hpp"
#include "tavrin/platform/process_table.hpp"

namespace tavrin::service::page::terminals {
namespace {

// The hosts that every pseudo console starts beside its shell.
bool console_host(std::string_view name) {
  return equal_ascii_case(name, "openconsole.exe") || equal_ascii_case(name, "conhost.exe");
}

}  // namespace

bool shell_is_busy(std::uint32_t shell_pid, std::span<const platform::ProcessEntry> processes) {
  for (const auto& p : processes)
    if (p.parent == shell_pid && p.pid != shell_pid && !console_host(p.name)) return true;
  return false;
}

bool shell_is_busy(std::uint32_t shell_pid) {
  const auto processes = platform::process_table();
  return shell_is_busy(shell_pid, processes);
}

nlohmann::json terminal_entries(const TerminalTable& table) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [key, terminal] : table) {
    std::lock_guard guard(terminal->lock);
    const TerminalState& t = terminal->state;
    nlohmann::json entry = nlohmann::json::object();  // keys in alphabetical order
    entry["busy"] = !t.ended && shell_is_busy(t.shell_pid);
    entry["code"] = t.code ? nlohmann::json(*t.code) : nlohmann::json(nullptr);
    entry["ended"] = t.ended;
    entry["id"] = t.id;
    entry["key"] = key;
    entry["shell"] = t.shell;
    entry["started"] = t.started;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tavrin::service::page::terminals
