#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "tavrin/platform/process.hpp"
#include "tavrin/platform/shared_region.hpp"

using namespace tavrin::platform;

TEST(ChildProcess, PipesRoundTripAndExitCode) {
  auto child = ChildProcess::spawn("/bin/cat", {});
  ASSERT_TRUE(child) << child.error().message;
  const char msg[] = "hello engine";
  ASSERT_FALSE(child->write_all(reinterpret_cast<const std::uint8_t*>(msg), sizeof msg));
  std::uint8_t back[sizeof msg];
  ASSERT_FALSE(child->read_exact(back, sizeof back));
  EXPECT_EQ(std::memcmp(back, msg, sizeof msg), 0);
  child->close_stdin();
  EXPECT_EQ(child->wait_or_kill(5), 0);
  // The end of the output is an error for an exact read.
  EXPECT_TRUE(child->read_exact(back, 1));
}

TEST(ChildProcess, MissingProgramAndHangingChild) {
  auto missing = ChildProcess::spawn("/nonexistent/engine", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("cannot start"), std::string::npos);

  auto sleeper = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(sleeper->wait_or_kill(0.05), 128 + 9);  // killed
  // A write to a dead child is an error, not a SIGPIPE.
  std::uint8_t b = 0;
  EXPECT_TRUE(sleeper->write_all(&b, 1));
}

TEST(SharedMemory, CreateOpenAndRefuseShortRegion) {
  std::string name = "Local\\tavrin-test-" + std::to_string(::getpid());
  EXPECT_EQ(SharedMemory::system_name(name), "/tavrin-test-" + std::to_string(::getpid()));
  bool exists = false;
  auto a = SharedMemory::create(name, 65536, &exists);
  ASSERT_TRUE(a) << a.error().message;
  auto again = SharedMemory::create(name, 65536, &exists);
  EXPECT_FALSE(again);
  EXPECT_TRUE(exists);
  a->data()[100] = 42;
  auto b = SharedMemory::open(name, 65536);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data()[100], 42);
  EXPECT_FALSE(SharedMemory::open(name, 131072));  // shorter than asked
}
