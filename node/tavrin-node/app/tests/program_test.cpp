// The tavrin-node program itself: exit statuses, what goes where, and the commands its entry
// answers. Raw fork, execve, waitpid and stat: the program is run as a shell runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The status stays -1 when the program ends by a signal instead of an exit, so a crash cannot pass
// for status 0, 1 or 2.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened yields an empty string, the same as an empty file. Binary mode
// keeps the bytes as written, which the exact comparisons of output below need.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives a test a temporary folder of its own for the data directory, the home folder and the
// captured output, and removes it afterwards, so tests share no keys or settings.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavrin-program-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The data directory is named here but not created. Tests rely on that to see what a command
    // does on a device that has never been used.
    data_ = dir_ / "data";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program with a clean environment plus `env`, standard input from /dev/null.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const std::string program = std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
    // Both files are reused by later runs of the same test. Opening them with "w" empties them
    // first, so an Outcome holds the output of one run.
    auto out = dir_ / "out", err = dir_ / "err";
    pid_t pid = ::fork();
    // The child must leave through execve or _exit. Returning from here would run the rest of the
    // test a second time in a copy of the test process. Status 127 means that execve failed, as in
    // a shell.
    if (pid == 0) {
      // Building the environment from nothing keeps the caller's TAVRIN_ and XDG variables from
      // changing a result, and HOME inside the temporary folder keeps the real user's key
      // untouched. Leak detection is off so that a leak report cannot alter the exit status or the
      // standard error that tests compare.
      std::vector<std::string> envs = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
                                       "ASAN_OPTIONS=detect_leaks=0"};
      envs.insert(envs.end(), env.begin(), env.end());
      // execve takes arrays of char* that end in a null pointer, with the program's path as the
      // first argument. The arrays only borrow their text, so `envs` gets its last entry before
      // `envp` points into it; a later insert could move the strings.
      std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      // The standard streams are redirected before execve, because the new program inherits the
      // open descriptors.
      std::freopen("/dev/null", "r", stdin);
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The files are read after waitpid has returned, when the program has ended and written its
    // output.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }
  std::string data() const { return data_.string(); }

  fs::path dir_, data_;
};

}  // namespace

// Without arguments the help goes to standard error with status 2, as for a bad command line; when
// asked for, it goes to standard output with status 0.
TEST_F(Program, CommandLineErrorsAndHelp) {
  auto r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("The Tavrin agent that runs on every device"), std::string::npos);
  r = run({"serve", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Ctrl-C stops it"), std::string::npos);
  r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "tavrin-node 0.1.0\n");
  r = run({"members", "--api", "localhost:7600"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--api"), std::string::npos);
}

// The folder to load from does not even exist here, and the command still answers with the channel
// file message. The command line itself was well formed, so the status is 1 and not 2.
TEST_F(Program, UpdateLoadOfAFolderWithoutAnUpdateFails) {
  auto r = run({"--data", data(), "update", "load", data()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tavrin-node: no platform's channel file (<target>-<arch>.json) is in it\n");
}

// Port 1 on the loopback address stands for a service that is not running: the test expects the
// connection to be refused there.
TEST_F(Program, CommandsThatCallTheServiceSayWhenNoneRuns) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"tokens", "requests"}, {"measure"}, {"remove", "laptop"}, {"key", "revoke", "k1"}}) {
    args.insert(args.begin(), {"--data", data()});
    args.insert(args.end(), {"--api", "127.0.0.1:1"});
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << args[2];
    EXPECT_EQ(r.err,
              "tavrin-node: no Tavrin service answers on 127.0.0.1:1 (Connection refused): is "
              "tavrin-node serve running?\n");
    EXPECT_TRUE(r.out.empty());
  }
}

// The data directory holds no cluster, so fetch must fail with that exact message. For export and
// pull the test fixes just the kind of failure: not success, and not the status 2 of a bad command
// line.
TEST_F(Program, ModelCommandsOnADeviceOfNoCluster) {
  auto r = run({"--data", data(), "model", "fetch", std::string(64, 'a'), "--layers", "0:1"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "tavrin-node: this device belongs to no cluster\n");
  EXPECT_TRUE(r.out.empty()) << r.out;

  r = run({"--data", data(), "model", "export", "m", "--layers", "0:1", "--out",
           (dir_ / "o.gguf").string()});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.code, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("tavrin-node: ")) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  // A failed export must not leave an output file that could be taken for a model.
  EXPECT_FALSE(fs::exists(dir_ / "o.gguf"));

  r = run({"--data", data(), "model", "pull", "org/tiny", "tiny.gguf", "--source",
           "https://127.0.0.1:1"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.code, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("tavrin-node: ")) << r.err;
  // Standard output may hold other text by the time the pull fails, so the check looks for the
  // word that would claim success.
  EXPECT_EQ(r.out.find("Added"), std::string::npos) << r.out;
}

// The listing needs no data directory and no running service. The escape in the expected text is a
// dash outside ASCII, so the check also covers the UTF-8 output.
TEST_F(Program, ModelCatalog) {
  auto r = run({"model", "catalog"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Granite 3.1 3B-A800M Instruct \u2014 3B parameters"));
  EXPECT_TRUE(r.err.empty());
}

// The steps build on each other: a refused address, no setting, no folder, then on, status and off
// with the setting in place. Reordering them changes what the later checks see.
TEST_F(Program, Report) {
  auto r = run({"--data", data(), "report", "on", "--url", "http://centre.example"});
  // The address is refused by the command and not by the parser, yet it counts as a bad command
  // line. Nothing may have been written by then.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "tavrin-node: the centre's address must start with https://\n");
  EXPECT_FALSE(fs::exists(data_ / "report-to-centre"));
  r = run({"--data", data(), "report", "status"});
  EXPECT_EQ(r.out, "Reporting to the centre: off.\n");
  // The setting lives in the data directory, which the command does not create.
  r = run({"--data", data(), "report", "on"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("tavrin-node: ")) << r.err;
  fs::create_directories(data_);
  r = run({"--data", data(), "report", "on", "--url", "https://centre.example/r"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Reporting to https://centre.example/r: on. The first report goes a minute after the "
            "service starts, then "
            "every five minutes.\n");
  EXPECT_EQ(slurp(data_ / "report-to-centre"), "https://centre.example/r\n");
  // Status and off accept --url but do not use it: the stored address is printed, not the one
  // given here.
  r = run({"--data", data(), "report", "status", "--url", "https://ignored"});
  EXPECT_EQ(r.out, "Reporting to https://centre.example/r: on.\n");
  r = run({"--data", data(), "report", "off", "--url", "https://ignored"});
  EXPECT_EQ(r.out, "Reporting to the centre: off.\n");
  EXPECT_FALSE(fs::exists(data_ / "report-to-centre"));
  // Switching off what is already off succeeds, so scripts can repeat it.
  r = run({"--data", data(), "report", "off"});
  EXPECT_EQ(r.code, 0);
  r = run({"--data", data(), "report", "on"});
  EXPECT_EQ(r.code, 0);
  // Without --url the built-in address is stored. The test checks just its ending and the closing
  // newline.
  EXPECT_TRUE(slurp(data_ / "report-to-centre").ends_with("/console/report\n"));
}

TEST_F(Program, IdMakesAnOwnerOnlyKeyOnce) {
  auto first = run({"--data", data(), "id"});
  ASSERT_EQ(first.code, 0) << first.err;
  // 64 hexadecimal digits for the 32 bytes of the public key, plus the newline. The next check
  // finds the first other character at index 64, which is that newline.
  ASSERT_EQ(first.out.size(), 65u);
  EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 64u);
  struct stat st{};
  ASSERT_EQ(::stat((data_ / "node.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(data_ / "node.key"), 32u);
  // The second run must read the stored key; a new key would change the device's identity.
  EXPECT_EQ(run({"--data", data(), "id"}).out, first.out);

  // One byte short of the 32 that a key file holds. The temporary stream closes at the end of the
  // statement, so the bytes are on disk before the program runs.
  std::ofstream(dir_ / "short.key", std::ios::binary) << std::string(31, 'k');
  auto bad = run({"id", "--key", (dir_ / "short.key").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "tavrin-node: " + (dir_ / "short.key").string() + " is not a key\n");

  // Without --data the key lies in the user's data folder.
  auto home = run({"id"});
  EXPECT_EQ(home.code, 0);
  EXPECT_TRUE(fs::exists(dir_ / "home/.local/share/tavrin/node.key"));
  // XDG_DATA_HOME takes precedence over the folder under HOME, which is set in this run too.
  auto xdg = run({"id"}, {"XDG_DATA_HOME=" + (dir_ / "xdg").string()});
  EXPECT_EQ(xdg.code, 0);
  EXPECT_TRUE(fs::exists(dir_ / "xdg/tavrin/node.key"));
}

TEST_F(Program, InfoDescribesThisMachine) {
  auto r = run({"info", "--json"},
               {"TAVRIN_ENGINE=" + (dir_ / "no-engine").string(), "TAVRIN_PRIORITY=normal"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;  // nothing is logged without the log filter
  // ordered_json keeps the members in the order of the text. The plain json type would sort them,
  // and the check of the key order below would then prove nothing.
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accelerators", "agent_version", "cpu_cores",
                                            "cpu_model", "engine", "memory_total_bytes", "name",
                                            "os_version", "platform"}));
  EXPECT_EQ(j["platform"], "PLATFORM_LINUX");
  EXPECT_EQ(j["agent_version"], "0.1.0");
  EXPECT_TRUE(j["accelerators"].is_array() && j["accelerators"].empty());
  EXPECT_GE(j["cpu_cores"].get<std::uint64_t>(), 1u);
  // More than 1 MiB, which tells a count in bytes from one in a larger unit or from zero.
  EXPECT_GT(j["memory_total_bytes"].get<std::uint64_t>(), 1u << 20);
  // gethostname may leave a cut name without its end mark. The zeroed array and the size less one
  // keep the last byte null.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(j["name"], host);
  EXPECT_NE(j["os_version"].get<std::string>().find("Linux"), std::string::npos);
  const auto& e = j["engine"];
  EXPECT_EQ(e.size(), 7u);
  EXPECT_EQ(e["path"], (dir_ / "no-engine").string());
  EXPECT_EQ(e["priority"], "normal");
  EXPECT_EQ(e["gpu"], false);
  // `info` makes the engine choice and says it here, not also on standard error; without a GPU
  // build beside the engine it is a processor's build.
  const auto why = e["why"].get<std::string>();
  EXPECT_TRUE(why.starts_with("the processor's engine") || why.starts_with("the base engine"))
      << why;
  EXPECT_GE(e["threads_default"].get<int>(), 1);

  r = run({"info"});
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("Device       " + std::string(host) +
                                "\nPlatform     PLATFORM_LINUX\nOS           "));
  EXPECT_NE(
      r.out.find("\nGPU          none that this engine can use: it computes on the processor\n"),
      std::string::npos);
  // This run sets no TAVRIN_PRIORITY, and the unset variable shows as "low".
  EXPECT_NE(r.out.find("\nPriority     low\n"), std::string::npos);
  // Run from the build folder without TAVRIN_ENGINE, it names the engine the build made.
  const auto engine_at = r.out.find("\nEngine       ");
  // The positions are asserted before use, since arithmetic on npos would cut out a meaningless
  // piece of text.
  ASSERT_NE(engine_at, std::string::npos) << r.out;
  const auto path_at = r.out.find("\n             ", engine_at + 1);
  ASSERT_NE(path_at, std::string::npos) << r.out;
  // The path stands on the line below the engine's, indented to the 13 columns of the labels.
  // Newline and indent make 14 characters: with path_at 100 and the next newline at 150, the path
  // starts at 114 and is 36 long.
  const std::string engine_path =
      r.out.substr(path_at + 14, r.out.find('\n', path_at + 1) - path_at - 14);
  EXPECT_EQ(fs::path(engine_path).parent_path(), fs::path(TAVRIN_ENGINE_BIN_DIR)) << r.out;
  EXPECT_TRUE(fs::is_regular_file(engine_path)) << r.out;
  // A named engine that is not there is said to be missing.
  r = run({"info"}, {"TAVRIN_ENGINE=" + (dir_ / "no-engine").string()});
  EXPECT_NE(r.out.find("\n             " + (dir_ / "no-engine").string() +
                       " (no engine there: set TAVRIN_ENGINE to the engine program)\n"),
            std::string::npos)
      << r.out;

  // The log filter's variable turns logging on; the command's output stays where it was.
  r = run({"info", "--json"}, {"TAVRIN_LOG_FILTER=info"});
  EXPECT_EQ(r.code, 0);
}

TEST_F(Program, UpdateStopAndRing) {
  // The second round finds the stop file already there and must succeed just the same. Unlike
  // `report on`, this command creates the data directory itself.
  for (int i = 0; i < 2; ++i) {
    auto r = run({"--data", data(), "update", "stop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Within a minute this computer's service stops the rollout.\n");
    EXPECT_EQ(fs::file_size(data_ / "updates" / "stop"), 0u);
  }
  // The part before the @ must be a valid Ed25519 public key. Arbitrary digits would fail in the
  // parser with status 2, before the code under test.
  const std::string next =
      "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29@127.0.0.1:7700";
  // The relay is checked before the key and engine are settled, so this run needs no data
  // directory.
  auto r = run({"ring", "--model", "m.gguf", "--next", next, "--relay", "http://relay.example"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tavrin-node: http://relay.example: a relay address starts with https://\n");
  // The ring runs: it listens, then fails on the model that is not there.
  r = run(
      {"--data", data(), "ring", "--model", "m.gguf", "--next", next, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(r.code, 1) << r.err;
  // The first text shows that the node had started; the second is the error that ended it. Port 0
  // above lets the system choose a free port, so parallel runs do not collide.
  EXPECT_NE(r.err.find("tavrin: node "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tavrin-node: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

// The service at sign-in as a systemd user unit in the configuration folder that the environment
// names; no user manager answers here, so the unit is only written.
TEST_F(Program, ServiceInstallAndUninstall) {
  // The unit names the program by its resolved path, so the expected path has its symbolic links
  // resolved too.
  const std::string program =
      fs::canonical(std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node").string();
  const std::vector<std::string> env{"XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  const fs::path unit = dir_ / "config" / "systemd" / "user" / "tavrin-node.service";
  // Relative paths would mean something else when systemd starts the service, so the unit must
  // hold absolute ones. "rel data" also has a space and must come out in quotes, while "web" needs
  // none.
  auto r = run({"--data", "rel data", "service", "install", "--print", "--panel", "web"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string here = fs::current_path().string();
  EXPECT_TRUE(r.out.starts_with("# " + unit.string() +
                                "\n[Unit]\nDescription=Tavrin: this device in its cluster\n"
                                "After=network-online.target\nWants=network-online.target\n"))
      << r.out;
  EXPECT_NE(
      r.out.find("\nRestart=on-failure\nRestartSec=3\n\n[Install]\nWantedBy=default.target\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nExecStart=" + program + " --data \"" + here +
                       "/rel data\" serve --listen 0.0.0.0:7700 --api "
                       "127.0.0.1:7600 --panel " +
                       here + "/web\n"),
            std::string::npos)
      << r.out;
  // With --print the unit goes to standard output and not even the configuration folder is made.
  EXPECT_FALSE(fs::exists(dir_ / "config"));

  r = run({"--data", data(), "service", "install"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Done.\nNo systemd user manager answers now: ")) << r.out;
  EXPECT_NE(slurp(unit).find("ExecStart=" + program + " --data " + data() + " serve "),
            std::string::npos);
  // The same environment is needed again, because the unit's place is worked out from it and not
  // remembered.
  r = run({"--data", data(), "service", "uninstall"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  EXPECT_FALSE(fs::exists(unit));
}
