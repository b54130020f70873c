// Temporary folders for tests.
#include "tavrin/test_support/temp_folder.hpp"

// mkdtemp makes the folder and its unique name in one step; tests may use the system directly.
#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace tavrin::test_support {

TempFolder::TempFolder(const std::filesystem::path& base) {
  std::string name = (base / "tavrin-test-XXXXXX").string();
  if (!::mkdtemp(name.data()))
    throw std::system_error(errno, std::system_category(), "making a test folder");
  path = name;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace tavrin::test_support
