// Ending and reaping the app's children before it starts again.
#include "child_processes.hpp"

#include <glib.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/platform/process_table.hpp"
#include "tavrin/platform/this_process.hpp"

namespace tavrin::desktop::gtk {
namespace {

struct Child {
  pid_t pid;
  bool ended;  // a zombie: it ended and was not reaped yet
};

// The state letter of /proc/PID/stat, which follows the program's name in parentheses.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

std::vector<Child> children() {
  const std::uint32_t self = platform::this_process_id();
  std::vector<Child> out;
  for (const auto& e : platform::process_table())
    if (e.parent == self) {
      const auto pid = static_cast<pid_t>(e.pid);
      out.push_back({pid, state_of(pid) == 'Z'});
    }
  return out;
}

}  // namespace

void end_child_processes(std::chrono::milliseconds grace) {
  using clock = std::chrono::steady_clock;
  // A watch reaps its child as soon as it ends; a zombie older than this has none.
  constexpr auto kUnwatched = std::chrono::milliseconds(300);
  const auto start = clock::now();
  std::map<pid_t, clock::time_point> ended_at;
  // The signals sent to each: 1 after SIGTERM, 2 after SIGKILL.
  std::map<pid_t, int> sent;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {}
    const auto now = clock::now();
    const auto left = children();
    if (left.empty()) return;
    const bool last = now - start >= 3 * grace;
    for (const auto& c : left) {
      if (c.ended) {
        const auto since = ended_at.emplace(c.pid, now).first->second;
        if (last || now - since >= kUnwatched) ::waitpid(c.pid, nullptr, WNOHANG);
      } else if (last) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, nullptr, 0);
      } else if (now - start >= 2 * grace && sent[c.pid] < 2) {
        ::kill(c.pid, SIGKILL);
        sent[c.pid] = 2;
      } else if (now - start >= grace && sent[c.pid] < 1) {
        ::kill(c.pid, SIGTERM);
        sent[c.pid] = 1;
      }
    }
    if (last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tavrin::desktop::gtk
