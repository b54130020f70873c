// The training environment made by a running `serve`: a portable Python taken from the loopback
// release (the only python3 on the search path says 3.13), a real virtual environment, pip and the
// tiny wheels installed from the loopback indexes, the CUDA index asked only when a fake
// `nvidia-smi` answers, 409 while a making goes on, and a making cut by the node's end read as a
// failure by the next `serve`.
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "environment_packages.hpp"
#include "tavrin/standins/package_site.hpp"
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

struct Answer {
  unsigned status = 0;
  std::string body;
  J json() const { return J::parse(body); }
};

Answer ask(unsigned short port, http::verb method, const std::string& target) {
  auto reply = test_support::http_call("127.0.0.1:" + std::to_string(port),
                                       std::string(http::to_string(method)), target);
  return {reply.status, std::move(reply.body)};
}

void script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  test_support::write_all(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

class EnvironmentOnServe : public ::testing::Test {
 protected:
  test_support::TempFolder tmp;
  fs::path data = tmp / "home";
  fs::path bin = tmp / "bin";
  fs::path site_root = tmp / "site";
  std::optional<standins::PackageSite> site;
  std::vector<std::string> env;
  unsigned short api = 0;
  std::optional<Program> serve;

  void SetUp() override {
    // The search path: the tools the making runs, and a python3 too new to be taken.
    fs::create_directories(bin);
    for (const char* tool : {"sh", "tar", "gzip", "cat", "sleep"})
      fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    script(bin / "python3", "echo 3.13");
    // The release: a portable Python that is Debian's, whose venv module python3-venv brings.
    script(tmp / "tree" / "python" / "bin" / "python3", "exec /usr/bin/python3 \"$@\"");
    fs::create_directories(site_root / "wheels");
    Program pack(
        "/usr/bin/tar",
        {"-czf", (site_root / "python.tar.gz").string(), "-C", (tmp / "tree").string(), "python"},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(pack.finish(60s), 0) << pack.err;
    Program sum("/usr/bin/sha256sum", {(site_root / "python.tar.gz").string()}, {});
    ASSERT_EQ(sum.finish(60s), 0);
    site.emplace(tmp / "certs", site_root);
    test_support::write_all(
        site_root / "latest.json",
        J{{"assets",
           {{{"name", "cpython-3.12.8+20250106-x86_64-unknown-linux-gnu-install_only.tar.gz"},
             {"browser_download_url", site->address() + "/python.tar.gz"},
             {"digest", "sha256:" + sum.out.substr(0, 64)}}}}}
            .dump());
    // The indexes: Debian's pip wheel and a tiny wheel for every package.
    for (const auto& entry : fs::directory_iterator("/usr/share/python-wheels"))
      if (entry.path().filename().string().starts_with("pip-"))
        fs::copy_file(entry.path(), site_root / "wheels" / entry.path().filename());
    std::vector<std::string> args{(site_root / "wheels").string()};
    args.insert(args.end(), std::begin(kEnvironmentPackages), std::end(kEnvironmentPackages));
    args.insert(args.begin(), TAVRIN_WHEEL_MAKER);
    Program wheels("/usr/bin/python3", args, {});
    ASSERT_EQ(wheels.finish(60s), 0) << wheels.err;

    const std::string program = std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
    env = {"HOME=" + (tmp / "home-dir").string(),
           "PATH=" + bin.string(),
           "ASAN_OPTIONS=detect_leaks=0",
           "TAVRIN_TRAIN=" + (fs::path(TAVRIN_SOURCE_DIR) / "tests/standins/worker").string(),
           "TAVRIN_PYTHON_RELEASES=" + site->address() + "/latest.json",
           "TAVRIN_TORCH_CUDA_INDEX=" + site->address() + "/whl/cu128",
           "TAVRIN_TORCH_CPU_INDEX=" + site->address() + "/whl/cpu",
           "TAVRIN_PACKAGE_INDEX=" + site->address() + "/simple",
           "SSL_CERT_FILE=" + site->ca_file().string(),
           "PIP_CERT=" + site->ca_file().string()};
    Program create(program, {"--data", data.string(), "create", "--name", "Training test"}, env);
    ASSERT_EQ(create.finish(90s), 0) << create.err;
    test_support::keep_device_profile(data);
    start();
  }

  void start() {
    const std::string program = std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
    api = test_support::free_loopback_port(true);
    serve.reset();
    serve.emplace(program,
                  std::vector<std::string>{
                      "--data", data.string(), "serve", "--listen",
                      "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)),
                      "--api", "127.0.0.1:" + std::to_string(api)},
                  env);
    ASSERT_TRUE(serve->wait_for(" members. This device is", 90s)) << serve->out << serve->err;
  }

  J state() { return ask(api, http::verb::get, "/training/v1/environment").json(); }

  // The install's state once it is no longer running.
  J settled(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    J s = state();
    while (s["install"]["state"] == "running" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(500ms);
      s = state();
    }
    return s;
  }

  std::string log() const { return test_support::read_all(data / "train-env.log"); }
  bool asked(const std::string& prefix) const {
    auto all = site->asked();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& t) { return t.starts_with(prefix); });
  }
};

TEST_F(EnvironmentOnServe, MakesThePortableEnvironmentThenOnlyUpdatesIt) {
  auto started = ask(api, http::verb::post, "/training/v1/environment/install");
  ASSERT_EQ(started.status, 202u) << started.body;
  const J install = started.json()["install"];
  EXPECT_EQ(install["state"], "running");
  EXPECT_EQ(install["step"], 1);
  EXPECT_EQ(install["of"], 5);
  EXPECT_FALSE(install.contains("ended"));
  auto again = ask(api, http::verb::post, "/training/v1/environment/install");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.json()["error"], "the training environment is being made already");

  J s = settled(300s);
  ASSERT_EQ(s["install"]["state"], "done") << s.dump() << "\n" << log();
  EXPECT_EQ(s["install"]["step"], 5);
  EXPECT_EQ(s["install"]["doing"], "packages");
  EXPECT_TRUE(s["install"]["why"].is_null());
  const std::string text = log();
  for (const std::string& line : std::vector<std::string>{
           "\n$ download " + site->address() + "/python.tar.gz to ", "\n$ tar -xzf",
           "\n$ " + (data / "python-base/python/bin/python3").string() + " -m venv",
           "\n$ " + (data / "train-env/bin/python").string() + " -m pip install --upgrade pip",
           "\n$ " + (data / "train-env/bin/python").string() + " -m pip install torch"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_FALSE(fs::exists(data / "python-base" / "python.tar.gz"));
  EXPECT_TRUE(asked("/whl/cpu/torch/"));
  EXPECT_FALSE(asked("/whl/cu128/"));
  // The worker now runs in the environment, which has the tiny numpy-less packages.
  EXPECT_EQ(s["worker"], true);
  ASSERT_TRUE(s["found"].is_object()) << s.dump();
  EXPECT_EQ(s["found"]["executable"], (data / "train-env/bin/python").string());
  auto sized = ask(api, http::verb::get, "/training/v1/environment?x=1&size=1").json();
  EXPECT_TRUE(sized["found"]["size"].is_number()) << sized.dump();

  // A driver that answers now: the made environment gets only pip, torch and the packages.
  script(bin / "nvidia-smi", "echo 'GPU 0: Fake'");
  ASSERT_EQ(ask(api, http::verb::post, "/training/v1/environment/install").status, 202u);
  s = settled(300s);
  ASSERT_EQ(s["install"]["state"], "done") << s.dump() << "\n" << log();
  EXPECT_EQ(log().find("venv"), std::string::npos) << log();
  EXPECT_EQ(log().find("$ download"), std::string::npos) << log();
  // Torch is there already, so pip need not ask the index: the command names it.
  EXPECT_NE(log().find("torchaudio --index-url " + site->address() + "/whl/cu128\n"),
            std::string::npos)
      << log();
}

TEST_F(EnvironmentOnServe, AMakingCutByTheNodesEndReadsAsAFailureAndStartsAgain) {
  // A base Python that takes its time to say its version holds the making at its first step.
  script(bin / "python3.12", "sleep 60; echo 3.12");
  ASSERT_EQ(ask(api, http::verb::post, "/training/v1/environment/install").status, 202u);
  std::this_thread::sleep_for(300ms);
  serve->signal(SIGKILL);
  (void)serve->finish(30s);
  // A good Python 3.12 is here now, but the variable (any value, even 0) asks for the portable one.
  script(bin / "python3.12", "exec /usr/bin/python3 \"$@\"");
  env.push_back("TAVRIN_PYTHON_PORTABLE=0");
  start();
  J s = state();
  EXPECT_EQ(s["install"]["state"], "failed") << s.dump();
  EXPECT_EQ(s["install"]["why"], "the agent stopped while it was being made: begin again");
  auto again = ask(api, http::verb::post, "/training/v1/environment/install");
  ASSERT_EQ(again.status, 202u) << again.body;
  EXPECT_EQ(again.json()["install"]["state"], "running");
  s = settled(300s);
  EXPECT_EQ(s["install"]["state"], "done") << s.dump() << "\n" << log();
  EXPECT_NE(log().find("\n$ download "), std::string::npos) << log();
  EXPECT_NE(log().find("\n$ " + (data / "python-base/python/bin/python3").string() + " -m venv"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace tavrin
