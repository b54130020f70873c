// The presence and clock checks before an administrator's change.
#include "tavrin/service/log/presence.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::service::log {

// Reads the current time and decides whether a change may go on: one check compares that time with
// a confirmed time kept in the data folder, the other with the newest audit entry. Both checks
// return nothing to let the change pass and a refusal text otherwise. The confirmed time is in
// whole seconds, the other times in milliseconds. A clock set before 1970 counts as 0.
std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<std::int64_t> presence_time(const std::filesystem::path& data_folder) {
  std::ifstream in(data_folder / std::string(kPresenceFileName), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  std::string_view t = trim_unicode(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate as a negative number so that the lowest value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Division rounds toward zero, so this tests the next step without overflowing: at v =
    // -922337203685477580 an 8 still fits and a 9 does not.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so negating it would overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::string> presence_check(const std::filesystem::path& data_folder,
                                          std::int64_t now_ms) {
  auto at = presence_time(data_folder);
  if (!at) return std::string(kPresenceRefusal);
  const std::int64_t now_s = now_ms / 1000;
  // Unsigned subtraction wraps: a time one second ahead gives 2^64 - 1 and fails the same limit as
  // an old one.
  const auto age = static_cast<std::uint64_t>(now_s) - static_cast<std::uint64_t>(*at);
  if (age > 600) return std::string(kPresenceRefusal);
  return std::nullopt;
}

std::optional<std::string> clock_check(const consensus::state::Agreed& state, std::int64_t now_ms) {
  const std::int64_t newest = state.audit.empty() ? 0 : state.audit.back().unix_ms;
  const std::int64_t ahead = now_ms > std::numeric_limits<std::int64_t>::max() - 300'000
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : now_ms + 300'000;
  if (ahead < newest) return std::string(kClockRefusal);
  return std::nullopt;
}

}  // namespace tavrin::service::log
