// The file lock: one holder at a time, free again once the holder lets go.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavrin/platform/file_lock.hpp"

using namespace tavrin;
using namespace tavrin::platform;
namespace fs = std::filesystem;

// The inner scope ends the first holder's life, which is what frees the lock for the acquire after
// it.
TEST(FileLock, OneHolderAtATime) {
  const fs::path file = fs::temp_directory_path() / ("tavrin-lock-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  {
    auto first = FileLock::acquire(file);
    ASSERT_TRUE(first) << first.error().message;
    // A second acquire in the same process is refused as well, and at once instead of waiting.
    auto second = FileLock::acquire(file);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Unavailable);
  }
  // The temporary lock is gone by the end of this statement, before the file is removed.
  EXPECT_TRUE(FileLock::acquire(file));
  fs::remove(file);

  // Acquire doesn't create the file: a missing one is an Io error carrying ENOENT, distinct from
  // the Unavailable of a held lock.
  auto missing = FileLock::acquire(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(missing.error().os_error, ENOENT);
}
