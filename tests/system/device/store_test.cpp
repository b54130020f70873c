// The panel's lists, the secrets and the models folder on a running `tavrin-node serve`, called
// over loopback as the device's own page calls them, and what of them a restart keeps.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/files.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string cache_control;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new loopback connection; the Host names the API unless `headers` say otherwise.
Answer call(const std::string& api, http::verb method, const std::string& target,
            const std::string& body = "", const Headers& headers = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const auto colon = api.rfind(':');
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address(api.substr(0, colon)),
                  static_cast<unsigned short>(std::stoi(api.substr(colon + 1)))},
                 ec);
  if (ec) return {};
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, api);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) return {};
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  auto& response = parser.get();
  return {response.result_int(), response.body(),
          std::string(response[http::field::cache_control])};
}

using test_support::read_all;

// A tmpfs that the test mounts when it may (root with the right to mount), removed at the end.
struct Tmpfs {
  fs::path at;
  bool mounted = false;
  Tmpfs(fs::path where, const char* options) : at(std::move(where)) {
    fs::create_directories(at);
    mounted = ::mount("tavrin-test", at.c_str(), "tmpfs", 0, options) == 0;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

class DeviceStore : public ::testing::Test {
 protected:
  test_support::TempFolder tmp;
  fs::path data = tmp / "home";
  std::string api = "127.0.0.1:" + std::to_string(test_support::free_loopback_port(true));

  std::vector<std::string> environment() const {
    return {"HOME=" + (tmp / "home-dir").string(), "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  std::string program() const {
    return std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
  }

  void create() {
    test_support::Program made(
        program(), {"--data", data.string(), "create", "--name", "Store home"}, environment());
    ASSERT_EQ(made.finish(90s), 0) << made.err;
  }

  std::unique_ptr<test_support::Program> serve(const std::vector<std::string>& extra_env = {}) {
    test_support::keep_device_profile(data);
    auto env = environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto p = std::make_unique<test_support::Program>(
        program(),
        std::vector<std::string>{
            "--data", data.string(), "serve", "--listen",
            "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)), "--api", api},
        env);
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until && get("/store/v1/jobs").status != 200) {
      p->pump_now();
      std::this_thread::sleep_for(100ms);
    }
    return p;
  }
  static void stop(std::unique_ptr<test_support::Program>& p) {
    p->signal(SIGINT);
    EXPECT_EQ(p->finish(60s), 0) << p->err;
    p.reset();
  }

  Answer get(const std::string& target, const Headers& h = {}) {
    return call(api, http::verb::get, target, "", h);
  }
  Answer put(const std::string& target, const std::string& body, const Headers& h = {}) {
    return call(api, http::verb::put, target, body, h);
  }
  Answer post(const std::string& target, const std::string& body, const Headers& h = {}) {
    return call(api, http::verb::post, target, body, h);
  }
  Answer del(const std::string& target) { return call(api, http::verb::delete_, target); }
  std::string move_error(const std::string& path) {
    auto a = post("/storage/v1/move", Json{{"path", path}}.dump());
    EXPECT_EQ(a.status, 400u) << path << " " << a.body;
    return Json::parse(a.body).value("error", "");
  }
};

TEST_F(DeviceStore, ListsSecretsAndModelsFolderOverARestart) {
  create();
  ASSERT_TRUE(write_file_atomic(data / "models" / "keep.bin", std::string(1000, 'm')));
  auto serving = serve();
  ASSERT_EQ(get("/store/v1/jobs").status, 200u) << serving->err;

  // The panel's lists: "[]" before any, bytes as sent after, refusals leave them as they were.
  auto first = get("/store/v1/chat");
  EXPECT_EQ(first.body, "[]");
  EXPECT_EQ(first.cache_control, "no-store");
  const std::string jobs = " [ {\"z\":1, \"a\" : [2]} ,3 ]\n";
  EXPECT_EQ(put("/store/v1/jobs", jobs).status, 204u);
  EXPECT_EQ(put("/store/v1/chat", "[]").status, 204u);
  for (const std::string& bad : std::vector<std::string>{"{\"a\":1}", "5", "[1] [2]",
                                                         "[" + std::string(16'777'215, ' ') + "]"})
    EXPECT_EQ(put("/store/v1/jobs", bad).status, 400u) << bad.size();
  EXPECT_EQ(put("/store/v1/jobs", "[" + std::string(16'777'214, ' ') + "]").status,
            204u);  // exactly the cap
  EXPECT_EQ(put("/store/v1/jobs", jobs).status, 204u);
  EXPECT_EQ(get("/store/v1/notes").status, 403u);
  EXPECT_EQ(put("/store/v1/Jobs", "[]").status, 403u);
  EXPECT_EQ(get("/store/v1/jobs", {{"origin", "http://elsewhere.example"}}).status, 403u);
  EXPECT_EQ(get("/store/v1/jobs").body, jobs);

  // Secrets: the form check, unknown names, and the value kept outside the data folder.
  auto listed = Json::parse(get("/secrets/v1").body);
  EXPECT_EQ(listed["uses"], Json::array());
  EXPECT_EQ(listed["store"], "owner-only file");  // no session bus: no keyring is asked
  EXPECT_EQ(listed["system"], false);
  EXPECT_EQ(listed["secrets"][0]["set"], false);
  const std::string key = "sk-ant-" + std::string(33, 'k') + "WXYZ";
  auto stored = post("/secrets/v1/claude", Json{{"value", "  " + key + "\n"}}.dump());
  EXPECT_EQ(stored.status, 200u);
  EXPECT_EQ(stored.body, R"({"hint":"WXYZ","name":"claude","set":true})");
  EXPECT_EQ(post("/secrets/v1/Claude", Json{{"value", key}}.dump()).status, 404u);
  auto refused = post("/secrets/v1/huggingface", R"({"value":5})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            "{\"error\":\"that does not look like a Hugging Face token (hf_\u2026)\"}");
  EXPECT_EQ(del("/secrets/v1/huggingface").body, R"({"name":"huggingface","set":false})");
  EXPECT_EQ(get("/secrets/v1", {{"host", "example.com"}}).status, 403u);
  EXPECT_EQ(get("/secrets/v1", {{"host", "127.0.0.1"}}).status,
            403u);  // the port is part of a local Host
  EXPECT_EQ(read_all(data / "secrets.json").find(key), std::string::npos);
  const fs::path kept = tmp / "home-dir" / ".local" / "share" / "tavrin-credentials";
  int files = 0;
  for (const auto& e : fs::directory_iterator(kept)) {
    struct stat st{};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_all(e.path()), key);
    ++files;
  }
  EXPECT_EQ(files, 1);

  // The models folder: refused moves keep nothing and lose nothing.
  const fs::path models = data / "models";
  auto storage = Json::parse(get("/storage/v1").body);
  EXPECT_EQ(storage["dir"], models.string());
  EXPECT_GE(storage["size"].get<std::uint64_t>(), 1000u);
  EXPECT_TRUE(storage["movingTo"].is_null());
  EXPECT_EQ(post("/storage/v1/move", R"({"path":7})").body, R"({"error":"name the folder"})");
  EXPECT_EQ(move_error(""), "name a whole folder, from its disk");
  EXPECT_EQ(move_error((models / "inner").string()),
            "a folder inside the models' own cannot hold them");
  EXPECT_FALSE(fs::exists(models / "inner"));
  ASSERT_TRUE(write_file_atomic(tmp / "full" / "x", "x"));
  EXPECT_EQ(move_error((tmp / "full").string()),
            "the folder is not empty: choose an empty one, or a new one");
  Tmpfs read_only(tmp / "ro", "size=1m");
  if (read_only.mounted)
    ::mount(nullptr, read_only.at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
  const fs::path unmakeable =
      read_only.mounted ? read_only.at / "models" : fs::path("/proc/tavrin-models");
  EXPECT_TRUE(move_error(unmakeable.string()).starts_with("the folder cannot be made: "));
  Tmpfs small(tmp / "small", "size=1m");
  if (small.mounted) {
    EXPECT_EQ(move_error((small.at / "models").string()),
              "that disk has 0 GB free and the models need 3 GB");
  }
  EXPECT_FALSE(fs::exists(data / "models.move"));

  // A move to a second disk (a tmpfs where the test may mount one, else another folder).
  Tmpfs big(tmp / "big", "size=4g");
  const fs::path target = (big.mounted ? big.at : tmp / "second") / "Tavrin models";
  auto moving = post("/storage/v1/move", Json{{"path", target.string()}}.dump());
  ASSERT_EQ(moving.status, 200u) << moving.body;
  EXPECT_EQ(moving.body, (Json{{"movingTo", target.string()}, {"restart", true}}.dump()));
  EXPECT_EQ(Json::parse(get("/storage/v1").body)["movingTo"], target.string());
  EXPECT_TRUE(fs::exists(models / "keep.bin"));  // nothing moves before the restart

  stop(serving);
  serving = serve();
  ASSERT_EQ(get("/store/v1/jobs").status, 200u) << serving->err;
  EXPECT_EQ(get("/store/v1/jobs").body, jobs);
  EXPECT_EQ(get("/store/v1/chat").body, "[]");
  listed = Json::parse(get("/secrets/v1").body);
  EXPECT_EQ(listed["secrets"][0]["set"], true);
  EXPECT_EQ(listed["secrets"][0]["hint"], "WXYZ");
  EXPECT_EQ(listed["secrets"][1]["set"], false);
  storage = Json::parse(get("/storage/v1").body);
  EXPECT_EQ(storage["dir"], target.string());
  EXPECT_TRUE(storage["movingTo"].is_null());
  EXPECT_GE(storage["size"].get<std::uint64_t>(), 1000u);
  if (big.mounted) {
    EXPECT_EQ(storage["total"], 4ull << 30);
  }
  EXPECT_EQ(read_all(target / "keep.bin"), std::string(1000, 'm'));
  EXPECT_FALSE(fs::exists(models));
  stop(serving);
}

// The files of the owner-only store (the values kept where no keyring answers).
std::vector<fs::path> kept_files(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".local" / "share" / "tavrin-credentials", ec))
    out.push_back(e.path());
  return out;
}

// Under a session bus with a keyring unlocked for the test, the secrets live in the keyring: one
// kept as a file before moves in at its first read, they are read back after a restart, and a
// delete takes them out.
TEST_F(DeviceStore, SecretsLiveInTheKeyringWhereOneAnswers) {
  if (!test_support::on_path("dbus-run-session") || !test_support::on_path("gnome-keyring-daemon"))
    FAIL() << "dbus-run-session or gnome-keyring-daemon is not installed";
  create();
  const fs::path home = tmp / "home-dir";
  const std::string token = "hf_" + std::string(30, 't') + "9876";
  auto serving = serve();
  ASSERT_EQ(post("/secrets/v1/huggingface", Json{{"value", token}}.dump()).status, 200u);
  ASSERT_EQ(kept_files(home).size(), 1u);
  stop(serving);

  // A session bus of the test's own; its keyring made and unlocked with a password on its input,
  // both gone once the shell's read ends.
  test_support::Program session(
      "/usr/bin/dbus-run-session",
      {"--", "sh", "-c",
       "echo \"bus=$DBUS_SESSION_BUS_ADDRESS;\"; printf test-password | gnome-keyring-daemon "
       "--unlock --components=secrets >/dev/null 2>&1; echo unlocked; read line"},
      {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(session.wait_for("unlocked\n", 30s)) << session.out << session.err;
  const auto at = session.out.find("bus=");
  const std::string bus = session.out.substr(at + 4, session.out.find(";\n", at) - at - 4);
  const std::vector<std::string> on_bus{"DBUS_SESSION_BUS_ADDRESS=" + bus};

  serving = serve(on_bus);
  auto listed = Json::parse(get("/secrets/v1").body);
  EXPECT_EQ(listed["store"], "Secret Service");
  EXPECT_EQ(listed["system"], true);
  EXPECT_EQ(listed["secrets"][1]["set"], true) << listed.dump();
  EXPECT_EQ(listed["secrets"][1]["hint"], "9876");
  EXPECT_TRUE(kept_files(home).empty());  // moved in at its first read

  const std::string key = "sk-ant-" + std::string(33, 'k') + "WXYZ";
  ASSERT_EQ(post("/secrets/v1/claude", Json{{"value", key}}.dump()).status, 200u);
  EXPECT_TRUE(kept_files(home).empty());
  stop(serving);

  serving = serve(on_bus);
  listed = Json::parse(get("/secrets/v1").body);
  EXPECT_EQ(listed["secrets"][0]["set"], true) << listed.dump();
  EXPECT_EQ(listed["secrets"][0]["hint"], "WXYZ");
  EXPECT_EQ(listed["secrets"][1]["set"], true);
  EXPECT_EQ(del("/secrets/v1/claude").status, 200u);
  stop(serving);
  serving = serve(on_bus);
  listed = Json::parse(get("/secrets/v1").body);
  EXPECT_EQ(listed["secrets"][0]["set"], false) << listed.dump();
  EXPECT_EQ(listed["secrets"][1]["set"], true);
  stop(serving);
  EXPECT_TRUE(kept_files(home).empty());
  EXPECT_EQ(read_all(data / "secrets.json").find(key), std::string::npos);

  session.type("\n");
  EXPECT_EQ(session.finish(30s), 0) << session.err;
}

}  // namespace
}  // namespace tavrin
