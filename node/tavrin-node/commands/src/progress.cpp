// The progress line.
#include "tavrin/commands/progress.hpp"

#include <iostream>

#include <fmt/format.h>

namespace tavrin::commands {

void report_progress(ProgressLine& line, std::uint64_t done, std::optional<std::uint64_t> total) {
  const auto now = std::chrono::steady_clock::now();
  if (line.last_print) {
    const auto elapsed = now > *line.last_print ? now - *line.last_print : std::chrono::steady_clock::duration::zero();
    if (elapsed < std::chrono::milliseconds(500) && !(total && done == *total)) return;
  }
  line.last_print = now;
  std::ostream& out = line.out ? *line.out : std::cout;
  std::string text = "\r" + line.label + " " + format_bytes(done);
  if (total) text += " of " + format_bytes(*total);
  text += "   ";
  out << text;
  out.flush();
  out.clear();
}

std::string format_bytes(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000ull) return fmt::format("{:.2f} GB", b / 1e9);
  if (bytes >= 1'000'000ull) return fmt::format("{:.1f} MB", b / 1e6);
  return fmt::format("{:.0f} KB", b / 1e3);
}

}  // namespace tavrin::commands
