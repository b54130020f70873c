// The assistant's mode, limit and month's use, read from its folder.
#include "tavrin/service/page/helper/settings.hpp"

#include <chrono>
#include <limits>

#include "tavrin/common/files.hpp"
#include "tavrin/common/whole_numbers.hpp"
#include "tavrin/service/page/jobs/json_lines.hpp"

namespace tavrin::service::page::helper {
namespace fs = std::filesystem;

// Reads the assistant's stored mode and limit and works out the month's use from the question log.
// tokens_this_month takes its starting point from month_start_ms, then passes each record's input
// and output through counted_tokens, so an odd value adds 0 instead of failing the sum.
std::uint64_t counted_tokens(const nlohmann::json& tokens) {
  if (tokens.is_number_unsigned()) return tokens.get<std::uint64_t>();
  if (tokens.is_number_integer() && tokens.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(tokens.get<std::int64_t>());
  return 0;
}

fs::path helper_folder(const fs::path& data_dir) { return data_dir / "helper"; }

std::string read_mode(const fs::path& data_dir) {
  auto text = read_trimmed_file(helper_folder(data_dir), "mode");
  return text && *text == "advise" ? "advise" : "ask";
}

std::uint64_t read_limit(const fs::path& data_dir) {
  auto text = read_trimmed_file(helper_folder(data_dir), "limit");
  if (!text) return 0;
  return plus_decimal_or_zero(*text);
}

std::int64_t month_start_ms(std::int64_t now_ms) {
  using namespace std::chrono;
  // Day 40 after the epoch, 3'456'000'000 ms, falls in February, so the result is day 31,
  // 2'678'400'000 ms.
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
    // The JSON library keeps unsigned and signed integers apart, so each is compared in its own
    // type. A start before 1970 is negative and would turn huge as unsigned; hence the test for
    // start <= 0 first.
    const bool after =
        at->is_number_unsigned()
            ? start <= 0 || at->get<std::uint64_t>() >= static_cast<std::uint64_t>(start)
            : at->get<std::int64_t>() >= start;
    if (!after) continue;
    // The sum saturates, since a wrapped total would look small and let questions past the limit.
    for (const char* key : {"input", "output"})
      if (const auto it = record.find(key); it != record.end())
        sum = saturating_add(sum, counted_tokens(*it));
  }
  return sum;
}

}  // namespace tavrin::service::page::helper
