// The output ring's offsets, and real terminals: a shell of the test's own (SHELL names it) whose
// output, end and exit code the terminal keeps, and a close that ends a shell with a job left in
// the background.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tavrin/platform/pseudo_terminal.hpp"
#include "tavrin/service/page/terminals/terminals.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::terminals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OutputRing, KeepsTheNewestBytesUnderTheirOffsets) {
  OutputRing ring(8);
  EXPECT_EQ(ring.since(0), "");
  ring.append("abc");
  EXPECT_EQ(ring.since(0), "abc");
  EXPECT_EQ(ring.since(2), "c");
  EXPECT_EQ(ring.since(99), "");  // beyond the end: from the end
  ring.append("defghij");         // 10 in all: the first two dropped
  EXPECT_EQ(ring.dropped(), 2u);
  EXPECT_EQ(ring.end(), 10u);
  EXPECT_EQ(ring.since(0), "cdefghij");  // before the oldest: from the oldest
  EXPECT_EQ(ring.since(7), "hij");
  ring.append("0123456789xy");  // more than the ring at once
  EXPECT_EQ(ring.dropped(), 14u);
  EXPECT_EQ(ring.since(0), "456789xy");
  ring.append("z");
  EXPECT_EQ(ring.clamp(0), 15u);
  EXPECT_EQ(ring.since(20), "xyz");
}

TEST(OutputRing, AfterThreeMillionBytesTheNewestMegabyteStays) {
  OutputRing ring(kOutputKept);
  std::string written;
  for (int i = 0; written.size() < 3'000'000; ++i) {
    std::string piece(std::min<std::size_t>(16'384 - (i % 7), 3'000'000 - written.size()),
                      static_cast<char>('a' + i % 26));
    ring.append(piece);
    written += piece;
  }
  EXPECT_EQ(ring.clamp(0), 1'951'424u);
  EXPECT_EQ(ring.since(0), written.substr(1'951'424));
}

class RealTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* shell = std::getenv("SHELL");
    saved_ = shell ? std::optional<std::string>(shell) : std::nullopt;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("SHELL", saved_->c_str(), 1);
    else
      ::unsetenv("SHELL");
  }
  // A shell of the test's own: a script that ignores the "-i" it is given.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = tmp_.path / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    ::setenv("SHELL", path.c_str(), 1);
    return path;
  }
  static bool wait_ended(Terminal& t, std::chrono::seconds limit = 60s) {
    for (const auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::lock_guard guard(t.lock);
      if (t.state.ended) return true;
    }
    return false;
  }

  test_support::TempFolder tmp_;
  std::optional<std::string> saved_;
};

TEST_F(RealTerminal, KeepsTheOutputAndTheExitCode) {
  const fs::path shell = script("three-million", "head -c 3000000 /dev/zero | tr '\\0' x\nexit 7");
  auto t = start_terminal(80, 24);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ((*t)->state.shell, shell.string());
  EXPECT_TRUE((*t)->state.id.starts_with("t-"));
  EXPECT_EQ((*t)->state.id.size() - (*t)->state.id.rfind('-'), 10u);  // nine digits of nanoseconds
  ASSERT_TRUE(wait_ended(**t));
  std::lock_guard guard((*t)->lock);
  EXPECT_EQ((*t)->state.code, 7);
  EXPECT_EQ((*t)->output.end(), 3'000'000u);
  EXPECT_EQ((*t)->output.clamp(0), 1'951'424u);
  EXPECT_EQ((*t)->output.since(0), std::string(1'048'576, 'x'));
}

TEST_F(RealTerminal, TheSizeIsClampedAndASignalLeavesNoCode) {
  // The size as the shell's terminal has it, then an end by a signal of its own.
  script("size", "stty size; kill -9 $$");
  auto t = start_terminal(5, 1000);
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(wait_ended(**t));
  std::lock_guard guard((*t)->lock);
  EXPECT_EQ((*t)->output.since(0), "200 10\r\n");
  EXPECT_FALSE((*t)->state.code);
}

TEST_F(RealTerminal, ACloseEndsTheShellAndWhatItLeftInTheBackground) {
  // A job in a group of its own that ignores the hang-up, and a shell that ignores it too: the
  // kill after the grace ends both, and with them the terminal's output.
  script(
      "stubborn",
      "set -m\ntrap '' HUP\n(trap '' HUP; sleep 300) &\necho started\nwhile :; do sleep 1; done");
  auto t = start_terminal(80, 24);
  ASSERT_TRUE(t) << t.error().message;
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard guard((*t)->lock);
      if ((*t)->output.since(0).find("started") != std::string::npos) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  close_shell(**t);
  ASSERT_TRUE(wait_ended(**t));
  std::lock_guard guard((*t)->lock);
  EXPECT_FALSE((*t)->state.code);  // killed
  // Reaped: a second close signals nothing.
  EXPECT_FALSE((*t)->shell->hang_up());
}

TEST_F(RealTerminal, AShellThatEndsTakesItsBackgroundJobWithIt) {
  // The shell leaves a job in a group of its own that holds the terminal; its end must still end
  // the terminal, as a console's close ends what is attached to it.
  script("leaves-a-job", "set -m\nsleep 300 &\nexit 4");
  auto t = start_terminal(80, 24);
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(wait_ended(**t));
  std::lock_guard guard((*t)->lock);
  EXPECT_EQ((*t)->state.code, 4);
}

TEST_F(RealTerminal, TheShellDoesNotGetTheTrainingSetting) {
  script("env", "echo \"train=${TAVRIN_TRAIN-unset} term=${TERM:+set}\"");
  ::setenv("TAVRIN_TRAIN", "/somewhere", 1);
  auto t = start_terminal(80, 24);
  ::unsetenv("TAVRIN_TRAIN");
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(wait_ended(**t));
  std::lock_guard guard((*t)->lock);
  EXPECT_EQ((*t)->output.since(0), "train=unset term=set\r\n");
}

}  // namespace
}  // namespace tavrin::service::page::terminals
