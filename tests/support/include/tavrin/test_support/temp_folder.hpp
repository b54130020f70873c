#pragma once
// A fresh folder for one test's files, removed with everything in it when the object goes.
#include <filesystem>
#include <string>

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

}  // namespace tavrin::test_support
