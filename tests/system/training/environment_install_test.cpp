// The training environment made for real by a running `serve`, as a person asks for it on the
// device's page: this computer's own Python 3.11, PyTorch and the workers' packages from the
// package index that pip reaches here, and then the route's report of the environment, which names
// every distribution the install put there with the version pip installed.
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "environment_packages.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/plain_http.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = nlohmann::json;
using test_support::Program;

J ask(unsigned short port, http::verb method, const std::string& target) {
  auto reply = test_support::http_call("127.0.0.1:" + std::to_string(port),
                                       std::string(http::to_string(method)), target);
  EXPECT_EQ(reply.status, method == http::verb::post ? 202u : 200u) << target << ": " << reply.body;
  return J::parse(reply.body, nullptr, false);
}

// A distribution's name as pip compares them.
std::string normalised(std::string name) {
  name = std::regex_replace(name, std::regex("[-_.]+"), "-");
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// What pip's "Successfully installed name-version ..." lines of the log name, by normalised name.
std::map<std::string, std::string> installed_by_pip(const std::string& log) {
  std::map<std::string, std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Successfully installed ")) continue;
    std::istringstream words(line.substr(std::string_view("Successfully installed ").size()));
    for (std::string word; words >> word;) {
      const auto dash = word.rfind('-');
      if (dash != std::string::npos)
        found[normalised(word.substr(0, dash))] = word.substr(dash + 1);
    }
  }
  return found;
}

// This machine's own environment, less the node's settings, for the node to start pip with: the
// index and its certificates are the machine's.
std::vector<std::string> machine_env(const fs::path& home) {
  std::vector<std::string> env;
  for (const auto& entry : test_support::inherited_env(home.string()))
    if (!entry.starts_with("TAVRIN_") && !entry.starts_with("PATH=") &&
        !entry.starts_with("ASAN_OPTIONS=") && !entry.starts_with("TMPDIR="))
      env.push_back(entry);
  return env;
}

class EnvironmentFromTheIndex : public ::testing::Test {
 protected:
  test_support::TempFolder tmp;
  fs::path data = tmp / "data";
  test_support::RefusingPort no_release;
  std::optional<Program> serve;
  unsigned short api = 0;
  // pip reaches the index this machine is set up for; without a setting of its own, PyPI.
  const char* configured = std::getenv("PIP_INDEX_URL");
  std::string index =
      configured != nullptr && *configured != '\0' ? configured : "https://pypi.org/simple";

  void SetUp() override {
    fs::create_directories(tmp / "tmp");
    std::vector<std::string> env = machine_env(tmp / "home");
    env.insert(env.end(),
               {// Debian's python3.11 is the one found; no NVIDIA tool is on this path.
                "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
                // pip unpacks its downloads beside the environment, so they go with the folder.
                "TMPDIR=" + (tmp / "tmp").string(),
                "TAVRIN_TRAIN=" + (fs::path(TAVRIN_SOURCE_DIR) / "tests/standins/worker").string(),
                // A Python of this computer is taken: the portable one is never asked for.
                "TAVRIN_PYTHON_RELEASES=https://127.0.0.1:" + std::to_string(no_release.port()) +
                    "/latest",
                // PyTorch's own wheel indexes are not reached here; the index's torch is the one.
                "TAVRIN_TORCH_CPU_INDEX=" + index, "TAVRIN_TORCH_CUDA_INDEX=" + index});
    const std::string program = std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
    Program create(program, {"--data", data.string(), "create", "--name", "Training test"}, env);
    ASSERT_EQ(create.finish(90s), 0) << create.err;
    test_support::keep_device_profile(data);
    api = test_support::free_loopback_port(true);
    serve.emplace(program,
                  std::vector<std::string>{
                      "--data", data.string(), "serve", "--listen",
                      "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)),
                      "--api", "127.0.0.1:" + std::to_string(api)},
                  env);
    ASSERT_TRUE(serve->wait_for(" members. This device is", 90s)) << serve->out << serve->err;
  }

  void TearDown() override {
    // The node first, so that nothing writes into the environment while the folder goes.
    serve.reset();
  }

  std::string log() const { return test_support::read_all(data / "train-env.log"); }
};

TEST_F(EnvironmentFromTheIndex, InstallsTorchAndThePackagesAndReportsTheirVersions) {
  const auto began = std::chrono::steady_clock::now();
  const J started = ask(api, http::verb::post, "/training/v1/environment/install");
  ASSERT_EQ(started["install"]["state"], "running") << started.dump();

  // Followed as the page follows it, each step's start told (the install takes minutes).
  J s;
  std::string doing;
  const auto until = began + 25min;
  for (;;) {
    s = ask(api, http::verb::get, "/training/v1/environment");
    const J& install = s["install"];
    if (install["doing"].is_string() && install["doing"] != doing) {
      doing = install["doing"];
      std::cout << "step " << install["step"] << " " << doing << " at "
                << std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - began)
                       .count()
                << " s" << std::endl;
    }
    if (install["state"] != "running" || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(1s);
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const std::string text = log();
  ASSERT_EQ(s["install"]["state"], "done")
      << s.dump() << "\n"
      << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  EXPECT_EQ(s["install"]["step"], 5);
  EXPECT_TRUE(s["install"]["why"].is_null());

  // The machine's Python made the environment; pip, torch and the packages came from the index.
  const std::string python = (data / "train-env/bin/python").string();
  EXPECT_EQ(text.find("\n$ download"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find(" -m venv " + (data / "train-env").string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n$ " + python +
                      " -m pip install torch torchvision torchaudio --index-url " + index + "\n"),
            std::string::npos);
  const auto pip = installed_by_pip(text);
  for (const char* name : kEnvironmentPackages) EXPECT_TRUE(pip.contains(name)) << name;

  // The report names every distribution pip installed, at the version it installed.
  ASSERT_EQ(s["worker"], true);
  const J& found = s["found"];
  ASSERT_TRUE(found.is_object()) << s.dump();
  EXPECT_EQ(found["executable"], python);
  ASSERT_TRUE(found["packages"].is_object()) << found.dump();
  for (const auto& [name, version] : pip)
    EXPECT_EQ(found["packages"].value(name, ""), version) << name;
  EXPECT_EQ(found["numpy"], pip.at("numpy"));

  const J sized = ask(api, http::verb::get, "/training/v1/environment?size=1");
  ASSERT_TRUE(sized["found"]["size"].is_number()) << sized.dump();
  const auto bytes = sized["found"]["size"].get<std::uint64_t>();
  // PyTorch alone is more than a gigabyte.
  EXPECT_GT(bytes, 1ull << 30);
  std::cout << "made in " << took.count() << " s, " << pip.size() << " distributions, "
            << (bytes >> 20) << " MiB" << std::endl;
}

}  // namespace
}  // namespace tavrin
