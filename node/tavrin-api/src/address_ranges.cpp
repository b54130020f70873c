// Matching a caller's address against addresses and networks in CIDR form.
#include "tavrin/api/address_ranges.hpp"

#include <algorithm>
#include <array>

namespace tavrin::api {
namespace {

namespace ip = boost::asio::ip;

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The cast keeps the low byte, leaving the top `take` bits set: a /20 takes 8, 8, then 4 bits,
    // whose mask is 0xf0.
    const auto mask = static_cast<unsigned char>(0xff00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

template <class Entry>
bool in_any(std::span<const Entry> entries, const ip::address& caller) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return address_in_range(e, caller); });
}

}  // namespace

bool address_in_range(std::string_view entry, const ip::address& caller_address) {
  const ip::address caller = plain(caller_address);
  const auto slash = entry.find('/');
  boost::system::error_code ec;
  const ip::address net = plain(ip::make_address(std::string(entry.substr(0, slash)), ec));
  // Equal families also guarantee that the to_v4() or to_v6() calls below do not throw.
  if (ec || net.is_v4() != caller.is_v4()) return false;
  const unsigned width = net.is_v4() ? 32 : 128;
  // Without a slash the whole address must match.
  unsigned bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view prefix = entry.substr(slash + 1);
    // Three digits at most keep `bits` under 1000, so the sum cannot overflow.
    if (prefix.empty() || prefix.size() > 3) return false;
    bits = 0;
    for (char c : prefix) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > width) return false;
  }
  // With /0 no byte is compared, so every caller of that family matches.
  if (net.is_v4()) return same_prefix(net.to_v4().to_bytes(), caller.to_v4().to_bytes(), bits);
  return same_prefix(net.to_v6().to_bytes(), caller.to_v6().to_bytes(), bits);
}

bool address_in_ranges(std::span<const std::string> entries, const ip::address& caller) {
  return in_any(entries, caller);
}
bool address_in_ranges(std::span<const std::string_view> entries, const ip::address& caller) {
  return in_any(entries, caller);
}

}  // namespace tavrin::api
