// Listing a tool server's tools through the worker: a shell script stands in for the worker's
// interpreter and answers as each case needs.
#include "tavrin/device/tools.hpp"

#include <gtest/gtest.h>
// signal and stat straight from the system: the stand-in worker's pipes and script modes.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::device;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Worker : ::testing::Test {
  test_support::TempFolder tmp;
  fs::path code = tmp / "train";
  void SetUp() override {
    fs::create_directories(code / "tavrin_train");
    ::setenv("TAVRIN_TRAIN", code.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_TRAIN");
    ::unsetenv("TAVRIN_PYTHON");
  }
  // The interpreter: a script that keeps its input, arguments, module path and folder, then runs
  // `body`.
  void interpreter(const std::string& body) {
    const fs::path script = tmp / "python";
    std::ofstream(script) << "#!/bin/sh\ncat > '" << (tmp / "request").string()
                          << "'\necho \"$@ $PYTHONPATH $PYTHONSAFEPATH $(pwd)\" > '"
                          << (tmp / "args").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("TAVRIN_PYTHON", script.c_str(), 1);
  }
  std::string kept(const char* name) { return read_text_file(tmp / name, 1 << 20).value_or(""); }
};

TEST_F(Worker, AnswersAsTheyRead) {
  struct Case {
    std::string prints;
    std::optional<std::string> tools;  // compact JSON
    std::string message;
  } cases[] = {
      {R"({"event":"listed","tools":[]})", "[]", ""},
      {R"( {"event":"listed","tools":[{"name":"x","args":1}]} )", R"([{"name":"x","args":1}])", ""},
      {R"({"event":"listed"})", "null", ""},
      {R"({"event":"failed","text":"no such server"})", std::nullopt, "no such server"},
      {R"({"event":"failed"})", std::nullopt, "the server did not answer"},
      {"{\"event\":\"listed\",\"tools\":[]}\n{\"event\":\"listed\"}", std::nullopt,
       "the server's tools could not be read"},
      {"", std::nullopt, "the server's tools could not be read"},
  };
  const nlohmann::ordered_json request = {
      {"name", "files"}, {"command", "srv --x"}, {"url", nullptr}};
  for (const auto& c : cases) {
    interpreter("printf '%s' '" + c.prints + "'");
    auto got = list_server_tools(tmp.path, request);
    EXPECT_EQ(got.tools ? std::optional(got.tools->dump()) : std::nullopt, c.tools) << c.prints;
    EXPECT_EQ(got.message, c.message) << c.prints;
  }
  EXPECT_EQ(kept("request"), request.dump());  // compact, with no line end
  // The package alone on the module path, none taken from the folder it runs in: the data folder.
  EXPECT_EQ(kept("args"), "-m tavrin_train.toolservers list " + code.string() + " 1 " +
                              fs::canonical(tmp.path).string() + "\n");
}

TEST_F(Worker, SilentWorkerIsKilledWithWhatItStarted) {
  const fs::path child = tmp / "child.pid";
  interpreter("sleep 60 & echo $! > '" + child.string() + "'\nwait");
  auto got = list_server_tools(tmp.path, nlohmann::ordered_json::object(), 500ms);
  EXPECT_EQ(got.message, "the server did not answer in 500 ms");
  const pid_t pid = std::stoi(kept("child.pid"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Gone, or a zombie that nobody has reaped yet.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(Worker, TheInterpreterIsTheNamedOneTheEnvironmentsOrTheSystemsPython3) {
  const fs::path env = tmp / "train-env" / "bin" / "python";
  EXPECT_EQ(worker_command(tmp.path, code).program,
            "python3");  // Debian and Ubuntu have no "python"
  fs::create_directories(env.parent_path());
  std::ofstream(env) << "";
  EXPECT_EQ(worker_command(tmp.path, code).program, env.string());
  ::setenv("TAVRIN_PYTHON", "/opt/named/python", 1);
  EXPECT_EQ(worker_command(tmp.path, code).program, "/opt/named/python");
}

TEST_F(Worker, NothingToStart) {
  ::setenv("TAVRIN_PYTHON", (tmp / "no-such-python").c_str(), 1);
  EXPECT_EQ(list_server_tools(tmp.path, {}).message,
            "the worker did not start: No such file or directory");
  ::setenv("TAVRIN_TRAIN", (tmp / "nowhere").c_str(), 1);
  interpreter("touch '" + (tmp / "started").string() + "'");
  EXPECT_EQ(list_server_tools(tmp.path, {}).message,
            "the training environment is not installed on this computer");
  EXPECT_FALSE(fs::exists(tmp / "started"));
}

}  // namespace

namespace {

// Where the package is looked for: the program's folder and the three above it, a named folder
// alone, and never a folder that others may write to.
TEST(WorkerCode, LookupTable) {
  test_support::TempFolder tmp;
  const fs::path program = tmp / "a" / "b" / "c" / "d" / "e";
  fs::create_directories(program);
  const fs::path named = tmp / "named";
  fs::create_directories(named);
  // A package in `folder`/train; its folders as a user's own are (only the owner writes).
  auto plant = [](const fs::path& folder, fs::perms train_perms = fs::perms::owner_all |
                                                                  fs::perms::group_read |
                                                                  fs::perms::group_exec) {
    fs::create_directories(folder / "train" / "tavrin_train");
    fs::permissions(folder / "train" / "tavrin_train", fs::perms::owner_all);
    fs::permissions(folder / "train", train_perms);
  };
  auto unplant = [](const fs::path& folder) { fs::remove_all(folder / "train"); };
  struct Case {
    const char* what;
    fs::path planted;
    std::optional<fs::path> named;  // TAVRIN_TRAIN
    std::optional<fs::path> found;
    fs::perms perms = fs::perms::owner_all;
  } cases[] = {
      {"beside the program", program, std::nullopt, program / "train"},
      {"three folders up", tmp / "a" / "b", std::nullopt, tmp / "a" / "b" / "train"},
      {"four folders up", tmp / "a", std::nullopt, std::nullopt},
      {"group-writable", program, std::nullopt, std::nullopt,
       fs::perms::owner_all | fs::perms::group_all},
      {"others-writable", program, std::nullopt, std::nullopt,
       fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec},
      {"named without the package", program, named, std::nullopt},
      {"named", named.parent_path() / "x", named.parent_path() / "x" / "train",
       named.parent_path() / "x" / "train"},
  };
  for (const Case& c : cases) {
    plant(c.planted, c.perms);
    if (c.named)
      ::setenv("TAVRIN_TRAIN", c.named->c_str(), 1);
    else
      ::unsetenv("TAVRIN_TRAIN");
    EXPECT_EQ(find_worker_code(program), c.found) << c.what;
    unplant(c.planted);
  }
  ::unsetenv("TAVRIN_TRAIN");
  // A group-writable package folder beside the program is passed over for one farther up.
  plant(program, fs::perms::owner_all | fs::perms::group_all);
  plant(tmp / "a" / "b" / "c");
  EXPECT_EQ(find_worker_code(program), tmp / "a" / "b" / "c" / "train");
}

}  // namespace
