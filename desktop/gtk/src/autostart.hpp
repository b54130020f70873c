#pragma once
// Start at login on a freedesktop desktop: an XDG autostart entry that runs the program with
// "--hidden" ("registered" means the entry exists).
#include <filesystem>
#include <string>

#include "tavrin/desktop/core/shell.hpp"

namespace tavrin::desktop::gtk {

class AutostartEntry final : public core::StartAtLogin {
 public:
  AutostartEntry(std::filesystem::path entry, std::filesystem::path program);
  std::optional<bool> registered() override;
  bool enable() override;
  bool disable() override;

  // The entry's text for `program`.
  static std::string entry_text(const std::filesystem::path& program);

 private:
  std::filesystem::path entry_, program_;
};

}  // namespace tavrin::desktop::gtk
