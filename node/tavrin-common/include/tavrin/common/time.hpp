#pragma once
#include <chrono>
#include <cstdint>

namespace tavrin {

// Unix milliseconds of a wall-clock instant: 0 before 1970, the largest signed 64-bit value when
// it does not fit.
inline std::int64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  auto s = duration_cast<seconds>(since);
  auto ns = duration_cast<nanoseconds>(since - s);
  __int128 ms = static_cast<__int128>(s.count()) * 1000 + ns.count() / 1'000'000;
  constexpr std::int64_t kMax = INT64_MAX;
  return ms >= kMax ? kMax : static_cast<std::int64_t>(ms);
}

// The one time base of every field whose name ends in _ms: Unix milliseconds.
inline std::int64_t now_unix_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

// The same instant in whole seconds.
inline std::int64_t now_unix_secs() { return now_unix_ms() / 1000; }

// The day of a time: Unix milliseconds divided by 86,400,000, rounded towards minus infinity.
inline std::int64_t day_number(std::int64_t unix_ms) {
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t d = unix_ms / kDay;
  return (unix_ms % kDay != 0 && unix_ms < 0) ? d - 1 : d;
}

}  // namespace tavrin
