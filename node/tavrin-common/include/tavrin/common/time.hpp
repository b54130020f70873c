#pragma once
#include <chrono>
#include <cstdint>

namespace tavrin {

// The one time base of every field whose name ends in _ms: Unix milliseconds.
inline std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavrin
