#pragma once
// A file damaged where only a check of its bytes sees it. Header-only.
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace tavrin::test_support {

// Changes the byte at `at` of `file` and gives the file back its time of change.
inline void flip_keeping_time(const std::filesystem::path& file, std::uint64_t at) {
  const auto when = std::filesystem::last_write_time(file);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x20));
  f.close();
  std::filesystem::last_write_time(file, when);
}

}  // namespace tavrin::test_support
