// The local time through the thread-safe localtime_r.
#include "tavrin/platform/local_time.hpp"

namespace tavrin::platform {

std::tm local_time(std::time_t moment) {
  std::tm out{};
  if (::localtime_r(&moment, &out) == nullptr) return std::tm{};
  return out;
}

std::tm local_time_now() { return local_time(std::time(nullptr)); }

}  // namespace tavrin::platform
