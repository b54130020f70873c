// Writing and reading the envelopes of a Connect stream in tests.
#include "tavrin/test_support/connect_envelopes.hpp"

#include <cstdint>

namespace tavrin::test_support {

// One flags byte, left at zero, then the length in four bytes, highest first: a message of 300
// bytes starts with 0, 0, 0, 1, 44.
std::string connect_envelope(std::string_view message) {
  std::string out(5, '\0');
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(1 + i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out + std::string(message);
}

// Gives each envelope's flags and message. It stops at the first incomplete one and drops its
// bytes. As `at` moves only past whole envelopes, it never exceeds the size and the subtractions
// cannot wrap.
std::vector<std::pair<int, std::string>> connect_envelopes(const std::string& data) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = 0;
  while (data.size() - at >= 5) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n = (n << 8) | static_cast<unsigned char>(data[at + 1 + static_cast<std::size_t>(i)]);
    if (data.size() - at - 5 < n) break;
    out.emplace_back(static_cast<unsigned char>(data[at]), data.substr(at + 5, n));
    at += 5 + n;
  }
  return out;
}

}  // namespace tavrin::test_support
