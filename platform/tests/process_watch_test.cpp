// The watch on a process's end, on real children.
// poll() straight from the system: whether the watch's descriptor becomes readable.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/platform/process.hpp"
#include "tavrin/platform/process_watch.hpp"

using namespace tavrin::platform;

// The watch learns of a child's end from its descriptor and reads how it ended, leaving the child
// to its owner to reap; once reaped it still reads as ended.
TEST(ProcessWatch, SeesTheEndAndLeavesTheReaping) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    int signal;
  } cases[] = {{{"-c", "exit 3"}, 3, 0}, {{"-c", "kill -9 $$"}, std::nullopt, 9}};
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn("/bin/sh", c.args);
    ASSERT_TRUE(child) << child.error().message;
    auto watch = ProcessWatch::open(child->pid());
    ASSERT_TRUE(watch) << watch.error().message;
    if (watch->fd() >= 0) {
      pollfd p{watch->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    } else {
      while (!watch->ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(watch->ended());
    auto status = watch->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    EXPECT_EQ(child->wait_or_kill(1), c.code ? *c.code : 128 + c.signal);
    EXPECT_TRUE(watch->ended());
    EXPECT_FALSE(watch->status());
  }
  auto sleeper = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper);
  auto watch = ProcessWatch::open(sleeper->pid());
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->ended());
  EXPECT_FALSE(watch->status());
}
