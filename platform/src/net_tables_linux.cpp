// Network tables from /proc/net.
#include "tavrin/platform/net_tables.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace tavrin::platform {
namespace {

// The tables are small; this bounds what a strange system could make us hold.
constexpr std::size_t kMostTableBytes = 64 * 1024 * 1024;

std::optional<std::string> read_table(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (out.size() + static_cast<std::size_t>(in.gcount()) > kMostTableBytes) break;
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

}  // namespace

std::vector<InterfaceCounters> parse_interface_counters(std::string_view text) {
  std::vector<InterfaceCounters> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string_view name = line.substr(0, colon);
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    if (name.empty()) continue;
    std::istringstream fields{std::string(line.substr(colon + 1))};
    std::uint64_t v[9] = {};
    bool ok = true;
    for (auto& x : v) ok = ok && static_cast<bool>(fields >> x);
    if (!ok) continue;
    // Received: bytes packets errs drop fifo frame compressed multicast; then sent: bytes ...
    out.push_back({std::string(name), v[0], v[8]});
  }
  return out;
}

std::vector<InterfaceCounters> interface_counters() {
  auto text = read_table("/proc/net/dev");
  return text ? parse_interface_counters(*text) : std::vector<InterfaceCounters>{};
}

std::optional<std::string> socket_table_text(std::string_view name) {
  if (name != "tcp" && name != "tcp6" && name != "udp" && name != "udp6") return std::nullopt;
  return read_table("/proc/net/" + std::string(name));
}

}  // namespace tavrin::platform
