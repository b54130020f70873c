// A terminal's life: the shell started in its pseudo-terminal, the reader that keeps its output,
// the watcher that sees it end, and the close that ends it.
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/pseudo_terminal.hpp"
#include "tavrin/service/page/terminals/terminals.hpp"

namespace tavrin::service::page::terminals {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a session that was asked to end may take before it is killed.
constexpr auto kEndGrace = 2s;
// How often the watcher looks whether a close asked the shell to end.
constexpr auto kWatchStep = 100ms;

// "t-", the whole seconds since 1970, "-" and the nanoseconds in nine digits.
std::string terminal_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  long long secs = 0, nanos = 0;
  if (since.count() > 0) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
    secs = s.count();
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count();
  }
  char text[48];
  std::snprintf(text, sizeof text, "t-%lld-%09lld", secs, nanos);
  return text;
}

void mark_ended(Terminal& t) {
  const auto status = t.shell->reap();
  std::lock_guard guard(t.lock);
  t.state.ended = true;
  if (status && status->code) t.state.code = *status->code;
}

// Drains the shell's output into the ring until every holder of the terminal's far side has let
// it go, so that the shell never waits on a full terminal; then the shell's end is the
// terminal's.
void read_output(const std::shared_ptr<Terminal>& t) {
  auto out = t->shell->own_output();
  if (!out) {
    // Nothing of the shell could ever be shown: it is ended rather than left listed as running.
    t->shell->kill();
  } else {
    std::vector<std::uint8_t> bytes(kOutputRead);
    for (;;) {
      std::size_t got = 0;
      if (out->read_some(bytes.data(), bytes.size(), got) || got == 0) break;
      std::lock_guard guard(t->lock);
      t->output.append({reinterpret_cast<const char*>(bytes.data()), got});
    }
    out->close();
  }
  t->shell->wait_for_end();
  mark_ended(*t);
}

bool ended(Terminal& t) {
  std::lock_guard guard(t.lock);
  return t.state.ended;
}

// Waits for the shell's end, killing it when a close asked it to end and it has not within the
// grace. Once it has ended, what it left in its session (a job in the background) is hung up and,
// should it stay, killed: the terminal's output then closes, as a closed console ends what was
// attached to it.
void watch_shell(const std::shared_ptr<Terminal>& t) {
  std::optional<Clock::time_point> kill_at;
  while (!t->shell->wait_for_end(kWatchStep)) {
    if (!kill_at && t->closing) kill_at = Clock::now() + kEndGrace;
    if (kill_at && Clock::now() >= *kill_at) {
      t->shell->kill();
      kill_at = Clock::time_point::max();
    }
  }
  if (!t->shell->hang_up()) return;
  for (const auto until = Clock::now() + kEndGrace; Clock::now() < until;) {
    if (ended(*t)) return;
    std::this_thread::sleep_for(kWatchStep);
  }
  t->shell->kill();
}

}  // namespace

Terminal::Terminal() = default;
Terminal::~Terminal() = default;

Result<std::shared_ptr<Terminal>> start_terminal(std::uint16_t columns, std::uint16_t rows) {
  platform::TerminalProgram program = platform::interactive_shell();
  program.env_removed.emplace_back("TAVRIN_TRAIN");
  program.columns = std::clamp(columns, kFewestColumns, kMostColumns);
  program.rows = std::clamp(rows, kFewestRows, kMostRows);
  auto shell = platform::PseudoTerminal::start(program);
  if (!shell) return std::unexpected(std::move(shell.error()));
  auto t = std::make_shared<Terminal>();
  t->state.id = terminal_id();
  t->state.shell = lossy_utf8(program.program);
  t->state.started = now_unix_ms();
  t->state.shell_pid = static_cast<std::uint32_t>((*shell)->pid());
  t->shell = std::move(*shell);
  try {
    std::thread([t] { read_output(t); }).detach();
  } catch (const std::system_error& e) {
    // Without its reader the terminal is nothing: the shell goes with it.
    return fail(std::string("the shell did not start: ") + e.what());
  }
  try {
    std::thread([t] { watch_shell(t); }).detach();
  } catch (const std::system_error&) {
    // The reader still sees the shell end by itself; a close then only hangs it up.
  }
  return t;
}

void close_shell(Terminal& terminal) {
  terminal.closing = true;
  terminal.shell->hang_up();
}

}  // namespace tavrin::service::page::terminals
