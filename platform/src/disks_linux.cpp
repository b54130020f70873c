// Mounted file systems on Linux: the kernel's table of this process's mounts, and statvfs.
#include "tavrin/platform/disks.hpp"

#include <sys/statvfs.h>

#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

namespace tavrin::platform {
namespace {

// The mount table writes space, tab, newline and backslash in a path as three octal digits.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(s[i + 1]) && std::isdigit(s[i + 2]) &&
        std::isdigit(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A block device's removable flag; a partition takes its disk's. Anything else is fixed.
bool is_removable(const std::string& source) {
  if (!source.starts_with("/dev/")) return false;
  std::error_code ec;
  auto dev = std::filesystem::canonical(source, ec);
  if (ec) return false;
  std::filesystem::path sys = std::filesystem::path("/sys/class/block") / dev.filename();
  for (const auto& flag : {sys / "removable", sys / ".." / "removable"}) {
    std::ifstream f(flag);
    char c = 0;
    if (f >> c) return c == '1';
  }
  return false;
}

}  // namespace

std::vector<Disk> mounted_disks() {
  std::vector<Disk> out;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    auto a = line.find(' ');
    if (a == std::string::npos) continue;
    auto b = line.find(' ', a + 1);
    std::string mp = unescape_mount(std::string_view(line).substr(a + 1, b - a - 1));
    struct statvfs st{};
    if (::statvfs(mp.c_str(), &st) != 0) continue;
    std::string source = unescape_mount(std::string_view(line).substr(0, a));
    out.push_back({mp, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize, source,
                   is_removable(source)});
  }
  return out;
}

}  // namespace tavrin::platform
