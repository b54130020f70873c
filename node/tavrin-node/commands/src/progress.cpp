// The progress line.
#include "tavrin/commands/progress.hpp"

#include <iostream>

#include "tavrin/platform/terminal.hpp"

#include <fmt/format.h>

namespace tavrin::commands {

// Shows how far a long task has come, at a limited rate. The time of the last print, kept in the
// line, sets the pace and tells end_progress whether anything needs closing. Plain mode, for
// standard output that is not a terminal, writes separate lines; otherwise one line is redrawn.
ProgressLine progress_line(std::string label, std::ostream& out) {
  ProgressLine line{std::move(label), std::nullopt, &out};
  line.plain = &out == &std::cout && !platform::is_terminal(1);
  return line;
}

void report_progress(ProgressLine& line, std::uint64_t done, std::optional<std::uint64_t> total) {
  const auto now = std::chrono::steady_clock::now();
  if (line.last_print) {
    const auto elapsed = now > *line.last_print ? now - *line.last_print
                                                : std::chrono::steady_clock::duration::zero();
    const auto interval =
        line.plain ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(500);
    // The first report and the one that reaches the total are printed whatever the interval.
    if (elapsed < interval && !(total && done == *total)) return;
  }
  line.last_print = now;
  std::ostream& out = line.out ? *line.out : std::cout;
  std::string text = line.plain ? line.label : "\r" + line.label;
  text += " " + format_bytes(done);
  if (total) text += " of " + format_bytes(*total);
  // The spaces cover what a longer text left behind, as when "1000 KB" becomes "1.0 MB".
  text += line.plain ? "\n" : "   ";
  out << text;
  out.flush();
  // Clearing the stream's state keeps a failed progress write from blocking later output.
  out.clear();
}

void end_progress(const ProgressLine& line) {
  if (line.plain || !line.last_print) return;
  std::ostream& out = line.out ? *line.out : std::cout;
  out << "\n";
}

std::string format_bytes(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000ull) return fmt::format("{:.2f} GB", b / 1e9);
  if (bytes >= 1'000'000ull) return fmt::format("{:.1f} MB", b / 1e6);
  return fmt::format("{:.0f} KB", b / 1e3);
}

}  // namespace tavrin::commands
