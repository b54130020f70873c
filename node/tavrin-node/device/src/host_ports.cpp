// The listening ports of this computer, from the system's socket tables.
#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <tuple>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "tavrin/device/host.hpp"
#include "tavrin/platform/net_tables.hpp"

namespace tavrin::device {
namespace {

// Reads the kernel's TCP and UDP socket tables and turns them into a sorted JSON list of ports
// with their reach. scan_listening_ports fetches each table and feeds it line by line to
// parse_proc_net_line, which splits the line with fields_of and decodes its hexadecimal address
// and port. port_objects then drops duplicates, orders the rows and labels them through
// address_reach. parse_netstat_line produces the same ListeningSocket record from a different text
// format. A line that does not fit is skipped and does not end the scan.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
      ++i;
    const std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
           line[i] != '\n')
      ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Accepts one leading plus sign and then digits to the end of the text: "+80" gives 80, while
// "++80", "-1", "80x" and a number too large for T are refused. The sign test after the removal is
// what stops "+-1".
template <class T>
bool decimal(std::string_view text, T& out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Takes no sign and no "0x" prefix, and the whole text must be digits: "1F90" gives 8080.
template <class T>
bool hexadecimal(std::string_view text, T& out) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Folds only the letters A to Z, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// One 32-bit word of the table, its bytes in the order the kernel stored them (little-endian).
bool word_bytes(std::string_view hex, std::uint8_t* out) {
  std::uint32_t w = 0;
  if (hex.size() != 8 || !hexadecimal(hex, w)) return false;
  // The lowest byte comes first: "0100007F" gives the bytes 127, 0, 0, 1, which is 127.0.0.1.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(w >> (8 * i));
  return true;
}

std::optional<std::string> table_address(std::string_view hex) {
  if (hex.size() == 8) {
    boost::asio::ip::address_v4::bytes_type b{};
    if (!word_bytes(hex, b.data())) return std::nullopt;
    return boost::asio::ip::address_v4(b).to_string();
  }
  if (hex.size() == 32) {
    boost::asio::ip::address_v6::bytes_type b{};
    // An IPv6 address is four such words. The words keep their order and only the bytes within
    // each one are turned round, so the 32 digits cannot be read as one number.
    for (std::size_t i = 0; i < 4; ++i)
      if (!word_bytes(hex.substr(i * 8, 8), b.data() + i * 4)) return std::nullopt;
    return boost::asio::ip::address_v6(b).to_string();
  }
  return std::nullopt;
}

}  // namespace

// A TCP line has five fields and a UDP line four, as UDP has no state column. "TCP [::1]:8080
// [::]:0 LISTENING 884" gives address ::1, port 8080, protocol tcp6 and process 884.
std::optional<ListeningSocket> parse_netstat_line(std::string_view line) {
  const auto f = fields_of(line);
  std::string_view proto, pid_text;
  // A remote port of 0 marks a listening socket, so the state word is not read.
  if (f.size() == 5 && equals_ignoring_case(f[0], "tcp") && f[2].ends_with(":0")) {
    proto = "tcp";
    pid_text = f[4];
  } else if (f.size() == 4 && equals_ignoring_case(f[0], "udp")) {
    proto = "udp";
    pid_text = f[3];
  } else {
    return std::nullopt;
  }
  // The last colon, because an IPv6 address has colons of its own.
  const auto colon = f[1].rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = f[1].substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  ListeningSocket s;
  std::uint32_t pid = 0;
  if (!decimal(f[1].substr(colon + 1), s.port) || !decimal(pid_text, pid)) return std::nullopt;
  s.address = std::string(host);
  s.protocol = std::string(proto) + (host.find(':') != std::string_view::npos ? "6" : "");
  // Here the key is the process id, whereas parse_proc_net_line puts the socket's inode there and
  // leaves pid unset.
  s.key = pid;
  s.pid = pid;
  return s;
}

std::optional<ListeningSocket> parse_proc_net_line(std::string_view line,
                                                   std::string_view protocol) {
  const auto f = fields_of(line);
  // The inode is the tenth field, so a shorter line cannot be used.
  if (f.size() < 10) return std::nullopt;
  // 0A is the kernel's number for the listening state. UDP has no such state, so its rows are not
  // filtered by it.
  if (protocol.starts_with("tcp") && f[3] != "0A") return std::nullopt;
  // The table's heading has no colon in this field, so it is dropped here even for UDP.
  const auto colon = f[1].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = table_address(f[1].substr(0, colon));
  ListeningSocket s;
  if (!address || !hexadecimal(f[1].substr(colon + 1), s.port) || !decimal(f[9], s.key))
    return std::nullopt;
  s.address = std::move(*address);
  s.protocol = std::string(protocol);
  return s;
}

// The two wildcard addresses accept connections on every interface, and loopback covers ::1 and
// all of 127.x.x.x. Any other text counts as an address on a single network.
std::string_view address_reach(std::string_view address) {
  if (address == "::" || address == "0.0.0.0") return "everyone";
  if (address == "::1" || address == "127.0.0.1" ||
      (address.size() >= 4 && address.starts_with("127.")))
    return "this_computer";
  return "one_network";
}

nlohmann::json port_objects(const std::vector<ListeningSocket>& sockets,
                            const std::map<std::uint64_t, Holder>& programs) {
  struct Row {
    std::uint16_t port;
    std::string proto;
    nlohmann::json object;
  };
  std::vector<Row> rows;
  std::set<std::tuple<std::string, std::uint16_t, std::string>> seen;
  for (const auto& s : sockets) {
    std::string proto = s.protocol;
    while (proto.ends_with('6')) proto.pop_back();
    if (!seen.emplace(proto, s.port, s.address).second) continue;
    nlohmann::json j;
    j["address"] = s.address;
    j["pid"] = nullptr;
    j["port"] = s.port;
    j["program"] = nullptr;
    j["proto"] = proto;
    j["reach"] = address_reach(s.address);
    // Only a socket that came with its process id is looked up: an inode is no process id.
    if (s.pid) {
      if (auto it = programs.find(s.key); it != programs.end()) {
        j["pid"] = it->second.pid;
        j["program"] = it->second.program;
      }
    }
    rows.push_back({s.port, proto, std::move(j)});
  }
  // Sorted by port, then protocol. The stable sort leaves rows that are equal in both in the order
  // in which the tables gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.port, a.proto) < std::tie(b.port, b.proto);
  });
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : rows) out.push_back(std::move(r.object));
  return out;
}

nlohmann::json scan_listening_ports() {
  std::vector<ListeningSocket> sockets;
  for (const std::string_view name : {"tcp", "tcp6", "udp", "udp6"}) {
    auto text = platform::socket_table_text(name);
    // A table that cannot be had is passed over, and the others are still listed.
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (auto s = parse_proc_net_line(rest.substr(0, end), name)) sockets.push_back(std::move(*s));
      // A last line without a line feed is parsed as well, after which the rest becomes empty and
      // ends the loop.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  // Systems without these tables list their sockets with "netstat -ano" (`parse_netstat_line`);
  // this one has the tables, and its netstat speaks another format.
  std::map<std::uint64_t, Holder> programs;
  host_state().with([&](const HostState& state) {
    for (const auto& s : sockets) {
      if (!s.pid) continue;
      auto p = state.processes.find(*s.pid);
      programs[s.key] =
          Holder{*s.pid, p == state.processes.end() ? std::string() : without_exe(p->second.name)};
    }
  });
  return port_objects(sockets, programs);
}

}  // namespace tavrin::device
