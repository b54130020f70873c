#pragma once
// The kernel's network tables: the bytes each interface received and sent, and the texts of the
// socket tables ("/proc/net/tcp", "tcp6", "udp", "udp6" on Linux).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

struct InterfaceCounters {
  std::string name;
  std::uint64_t received = 0;  // bytes
  std::uint64_t sent = 0;      // bytes
};

// The lines of "/proc/net/dev" ("  eth0: <received bytes> 7 more <sent bytes> ..."); a line that
// does not read is left out.
std::vector<InterfaceCounters> parse_interface_counters(std::string_view proc_net_dev);
// Every interface's counters; empty when the system does not tell them.
std::vector<InterfaceCounters> interface_counters();

// The text of one socket table by its name ("tcp", "tcp6", "udp", "udp6"); none where the system
// has no such table.
std::optional<std::string> socket_table_text(std::string_view name);

}  // namespace tavrin::platform
