// tavrin-desktop: the tray app that keeps this device's agent running and shows its share of the
// ring. "--version" prints the version before anything else starts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin/desktop/core/app.hpp"
#include "tavrin/desktop/core/settings.hpp"
#include "tavrin/desktop/gtk/run_app.hpp"

int main(int argc, char** argv) {
  using namespace tavrin::desktop;
  const core::LaunchFlags flags =
      core::read_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.version) {
    const auto line = core::kVersionLine;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
      return 101;
    return 0;
  }
  const int status = gtk::run_app(flags, argv[0]);
  // The status thread runs until the end: the process ends here without running destructors under
  // it.
  std::fflush(nullptr);
  std::_Exit(status);
}
