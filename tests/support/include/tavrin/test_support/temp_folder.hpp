#pragma once
// A fresh folder for one test's files, removed with everything in it when the object goes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tavrin::test_support {

struct TempFolder {
  std::filesystem::path path;

  // A new folder "tavrin-test-XXXXXX" under `base` (the system's temporary folder by default); a
  // folder that cannot be made throws, which fails the test.
  explicit TempFolder(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path operator/(const std::filesystem::path& name) const { return path / name; }
};

// A test file's bytes, empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Writes a test file, replacing what it held.
inline void write_all(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace tavrin::test_support
