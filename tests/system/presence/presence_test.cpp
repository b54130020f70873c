// The presence confirmation on a Linux desktop, with real components: polkitd on a system bus of
// the test's own, the text agent pkttyagent asking on a terminal as the person at the desktop
// answers, the verifier that ships with the app and the app's own confirmation writing the
// presence file, run as a user whose password the test knows.
//
// It all happens in a mount namespace of the test's own, so that nothing of it is seen outside the
// test and all of it goes with the test's process: the bus listens at the system bus's own path
// (polkit's setuid helper, which checks the password and tells polkitd, clears its environment and
// reaches the bus only there), polkit's actions folder holds the app's action alone, and the user
// is in copies of the account files.
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::test_support::eventually;
using tavrin::test_support::Program;
using tavrin::test_support::read_all;
using tavrin::test_support::TempFolder;
using tavrin::test_support::write_all;

constexpr const char* kUser = "tavrin-presence";
constexpr const char* kPassword = "a long password of the person";
constexpr const char* kAction = "org.tavrin.desktop.confirm-presence";
constexpr const char* kBus = "unix:path=/run/dbus/system_bus_socket";

std::string os_error() { return std::strerror(errno); }

// A program on a pseudo-terminal that is its controlling terminal, as a person's terminal is: the
// text agent reads the password from it.
class Terminal {
 public:
  Terminal(std::vector<std::string> argv, std::vector<std::string> env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0) << os_error();
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const std::string secondary = ::ptsname(master_);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setsid();
      // A session leader without a terminal takes the first it opens as its own.
      const int fd = ::open(secondary.c_str(), O_RDWR);
      if (fd < 0) ::_exit(126);
      for (int to : {0, 1, 2}) ::dup2(fd, to);
      if (fd > 2) ::close(fd);
      ::close(master_);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (pid_ > 0 && code_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until the screen holds `needle`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 60s) {
    return until([&] { return screen.find(needle) != std::string::npos; }, limit);
  }
  // Reads until the terminal stops echoing: the agent reads the password then. What is typed
  // before that would be thrown away as the agent turns the echo off.
  bool wait_for_password_prompt(std::chrono::milliseconds limit = 60s) {
    return until(
        [&] {
          termios mode{};
          return screen.find("Password:") != std::string::npos &&
                 ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) == 0;
        },
        limit);
  }
  void type(std::string_view text) {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for the program's end and reads what it left on the screen; its exit code (-1 when it
  // did not end in time).
  int finish(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (code_ < 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else
        read_some(50ms);
    }
    while (read_some(200ms)) {}
    return code_;
  }

  std::string screen;

 private:
  // Reads until `found` holds, the terminal closes or time is up.
  bool until(const std::function<bool()>& found, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!found()) {
      if (closed_ || std::chrono::steady_clock::now() >= deadline) return found();
      read_some(50ms);
    }
    return true;
  }
  // What comes within `wait`; false when nothing did (or the terminal closed: no program holds it
  // any more).
  bool read_some(std::chrono::milliseconds wait) {
    if (closed_) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    screen.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int code_ = -1;
  bool closed_ = false;
};

bool same_mount_namespace_as_init() {
  struct stat mine{}, init{};
  return ::stat("/proc/self/ns/mnt", &mine) == 0 && ::stat("/proc/1/ns/mnt", &init) == 0 &&
         mine.st_ino == init.st_ino && mine.st_dev == init.st_dev;
}

// A SHA-512 crypt hash of `password` with a fresh salt, as /etc/shadow holds it.
std::string password_hash(const std::string& password) {
  static constexpr char kSaltChars[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device seed;
  std::string setting = "$6$";
  for (int i = 0; i < 16; ++i) setting += kSaltChars[seed() % (sizeof kSaltChars - 1)];
  crypt_data data{};
  const char* hash = ::crypt_r(password.c_str(), setting.c_str(), &data);
  return hash != nullptr && hash[0] == '$' ? hash : "";
}

class Presence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::geteuid(), 0u)
        << "the test runs as root: it makes a mount namespace, a user and polkit's service";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace of the test's own: " << os_error();
    // Nothing below may reach the system's own files: the binds happen in this namespace only.
    ASSERT_FALSE(same_mount_namespace_as_init());
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << os_error();
    // The agents that the verifiers leave come to this process when their verifiers end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << os_error();

    // The test's folder and the programs that run as the user, where the user reaches them
    // whatever folder the build lies in.
    tmp_ = new TempFolder("/tmp");
    constexpr auto kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(tmp_->path, kOpen);
    fs::create_directories(*tmp_ / "bin");
    for (const fs::path program : {TAVRIN_PRESENCE_ASK, TAVRIN_PRESENCE_VERIFIER_PROGRAM,
                                   TAVRIN_PRESENCE_TEST_DIR "/with-agent"}) {
      fs::copy_file(program, *tmp_ / "bin" / program.filename());
      fs::permissions(*tmp_ / "bin" / program.filename(), kOpen);
    }
    fs::permissions(*tmp_ / "bin", kOpen);
    ASSERT_NO_FATAL_FAILURE(add_user());
    fs::create_directories(*tmp_ / "run-dbus");
    fs::create_directories(*tmp_ / "actions");
    fs::copy_file(TAVRIN_PRESENCE_ACTION, *tmp_ / "actions/org.tavrin.desktop.policy");
    std::error_code ec;
    fs::create_directories("/run/dbus", ec);
    ASSERT_NO_FATAL_FAILURE(bind(*tmp_ / "run-dbus", "/run/dbus"));
    ASSERT_NO_FATAL_FAILURE(bind(*tmp_ / "actions", "/usr/share/polkit-1/actions"));
    for (const char* file : {"passwd", "group", "shadow"})
      ASSERT_NO_FATAL_FAILURE(bind(*tmp_ / file, fs::path("/etc") / file));

    bus_ = new Program("/usr/bin/dbus-daemon",
                       {"--config-file=" TAVRIN_PRESENCE_TEST_DIR "/system-bus.conf", "--nofork",
                        "--print-address=1"},
                       system_env());
    ASSERT_TRUE(bus_->wait_for("unix:path=/run/dbus/system_bus_socket", 30s)) << bus_->err;
    polkitd_ = new Program("/usr/lib/polkit-1/polkitd", {"--no-debug"}, system_env());
    ASSERT_TRUE(eventually([] { return action_known(); }, 60s, 200ms))
        << "polkitd did not come up with the app's action: " << polkitd_->err;
  }

  static void TearDownTestSuite() {
    delete polkitd_;
    delete bus_;
    for (const auto& target : mounted_) ::umount2(target.c_str(), MNT_DETACH);
    delete tmp_;
  }

  void SetUp() override {
    for (const char* file : {"agent.pid", "verifier.pid"}) fs::remove(home() / file);
    fs::remove(data() / "presence");
  }

  // What the person at the desktop does once the agent asks.
  using Answer = std::function<void(Terminal&)>;

  struct Asked {
    std::string item;    // the presence item's text
    std::string screen;  // all that the terminal showed: the agent's and the verifier's words
  };

  // Chooses the tray's presence item as the user, on a terminal of their own, with `verifier`.
  static Asked confirm(const std::string& verifier, const Answer& answer,
                       const std::string& bus = kBus) {
    Terminal terminal(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
         "--clear-groups", "--", program("tavrin-presence-ask"), verifier, data().string()},
        {"HOME=" + home().string(), "USER=" + std::string(kUser), "PATH=/usr/bin:/bin", "LANG=C",
         "DBUS_SYSTEM_BUS_ADDRESS=" + bus, "TAVRIN_TEST_VERIFIER=" + verifier_program()});
    if (answer) answer(terminal);
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen;
    // The agent outlives the verifier that it served when nothing else ends it; it is this
    // process's to end and collect (the verifier, its parent, has ended).
    if (auto agent = pid_in("agent.pid")) {
      ::kill(*agent, SIGKILL);
      ::waitpid(*agent, nullptr, 0);
    }
    const auto at = terminal.screen.rfind("item: ");
    std::string item;
    if (at != std::string::npos)
      item = terminal.screen.substr(at + 6, terminal.screen.find_first_of("\r\n", at) - at - 6);
    return {item, terminal.screen};
  }

  static std::string program(const char* name) { return (*tmp_ / "bin" / name).string(); }
  static std::string verifier_program() { return program("tavrin-presence-verifier"); }
  static std::string with_agent() { return program("with-agent"); }
  static fs::path home() { return *tmp_ / "home"; }
  static fs::path data() { return home() / ".local/share/tavrin"; }
  static std::optional<pid_t> pid_in(const char* file) {
    const std::string text = read_all(home() / file);
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  static inline TempFolder* tmp_ = nullptr;
  static inline uid_t uid_ = 0;

  static bool action_known() {
    Program look("/usr/bin/pkaction", {"--action-id", kAction}, system_env());
    return look.finish(30s) == 0;
  }

  static std::vector<std::string> system_env() {
    return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C",
            std::string("DBUS_SYSTEM_BUS_ADDRESS=") + kBus};
  }

 private:
  static void bind(const fs::path& from, const fs::path& to) {
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
        << from << " on " << to << ": " << os_error();
    mounted_.push_back(to);
  }

  // The user, in copies of the account files: the first free id from 61000 for both the user and
  // their group, a home folder in the test's folder and the known password.
  static void add_user() {
    uid_ = 61000;
    while (::getpwuid(uid_) != nullptr || ::getgrgid(uid_) != nullptr) ++uid_;
    ASSERT_EQ(::getpwnam(kUser), nullptr) << kUser << " is a user of this computer already";
    const std::string hash = password_hash(kPassword);
    ASSERT_FALSE(hash.empty()) << "crypt_r: " << os_error();
    const auto days = std::chrono::duration_cast<std::chrono::days>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const auto copy_with = [](const char* file, const std::string& line) {
      write_all(*tmp_ / file, read_all(fs::path("/etc") / file) + line + "\n");
      fs::permissions(*tmp_ / file, fs::path(file) == "shadow"
                                        ? fs::perms::owner_read | fs::perms::owner_write
                                        : fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    };
    copy_with("passwd", fmt::format("{}:x:{}:{}:Tavrin presence test:{}:/bin/sh", kUser, uid_, uid_,
                                    home().string()));
    copy_with("group", fmt::format("{}:x:{}:", kUser, uid_));
    copy_with("shadow", fmt::format("{}:{}:{}:0:99999:7:::", kUser, hash, days));
    fs::create_directories(home());
    ASSERT_EQ(::chown(home().c_str(), uid_, uid_), 0) << os_error();
  }

  static inline Program* bus_ = nullptr;
  static inline Program* polkitd_ = nullptr;
  static inline std::vector<fs::path> mounted_;
};

void type_password(Terminal& t, const std::string& password) {
  ASSERT_TRUE(t.wait_for_password_prompt()) << t.screen;
  t.type(password + "\n");
}

TEST_F(Presence, TheRightPasswordConfirmsAndWritesTheTimeEveryTimeItIsAsked) {
  const auto asked = confirm(with_agent(), [](Terminal& t) { type_password(t, kPassword); });
  EXPECT_EQ(asked.item, "Confirmed: changes for 10 minutes") << asked.screen;
  // The agent showed the app's action and its message, and asked this user's own password.
  EXPECT_NE(asked.screen.find(fmt::format("AUTHENTICATING FOR {}", kAction)), std::string::npos)
      << asked.screen;
  EXPECT_NE(asked.screen.find("Tavrin: confirm it is you before you change the organization"),
            std::string::npos);
  EXPECT_NE(asked.screen.find(fmt::format("Authenticating as: Tavrin presence test ({})", kUser)),
            std::string::npos);
  EXPECT_NE(asked.screen.find("AUTHENTICATION COMPLETE"), std::string::npos);
  const std::string written = read_all(data() / "presence");
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.find_first_not_of("0123456789"), std::string::npos) << written;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::abs(std::stoll(written) - now), 60);
  struct stat file{};
  ASSERT_EQ(::stat((data() / "presence").c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, uid_);

  // A second confirmation asks again and writes its own time.
  const auto again = confirm(with_agent(), [](Terminal& t) { type_password(t, kPassword); });
  EXPECT_EQ(again.item, "Confirmed: changes for 10 minutes") << again.screen;
  EXPECT_GE(std::stoll(read_all(data() / "presence")), std::stoll(written));
}

// What polkit makes of the app's action: the user's own password in every kind of session, and no
// authorization kept after it (which a test without a login session cannot show otherwise: polkit
// would keep one for the session, and here there is none).
TEST_F(Presence, TheActionAsksTheUsersOwnPasswordEveryTime) {
  Program look("/usr/bin/pkaction", {"--action-id", kAction, "--verbose"}, system_env());
  ASSERT_EQ(look.finish(30s), 0) << look.err;
  for (const char* kind : {"any", "inactive", "active"}) {
    const std::string line =
        tavrin::test_support::line_after(look.out, fmt::format("implicit {}:", kind));
    EXPECT_EQ(line.substr(line.find_first_not_of(' ')), "auth_self") << look.out;
  }
}

TEST_F(Presence, AWrongOrWithdrawnAnswerWritesNothingAndSaysWhy) {
  const auto signal = [](const char* pid_file, int sig) {
    return [=](Terminal& t) {
      ASSERT_TRUE(t.wait_for_password_prompt()) << t.screen;
      const auto pid = pid_in(pid_file);
      ASSERT_TRUE(pid) << pid_file;
      ::kill(*pid, sig);
    };
  };
  const struct {
    const char* what;
    Answer answer;
    const char* says;
  } cases[] = {
      {"a wrong password", [](Terminal& t) { type_password(t, "not the password"); },
       "not confirmed: the authentication did not succeed (a wrong password, or the agent "
       "closed)"},
      // The person closes the agent without answering.
      {"the agent closed", signal("agent.pid", SIGTERM),
       "not confirmed: the authentication did not succeed (a wrong password, or the agent "
       "closed)"},
      // The request itself is withdrawn: polkit takes it back from the agent.
      {"the request cancelled", signal("verifier.pid", SIGTERM),
       "not confirmed: the request was cancelled"},
  };
  // An earlier confirmation stays as it was.
  fs::create_directories(data());
  write_all(data() / "presence", "1700000000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto asked = confirm(with_agent(), c.answer);
    EXPECT_EQ(asked.item, "Not confirmed: confirm it is me") << asked.screen;
    EXPECT_NE(asked.screen.find(std::string("tavrin-presence-verifier: ") + c.says),
              std::string::npos)
        << asked.screen;
    EXPECT_EQ(read_all(data() / "presence"), "1700000000");
  }
}

TEST_F(Presence, WhereNobodyCanBeAskedTheVerifierSaysWhyAndWritesNothing) {
  const std::string cannot = "Cannot ask here: set up the presence verifier for this account";
  // No agent answers for the verifier (a session without one).
  auto asked = confirm(verifier_program(), {});
  EXPECT_EQ(asked.item, cannot) << asked.screen;
  EXPECT_NE(asked.screen.find("tavrin-presence-verifier: cannot ask: no polkit authentication "
                              "agent answers for this session"),
            std::string::npos)
      << asked.screen;

  // No system bus.
  asked = confirm(with_agent(), {}, "unix:path=" + (*tmp_ / "no-bus").string());
  EXPECT_EQ(asked.item, cannot) << asked.screen;
  EXPECT_NE(asked.screen.find("tavrin-presence-verifier: cannot ask: polkit cannot be reached on "
                              "the system bus"),
            std::string::npos)
      << asked.screen;

  // The app's action is not installed: polkit sees its folder change and forgets the action.
  const fs::path action = *tmp_ / "actions/org.tavrin.desktop.policy";
  fs::rename(action, *tmp_ / "org.tavrin.desktop.policy");
  ASSERT_TRUE(eventually([] { return !action_known(); }, 30s, 200ms));
  asked = confirm(with_agent(), {});
  fs::rename(*tmp_ / "org.tavrin.desktop.policy", action);
  EXPECT_EQ(asked.item, cannot) << asked.screen;
  EXPECT_NE(asked.screen.find(fmt::format("tavrin-presence-verifier: cannot ask: polkit does not "
                                          "know the action {}",
                                          kAction)),
            std::string::npos)
      << asked.screen;
  ASSERT_TRUE(eventually([] { return action_known(); }, 30s, 200ms));

  EXPECT_FALSE(fs::exists(data() / "presence"));
}

}  // namespace
