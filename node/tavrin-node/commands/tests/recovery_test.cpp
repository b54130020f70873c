// The two recovery commands' password prompts through a pseudo-terminal, and what saving needs.
// Raw poll, read and write: the test types at a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>  // a pseudo-terminal stands in for the person at the keyboard
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tavrin/commands/recovery.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/device/cluster_key.hpp"
#include "tavrin/test_support/recovery_state.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::commands;
using tavrin::ClusterId;
using tavrin::device::read_cluster_key;
using tavrin::device::StateAccess;
using tavrin::device::write_cluster_key;
using tavrin::membership::ClusterKey;
namespace fs = std::filesystem;

namespace {

using TempDir = tavrin::test_support::TempFolder;

// Reads what the terminal shows until `needle` appears or a minute passes.
std::string read_until(int fd, const std::string& needle, std::string& seen) {
  // The deadline bounds the wait on a prompt that never comes. Running out of time fails nothing
  // here: the text seen so far is returned, and the caller's later checks have to notice.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms at a time, so the loop keeps looking at the deadline even when the
    // terminal stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Appending keeps earlier reads, so a prompt split over two reads is still found.
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

// ASSERT_EQ needs a function returning void, and a failure leaves only this helper: the calling
// test goes on.
void type(int fd, const std::string& line) {
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

}  // namespace

TEST(RecoveryFile, RoundTripThroughATerminalWithoutEcho) {
  TempDir creator, member;
  auto key = ClusterKey::generate();
  ASSERT_TRUE(write_cluster_key(creator.path, key));
  const fs::path file = creator.path / "recovery.json";
  const std::string password = "  twelve or more, with blanks  ";

  // The command gets the slave end as its terminal, for both input and output, while the test
  // reads and types at the master end.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Starts as a failure, so the check after the join passes only if the command really stored a
  // success.
  tavrin::Result<std::string> saved = tavrin::fail("not run");
  // The command blocks until someone types, so it runs in its own thread. `saved` is written there
  // and read here only after join().
  std::thread save([&] {
    saved = recovery_save(creator.path, file, Terminal{slave, slave},
                          tavrin::test_support::state_knowing(std::nullopt));
  });
  std::string seen;
  // Typing waits for the prompt: a terminal echoes what arrives while its echo is still on, which
  // would put the password into `seen`.
  read_until(master, "(12 characters at least): ", seen);
  type(master, password + "\n");
  read_until(master, "The same again: ", seen);
  type(master, password + "\n");
  save.join();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->starts_with("Saved " + file.string() + ". Keep it apart"));
  // `seen` has gathered both prompts by now, so one search covers the first entry and the repeat.
  EXPECT_EQ(seen.find("twelve or more"), std::string::npos) << "the password was echoed: " << seen;

  tavrin::Result<std::string> loaded = tavrin::fail("not run");
  std::thread load([&] {
    loaded = recovery_load(member.path, file, Terminal{slave, slave},
                           tavrin::test_support::state_knowing(key.id()));
  });
  // Emptied so that the next echo check speaks of the loading dialogue alone.
  seen.clear();
  read_until(master, "The recovery file's password: ", seen);
  type(master, password + "\n");
  load.join();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(
      *loaded,
      "Loaded. Start this device's service: it becomes an administrator once the cluster agrees.");
  EXPECT_EQ(seen.find("twelve or more"), std::string::npos) << "the password was echoed: " << seen;
  EXPECT_TRUE(fs::exists(member.path / "recovered"));
  auto stored = read_cluster_key(member.path);
  // Two questions in one: whether the folder could be read, then whether it held a key at all.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->id().bytes, key.id().bytes);

  // Two passwords that differ: nothing is written.
  const fs::path second = creator.path / "second.json";
  std::thread differ([&] {
    saved = recovery_save(creator.path, second, Terminal{slave, slave},
                          tavrin::test_support::state_knowing(std::nullopt));
  });
  seen.clear();
  read_until(master, "(12 characters at least): ", seen);
  type(master, password + "\n");
  read_until(master, "The same again: ", seen);
  // The extra x makes the repeat differ at its very end, after a first entry that is long enough.
  type(master, password + "x\n");
  differ.join();
  EXPECT_EQ(saved.error().message, "the two passwords differ");
  EXPECT_FALSE(fs::exists(second));
  ::close(master);
  ::close(slave);
}

TEST(RecoveryFile, SaveNeedsTheClusterKey) {
  TempDir dir;
  // With -1 for both descriptors no password could be typed, so the error has to come from the key
  // check and not from the prompts.
  auto r = recovery_save(dir.path, dir.path / "f.json", Terminal{-1, -1},
                         tavrin::test_support::state_knowing(std::nullopt));
  EXPECT_EQ(r.error().message, "this device holds no cluster key");
  // A key file that exists but holds five bytes is told apart from a missing one by its own
  // message.
  ASSERT_TRUE(tavrin::write_file_atomic(dir.path / "cluster.key", std::string_view("short")));
  r = recovery_save(dir.path, dir.path / "f.json", Terminal{-1, -1},
                    tavrin::test_support::state_knowing(std::nullopt));
  EXPECT_EQ(r.error().message, "cluster.key: not a key");
}
