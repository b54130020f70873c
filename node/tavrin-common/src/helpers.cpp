#include "tavrin/common/helpers.hpp"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tavrin/common/encoding.hpp"

namespace tavrin {

Result<std::string> new_secret_text() {
  std::uint8_t buf[32];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("the system's random source failed (") + std::strerror(errno) + ")");
    }
    got += static_cast<std::size_t>(n);
  }
  return to_base64url(buf);
}

namespace {
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
template <class Allowed>
bool all_of(std::string_view s, std::size_t min, std::size_t max, Allowed&& ok) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
}  // namespace

bool is_plain_name(std::string_view s) {
  return all_of(s, 1, 64, [](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}
bool is_lower_name(std::string_view s) {
  return all_of(s, 1, 40, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}
bool is_stream_name(std::string_view s) {
  return all_of(s, 1, 40, [](char c) { return alnum(c) || c == '-'; });
}
bool is_tool_server_name(std::string_view s) {
  return s != "tavrin" && all_of(s, 1, 32, [](char c) { return alnum(c) || c == '-' || c == '_'; });
}
bool is_assistant_key(std::string_view s) {
  return s.starts_with("sk-ant-") && all_of(s, 40, 300, [](char c) { return alnum(c) || c == '-' || c == '_'; });
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}
bool same_bytes(std::string_view a, std::string_view b) { return same_bytes(as_bytes(a), as_bytes(b)); }

std::string with_context(std::string_view context, std::string_view error) {
  std::string out(context);
  out += ": ";
  out += error;
  return out;
}

std::optional<std::filesystem::path> log_file_path() {
  const char* v = std::getenv("TAVRIN_LOG");
  if (!v || !*v) return std::nullopt;
  struct stat st;
  if (::lstat(v, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::string> read_trimmed_file(const std::filesystem::path& folder, std::string_view name) {
  std::ifstream in(folder / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // Attribute files are small; stop reading at 1 MiB whatever the file claims.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > (1u << 20)) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host, port;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return fail(std::string(kBadSocketAddress));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string(kBadSocketAddress));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return fail(std::string(kBadSocketAddress));
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(std::string(kBadSocketAddress));
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return fail(std::string(kBadSocketAddress));
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return fail(std::string(kBadSocketAddress));
  out.address = h;
  out.port = static_cast<std::uint16_t>(p);
  return out;
}

bool is_specified_address(const SocketAddress& a) {
  unsigned char buf[16] = {};
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, a.address.c_str(), buf) != 1) return false;
  std::size_t n = a.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (buf[i]) return true;
  return false;
}

}  // namespace tavrin
