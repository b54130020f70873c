#pragma once
// The app's own child processes, ended before the program runs itself again: a child left behind
// outlives the image that knows it, and the new one never reaps it, so it would stay a zombie.
#include <chrono>

namespace tavrin::desktop::gtk {

// Waits for every child of this process to end and be reaped, running the default main context's
// pending work meanwhile (the web view's processes end through it). A child still running after
// `grace` is asked to end (SIGTERM), after twice `grace` made to (SIGKILL); one that ended and
// that nobody reaps (no watch of its starter waits for it) is reaped here. Returns once none is
// left, at the latest after three times `grace`.
void end_child_processes(std::chrono::milliseconds grace);

}  // namespace tavrin::desktop::gtk
