// Constant-time comparison: every byte is looked at, the differences gathered in a volatile so
// that the compiler cannot stop at the first.
#include "tavrin/common/constant_time.hpp"

#include "tavrin/common/encoding.hpp"

namespace tavrin {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}
bool same_bytes(std::string_view a, std::string_view b) {
  return same_bytes(as_bytes(a), as_bytes(b));
}

}  // namespace tavrin
