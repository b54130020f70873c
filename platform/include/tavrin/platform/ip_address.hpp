#pragma once
// Numeric IP addresses as the system reads them.
#include <optional>
#include <string_view>

namespace tavrin::platform {

enum class IpFamily { V4, V6 };

// The family of a numeric address in its standard text ("10.0.0.1", "fe80::1"); nothing for any
// other text (names, ranges, zone suffixes).
std::optional<IpFamily> numeric_ip_family(std::string_view text);

}  // namespace tavrin::platform
