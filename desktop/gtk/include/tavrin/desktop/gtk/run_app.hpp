#pragma once
// The Linux shell's entry: one instance per user's session (a second start hands its activation to
// the running one and ends with 0), the event loop, the panel window, the tray and the way out.
#include "tavrin/desktop/core/app.hpp"

namespace tavrin::desktop::gtk {

// Runs the app until it quits; the process's exit status. 101 with "Tavrin could not start: ..."
// on standard error when the setup fails.
int run_app(const core::LaunchFlags& flags, const char* program_name);

}  // namespace tavrin::desktop::gtk
