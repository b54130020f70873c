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
};

// Prints "\r{label} {done}[ of {total}]   " unless the line was printed less than 0.5 s ago; the
// final state (done equal to total) always prints.
void report_progress(ProgressLine& line, std::uint64_t done, std::optional<std::uint64_t> total = std::nullopt);
// "0 KB", "2 KB", "1.0 MB", "4.90 GB": decimal units, the unit chosen before rounding.
std::string format_bytes(std::uint64_t bytes);

}  // namespace tavrin::commands
