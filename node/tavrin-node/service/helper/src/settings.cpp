// The assistant's mode, limit and month's use, read from its folder.
#include "tavrin/service/helper/settings.hpp"

#include <chrono>
#include <limits>

#include "tavrin/common/files.hpp"
#include "tavrin/jobs/json_lines.hpp"

namespace tavrin::service::helper {
namespace fs = std::filesystem;

namespace {

// A count of tokens as the worker gave it: only a non-negative integer counts.
std::uint64_t tokens_of(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return 0;
  // Tested before the signed case, because is_number_integer also holds for unsigned numbers and a
  // count above the signed maximum would turn negative there.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Compares against the room left above a, which cannot wrap. With a five below the maximum, b = 5
// still adds exactly and b = 6 gives the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

fs::path helper_folder(const fs::path& data_dir) { return data_dir / "helper"; }

std::string read_mode(const fs::path& data_dir) {
  auto text = read_trimmed_file(helper_folder(data_dir), "mode");
  // The match is exact, so a missing file, an empty one or "Advise" all give "ask".
  return text && *text == "advise" ? "advise" : "ask";
}

// Gives 0 for whatever is not a plain decimal number that fits: "+500" reads as 500, while "-5",
// "+" and "1 000" read as 0.
std::uint64_t read_limit(const fs::path& data_dir) {
  auto text = read_trimmed_file(helper_folder(data_dir), "limit");
  if (!text) return 0;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the value never wraps. From 1844674407370955161 a further 5
    // reaches the maximum exactly and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

// Months are counted in UTC. A time on 2 February 1970 gives 31 days, 2'678'400'000 ms.
std::int64_t month_start_ms(std::int64_t now_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> now{milliseconds(now_ms)};
  const year_month_day day{floor<days>(now)};
  if (!day.ok()) return 0;
  const sys_days first = day.year() / day.month() / 1;
  return duration_cast<milliseconds>(first.time_since_epoch()).count();
}

std::uint64_t tokens_this_month(const fs::path& data_dir, std::int64_t now_ms) {
  const std::int64_t start = month_start_ms(now_ms);
  std::uint64_t sum = 0;
  for (const auto& record : jobs::read_json_lines(helper_folder(data_dir) / "usage.jsonl")) {
    if (!record.is_object()) continue;
    const auto at = record.find("at");
    if (at == record.end() || !at->is_number_integer()) continue;
    // Unsigned times are compared as unsigned, so huge ones do not turn negative. A start at or
    // below zero is handled first, since its cast would become a huge number.
    const bool after =
        at->is_number_unsigned()
            ? start <= 0 || at->get<std::uint64_t>() >= static_cast<std::uint64_t>(start)
            : at->get<std::int64_t>() >= start;
    if (!after) continue;
    sum = add_saturating(sum, tokens_of(record, "input"));
    sum = add_saturating(sum, tokens_of(record, "output"));
  }
  return sum;
}

}  // namespace tavrin::service::helper
