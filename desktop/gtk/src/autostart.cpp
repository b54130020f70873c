// The XDG autostart entry, written whole.
#include "autostart.hpp"

#include <system_error>

#include "tavrin/common/files.hpp"

namespace tavrin::desktop::gtk {

namespace fs = std::filesystem;

AutostartEntry::AutostartEntry(fs::path entry, fs::path program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

std::string AutostartEntry::entry_text(const fs::path& program) {
  // An Exec argument in double quotes escapes ", `, $ and \ with a backslash, and the value as a
  // whole then doubles every backslash.
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (const char c : quoted) {
    if (c == '\\') exec += '\\';
    exec += c;
  }
  return "[Desktop Entry]\nType=Application\nName=Tavrin\nComment=Tavrin in the tray\nExec=" +
         exec + " --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::optional<bool> AutostartEntry::registered() {
  std::error_code ec;
  const bool there = fs::exists(entry_, ec);
  if (ec) return std::nullopt;
  return there;
}

bool AutostartEntry::enable() {
  if (program_.empty()) return false;
  return write_file_atomic(entry_, entry_text(program_)).has_value();
}

bool AutostartEntry::disable() {
  std::error_code ec;
  fs::remove(entry_, ec);
  return !ec;
}

}  // namespace tavrin::desktop::gtk
