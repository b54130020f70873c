#pragma once
// The one-line progress display of long operations (hashing, downloading, fetching), rewritten
// in place about twice a second, and the decimal text of a byte count.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace tavrin::commands {

struct ProgressLine {
  std::string label;
  std::optional<std::chrono::steady_clock::time_point> last_print;
  std::ostream* out = nullptr;  // standard output when none
  // Whole lines ("{label} {done}[ of {total}]\n") for a log or a pipe, every 5 s, in place of one
  // line rewritten after a carriage return.
  bool plain = false;
};

// A line that writes to `out`: plain when `out` is standard output and that is not a terminal.
ProgressLine progress_line(std::string label, std::ostream& out);

// Prints "\r{label} {done}[ of {total}]   " unless the line was printed less than 0.5 s ago; the
// final state (done equal to total) always prints.
void report_progress(ProgressLine& line, std::uint64_t done,
                     std::optional<std::uint64_t> total = std::nullopt);
// Ends the rewritten line with a line end once its operation is over (a plain line has its own, and
// a line never printed needs none).
void end_progress(const ProgressLine& line);
// "0 KB", "2 KB", "1.0 MB", "4.90 GB": decimal units, the unit chosen before rounding.
std::string format_bytes(std::uint64_t bytes);

}  // namespace tavrin::commands
