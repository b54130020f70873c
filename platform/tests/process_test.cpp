#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tavrin/platform/group_run.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/shared_region.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::platform;
namespace fs = std::filesystem;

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

namespace {

// The descriptors a process holds, from its /proc/<pid>/fd.
std::set<int> descriptors_of(pid_t pid) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.insert(std::stoi(e.path().filename().string()));
  return out;
}

// Whether the process has ended (gone, or a zombie waiting for whoever inherited it).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

}  // namespace

// Descriptors opened without close-on-exec, as a library opens its sockets, are not handed down:
// not a listening socket, nor a file, to any way of starting a program.
TEST(ChildProcess, HoldsNoDescriptorOfOurs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const int file = ::open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(file, 0);
  // At known numbers, for the programs that look at their own.
  constexpr int kSocket = 200, kFile = 201;
  ASSERT_EQ(::dup2(listener, kSocket), kSocket);
  ASSERT_EQ(::dup2(file, kFile), kFile);

  auto child = ChildProcess::spawn("/bin/cat", {});
  ASSERT_TRUE(child) << child.error().message;
  // Once it echoes, the program is past its start (where the loader opens libraries for a moment).
  const std::uint8_t b = 7;
  std::uint8_t back = 0;
  ASSERT_FALSE(child->write_all(&b, 1));
  ASSERT_FALSE(child->read_exact(&back, 1));
  EXPECT_EQ(descriptors_of(child->pid()), (std::set<int>{0, 1, 2}));

  for (int fd : {kSocket, kFile}) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto status = run_and_wait({"test", "-e", path});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->code, 1) << path;
    EXPECT_EQ(run_for_output({"readlink", path}), "") << path;
    auto grouped = run_in_group("readlink", {path}, {}, "", std::chrono::seconds(20));
    EXPECT_EQ(grouped.outcome, GroupRun::Outcome::Output) << grouped.text;
    EXPECT_EQ(grouped.text, "") << path;
  }
  // What the test sees is what a child would see, were the descriptors handed down.
  EXPECT_NE(run_for_output({"readlink", "/proc/self/fd/1"}), "");

  for (int fd : {listener, file, kSocket, kFile}) ::close(fd);
}

// What a start may say beyond program and arguments: each option seen from inside the child.
TEST(ChildProcess, StartsAsItsOptionsSay) {
  tavrin::test_support::TempFolder tmp;
  ::setenv("TAVRIN_KEPT", "ours", 1);
  ::setenv("TAVRIN_GONE", "ours", 1);
  ::setenv("TAVRIN_REPLACED", "ours", 1);
  SpawnOptions options;
  options.env = {"TAVRIN_REPLACED=theirs"};
  options.env_removed = {"TAVRIN_GONE"};
  options.input_closed = true;
  options.error_output = ErrorOutput::File;
  options.error_file = tmp / "err.log";
  options.working_folder = tmp.path;
  options.own_group = true;
  options.search_path = true;
  auto child = ChildProcess::spawn(
      "sh",
      {"-c",
       "pwd; echo \"$TAVRIN_KEPT|${TAVRIN_GONE-none}|$TAVRIN_REPLACED\"; env | grep -c "
       "^TAVRIN_REPLACED=; cat; echo \"$(ps -o pgid= $$)\" >&2; echo said >&2"},
      options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->stdin_open());
  std::string out;
  auto pipe = child->take_output();
  std::uint8_t buf[256];
  for (std::size_t got = 0; !pipe.read_some(buf, sizeof buf, got) && got > 0;)
    out.append(reinterpret_cast<char*>(buf), got);
  EXPECT_EQ(child->wait(), 0);
  // The input read as empty at once (cat did not wait), one entry of the replaced name.
  EXPECT_EQ(out, fs::canonical(tmp.path).string() + "\nours|none|theirs\n1\n");
  std::ifstream err(tmp / "err.log");
  std::string group, said;
  err >> group >> said;
  EXPECT_EQ(group, std::to_string(child->pid()));
  EXPECT_EQ(said, "said");

  options.working_folder = tmp / "missing";
  EXPECT_FALSE(ChildProcess::spawn("true", {}, options));
  for (const char* name : {"TAVRIN_KEPT", "TAVRIN_GONE", "TAVRIN_REPLACED"}) ::unsetenv(name);
}

TEST(GroupRun, RunsInTheFolderItIsGiven) {
  tavrin::test_support::TempFolder tmp;
  auto ran = run_in_group("pwd", {}, {}, "", std::chrono::seconds(20), tmp.path);
  EXPECT_EQ(ran.outcome, GroupRun::Outcome::Output) << ran.text;
  EXPECT_EQ(ran.text, fs::canonical(tmp.path).string() + "\n");
  ran = run_in_group("pwd", {}, {}, "", std::chrono::seconds(20), tmp / "missing");
  EXPECT_EQ(ran.outcome, GroupRun::Outcome::NotStarted);
  EXPECT_EQ(ran.text, "No such file or directory");
}

// A child ends with the process that started it, though it was started from a thread that has ended
// since, and though the process was killed with no chance to end it.
// At its limit the program goes with every process below it, also one that left its group.
TEST(GroupRun, ALimitEndsTheWholeTree) {
  tavrin::test_support::TempFolder tmp;
  const fs::path pid_file = tmp / "left.pid";
  const std::string script =
      "setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 3600' & sleep 3600";
  auto ran = run_in_group("sh", {"-c", script}, {}, "", std::chrono::seconds(3));
  EXPECT_EQ(ran.outcome, GroupRun::Outcome::TimedOut);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty()) << "the child did not start within the limit";
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    ended = text.empty() || text.find(") Z") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the process that left the group still runs: " << pid;
  if (!ended) ::kill(std::stoi(pid), SIGKILL);
}

TEST(ChildProcess, EndsWithItsParent) {
  std::optional<ChildProcess> held;
  std::thread([&] {
    auto c = ChildProcess::spawn("/bin/cat", {});
    ASSERT_TRUE(c) << c.error().message;
    held.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(held->try_wait()) << "the child ended with the thread that started it";
  const std::uint8_t b = 7;
  std::uint8_t back = 0;
  ASSERT_FALSE(held->write_all(&b, 1));
  ASSERT_FALSE(held->read_exact(&back, 1));
  EXPECT_EQ(back, 7);

  // A parent of its own, forked from this test, starts a child and waits to be killed. The child
  // takes a session of its own, as an engine does.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(pipe_fds[0]);
    auto c = ChildProcess::spawn("/usr/bin/setsid", {"/bin/sleep", "60"});
    const pid_t pid = c ? c->pid() : -1;
    [[maybe_unused]] auto n = ::write(pipe_fds[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  // Whatever fails below, the test leaves no process behind.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } forked{parent};
  pid_t grandchild = -1;
  ASSERT_EQ(::read(pipe_fds[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(pipe_fds[0]);
  ASSERT_GT(grandchild, 0);
  // setsid becomes the program in the same process (it is not a group's leader).
  const auto named = [&] {
    std::ifstream comm("/proc/" + std::to_string(grandchild) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "sleep";
  };
  for (int i = 0; i < 200 && !named(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(named());
  EXPECT_FALSE(ended(grandchild));
  ::kill(parent, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(parent, &st, 0), parent);
  forked.pid = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!ended(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended(grandchild)) << "the child outlived its parent";
  if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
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
