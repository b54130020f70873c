// The workspace of a running `serve`, called over loopback as the device's own page calls it: real
// bash shells in terminals (typed to, read as a stream from an offset, resized, ended, closed, at
// most eight at once, their newest megabyte kept), and the file browser over the data folder (a
// fixture tree listed, text shown and saved, downloads, folders made, a 100 MiB upload streamed
// to disk, broken uploads, and paths, secret files and the agent's own files refused).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/worker_serve.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Answer = test_support::ApiAnswer;
using Clock = std::chrono::steady_clock;

constexpr const char* kForeign = "http://example.com";

test_support::WorkerServe* node_ = nullptr;

Answer get(const std::string& target, const std::string& origin = {}) {
  return node_->get(target, origin);
}
Answer post(const std::string& target, const std::string& body, const std::string& origin = {}) {
  return node_->post(target, body, origin);
}
Answer call(std::string_view method, const std::string& target, std::string_view body = {},
            const test_support::HttpHeaders& headers = {}) {
  return node_->call(method, target, body, headers);
}

// A terminal's output as a stream, read on a thread of its own from the offset asked for.
class OutputStream {
 public:
  OutputStream(const std::string& key, std::uint64_t from) : socket_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve("127.0.0.1", std::to_string(node_->api_port())));
    http::request<http::empty_body> request(
        http::verb::get, "/terminal/v1/" + key + "/out?from=" + std::to_string(from), 11);
    request.set(http::field::host, node_->api());
    http::write(socket_, request);
    http::read_header(socket_, buffer_, parser_);
    status_ = parser_.get().result_int();
    x_from_ = std::string(parser_.get()["x-from"]);
    reader_ = std::thread([this] { read(); });
  }
  ~OutputStream() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  unsigned status() const { return status_; }
  std::uint64_t x_from() const { return x_from_.empty() ? ~0ull : std::stoull(x_from_); }

  std::string text() {
    std::lock_guard guard(lock_);
    return bytes_;
  }
  std::size_t size() {
    std::lock_guard guard(lock_);
    return bytes_.size();
  }
  bool ended() const { return ended_; }
  bool wait_for(const std::string& needle, std::chrono::seconds limit = 60s) {
    return test_support::eventually([&] { return text().find(needle) != std::string::npos; },
                                    limit);
  }
  // Until nothing more came for `quiet`.
  void settle(std::chrono::milliseconds quiet = 1500ms) {
    for (std::size_t last = ~std::size_t{0}; last != size();) {
      last = size();
      std::this_thread::sleep_for(quiet);
    }
  }

 private:
  void read() {
    std::vector<char> piece(1 << 16);
    while (!parser_.is_done()) {
      parser_.get().body().data = piece.data();
      parser_.get().body().size = piece.size();
      boost::system::error_code ec;
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = piece.size() - parser_.get().body().size;
      {
        std::lock_guard guard(lock_);
        bytes_.append(piece.data(), got);
      }
      if (ec) return;
    }
    ended_ = true;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  unsigned status_ = 0;
  std::string x_from_;
  std::mutex lock_;
  std::string bytes_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

class Workspace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Memory that the sanitizer holds back after it is freed would hide what an upload keeps.
    node_ = new test_support::WorkerServe(
        {.name = "Workspace test",
         .env = {"SHELL=/bin/bash", "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0"}});
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(node_ && node_->running()) << "serve did not start"; }
  void TearDown() override {
    for (const auto& key : opened_) call("DELETE", "/terminal/v1/" + key);
    // A node that ended under the test (a crash) left the test's calls refused or reset: what it
    // wrote says why.
    if (!node_->running()) {
      const int status = node_->node()->finish(5s);
      ADD_FAILURE() << "serve ended during the test (status " << status << "):\n"
                    << node_->node()->out << node_->node()->err;
    }
  }

  static fs::path data() { return node_->data(); }

  std::string open(unsigned cols = 80, unsigned rows = 24) {
    const auto opened = post("/terminal/v1", Json{{"cols", cols}, {"rows", rows}}.dump());
    EXPECT_EQ(opened.status, 200u) << opened.body;
    if (opened.status != 200) return {};
    opened_.push_back(opened.json()["key"]);
    return opened_.back();
  }
  static Answer type(const std::string& key, std::string_view bytes) {
    return call("POST", "/terminal/v1/" + key + "/in", bytes);
  }
  static Json listed(const std::string& key) {
    for (const auto& s : get("/terminal/v1").json()["sessions"])
      if (s["key"] == key) return s;
    return nullptr;
  }

  std::vector<std::string> opened_;
};

TEST_F(Workspace, AShellIsTypedToResizedAndEndsWithItsCode) {
  const std::string key = open();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(listed(key)["shell"], "/bin/bash");
  OutputStream out(key, 0);
  ASSERT_EQ(out.status(), 200u);
  EXPECT_EQ(out.x_from(), 0u);

  EXPECT_EQ(type(key, "echo hi-$((6*7)) t=${TAVRIN_TRAIN-none}\n").status, 204u);
  EXPECT_TRUE(out.wait_for("hi-42 t=none")) << out.text();

  EXPECT_EQ(post("/terminal/v1/" + key + "/size", R"({"cols": 5, "rows": 1000})").status, 204u);
  type(key, "stty size\n");
  EXPECT_TRUE(out.wait_for("200 10")) << out.text();

  type(key, "sleep 30\n");
  EXPECT_TRUE(test_support::eventually([&] { return listed(key)["busy"] == true; }, 60s))
      << listed(key);
  type(key, "\x03");  // Ctrl-C
  EXPECT_TRUE(test_support::eventually([&] { return listed(key)["busy"] == false; }, 60s))
      << listed(key);

  type(key, "exit 3\n");
  EXPECT_TRUE(test_support::eventually([&] { return listed(key)["ended"] == true; }, 60s))
      << listed(key);
  const Json ended = listed(key);
  EXPECT_EQ(ended["code"], 3);
  EXPECT_EQ(ended["busy"], false);
  EXPECT_TRUE(test_support::eventually([&] { return out.ended(); }, 60s))
      << "the stream did not end";
  const auto after = type(key, "echo late\n");
  EXPECT_EQ(after.status, 410u);
  EXPECT_EQ(after.error(), "the terminal has ended");
  EXPECT_EQ(post("/terminal/v1/" + key + "/size", "[80, 24]").status, 204u);
}

TEST_F(Workspace, TheNinthTerminalWaitsForOneToEnd) {
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(open());
  const auto ninth = post("/terminal/v1", R"({"cols": 80, "rows": 24})");
  EXPECT_EQ(ninth.status, 409u);
  EXPECT_EQ(ninth.error(), "8 terminals are open: close one first");
  type(keys[0], "exit\n");
  ASSERT_TRUE(test_support::eventually([&] { return listed(keys[0])["ended"] == true; }, 60s));
  EXPECT_EQ(listed(keys[0])["code"], 0);
  EXPECT_FALSE(open().empty());
  EXPECT_TRUE(listed(keys[0]).is_null());  // the ended one was purged by the open

  const Json list = get("/terminal/v1").json();
  EXPECT_EQ(list["here"], true);
  EXPECT_EQ(list["sessions"].size(), 8u);
  for (std::size_t i = 1; i < list["sessions"].size(); ++i)
    EXPECT_LE(list["sessions"][i - 1]["started"].get<std::int64_t>(),
              list["sessions"][i]["started"].get<std::int64_t>());
}

TEST_F(Workspace, OpensAtOnceNeverPassTheEight) {
  // Each open's place is held from its count to its entry: of opens that race for the last place,
  // on the service's threads at once, only one gets it.
  std::vector<std::string> kept;
  for (int i = 0; i < 7; ++i) kept.push_back(open());
  constexpr int kAtOnce = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<Answer> answers(kAtOnce);
    {
      std::vector<std::thread> openers;
      for (int i = 0; i < kAtOnce; ++i)
        openers.emplace_back(
            [&answers, i] { answers[i] = post("/terminal/v1", R"({"cols": 80, "rows": 24})"); });
      for (auto& t : openers) t.join();
    }
    std::vector<std::string> last;
    for (const auto& a : answers) {
      if (a.status == 200)
        last.push_back(a.json()["key"]);
      else
        EXPECT_EQ(a.status, 409u) << a.body;
    }
    EXPECT_EQ(last.size(), 1u);
    EXPECT_EQ(get("/terminal/v1").json()["sessions"].size(), 7 + last.size());
    for (const auto& key : last) EXPECT_EQ(call("DELETE", "/terminal/v1/" + key).status, 204u);
  }
}

TEST_F(Workspace, TheNewestMegabyteIsKept) {
  const std::string key = open();
  // How many bytes the shell has written: where a stream asked to start beyond the end starts.
  const auto written = [&] { return OutputStream(key, ~0ull >> 1).x_from(); };
  const auto settled = [&] {
    for (std::uint64_t last = ~0ull; last != written(); std::this_thread::sleep_for(1500ms))
      last = written();
    return written();
  };
  {
    OutputStream out(key, 0);
    // No line editing, no echo and no prompt: from now on the terminal carries the command's output
    // alone, so that the total can be made exactly 3,000,000 bytes.
    type(key, "set +o emacs +o vi; stty -echo; PS1=''; PS2=''; echo ready-$((2*3))\n");
    ASSERT_TRUE(out.wait_for("ready-6")) << out.text();
  }
  const std::uint64_t before = settled();
  ASSERT_LT(before, 1'000'000u);
  type(key, "head -c " + std::to_string(3'000'000 - before) + " /dev/zero | tr '\\0' x\n");
  ASSERT_TRUE(test_support::eventually([&] { return written() >= 3'000'000; }, 120s)) << written();
  ASSERT_EQ(settled(), 3'000'000u);

  OutputStream from_zero(key, 0);
  EXPECT_EQ(from_zero.x_from(), 1'951'424u);
  ASSERT_TRUE(test_support::eventually([&] { return from_zero.size() >= 1'048'576; }, 60s));
  from_zero.settle(500ms);
  EXPECT_EQ(from_zero.text(), std::string(1'048'576, 'x'));

  // From beyond the end: from the end, with only what comes after.
  OutputStream beyond(key, 9'000'000);
  EXPECT_EQ(beyond.x_from(), 3'000'000u);
  type(key, "echo after-$((5*5))\n");
  ASSERT_TRUE(beyond.wait_for("after-25"));
  EXPECT_EQ(beyond.text().find('x'), std::string::npos);
}

TEST_F(Workspace, InputIsTakenUpTo64KiB) {
  const std::string key = open();
  OutputStream out(key, 0);
  type(key, "cat > /dev/null; echo cat-ended-$((4*4))\n");
  ASSERT_TRUE(test_support::eventually([&] { return listed(key)["busy"] == true; }, 60s));
  std::string lines;
  while (lines.size() < 65'536) lines += std::string(63, 'a') + "\n";
  const auto taken = type(key, lines);
  EXPECT_EQ(taken.status, 204u) << taken.body;
  const auto refused = type(key, lines + "b");
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.error(), "at most 64 KiB at once");
  type(key, "\x04");  // the end of cat's input
  EXPECT_TRUE(out.wait_for("cat-ended-16", 120s));
}

TEST_F(Workspace, ACloseRemovesTheTerminalAndEndsItsStream) {
  const std::string key = open();
  OutputStream out(key, 0);
  type(key, "echo bye-$((1+1))\n");
  ASSERT_TRUE(out.wait_for("bye-2"));
  EXPECT_EQ(call("DELETE", "/terminal/v1/" + key).status, 204u);
  EXPECT_TRUE(listed(key).is_null());
  EXPECT_TRUE(test_support::eventually([&] { return out.ended(); }, 60s))
      << "the stream did not end";
  EXPECT_EQ(call("DELETE", "/terminal/v1/" + key).status, 404u);
  EXPECT_EQ(type(key, "x").status, 404u);
  const auto bad = post("/terminal/v1", R"({"cols": 80})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.error(), "a terminal is opened with its columns and rows");
  EXPECT_EQ(post("/terminal/v1", R"({"cols": -1, "rows": 24})").status, 400u);
}

// ---- files

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_all(path, bytes);
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST_F(Workspace, TheDataFolderIsListedWithFolderSizesAndSecretMarks) {
  write_file(data() / "tree" / "sub" / "a.bin", std::string(1000, 'a'));
  write_file(data() / "tree" / "sub" / "deeper" / "b.bin", std::string(24, 'b'));
  write_file(data() / "tree" / "Notes.txt", "n");
  write_file(data() / "tree" / "cluster.KEY", "k");
  write_file(data() / "tree" / "my notes.txt", "spaced");
  fs::create_directory(data() / "tree" / "Empty");
  fs::create_directories(data() / "tree" / "zz-many");
  for (int i = 0; i < 20'001; ++i)
    std::ofstream(data() / "tree" / "zz-many" / std::to_string(i)) << "";
  const auto listed = get("/host/v1/files?path=/tree/");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const Json body = listed.json();
  EXPECT_EQ(body["path"], "tree");
  EXPECT_EQ(body["root"], data().string());
  std::vector<std::string> names;
  for (const auto& e : body["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Empty", "sub", "zz-many", "cluster.KEY",
                                             "my notes.txt", "Notes.txt"}));
  const Json& entries = body["entries"];
  EXPECT_EQ(entries[0]["size"], 0);
  // 20,001 entries are more than one listing visits: "zz-many" has no size, and "sub" none either
  // when the scan came to it after "zz-many"; an empty folder is 0 all the same.
  EXPECT_TRUE(entries[2]["size"].is_null());
  EXPECT_EQ(entries[3]["secret"], true);
  EXPECT_EQ(entries[4]["secret"], false);
  EXPECT_EQ(entries[5]["size"], 1);
  fs::remove_all(data() / "tree" / "zz-many");
  const Json again = get("/host/v1/files?path=tree").json();
  EXPECT_EQ(again["entries"][1]["size"], 1024);
  EXPECT_EQ(get("/host/v1/files").json()["path"], "");
  EXPECT_EQ(get("/host/v1/files?path=tree/Notes.txt").status, 404u);
}

TEST_F(Workspace, FilesAreShownAsTextAndDownloaded) {
  std::string cut(262'142, 'c');
  cut += "\xE2\x82\xAC";  // "€" across the cut
  cut += std::string(37'855, 'd');
  write_file(data() / "text" / "cut.txt", cut);
  std::string nul_8191(10'000, 'a'), nul_8192(10'000, 'a');
  nul_8191[8'191] = '\0';
  nul_8192[8'192] = '\0';
  write_file(data() / "text" / "nul-8191.txt", nul_8191);
  write_file(data() / "text" / "nul-8192.txt", nul_8192);
  write_file(data() / "text" / "my notes.txt", "spaced");
  write_file(data() / "text" / "résumé 2024.pdf", "%PDF");
  write_file(data() / "text" / "node.key", "secret");

  const Json shown = get("/host/v1/files/text?path=text/cut.txt").json();
  EXPECT_EQ(shown["binary"], false);
  EXPECT_EQ(shown["cut"], true);
  EXPECT_EQ(shown["size"], 300'000);
  EXPECT_EQ(shown["text"], std::string(262'142, 'c') + "\xEF\xBF\xBD");
  EXPECT_EQ(get("/host/v1/files/text?path=text/nul-8191.txt").json(),
            (Json{{"binary", true}, {"size", 10'000}}));
  EXPECT_EQ(get("/host/v1/files/text?path=text/nul-8192.txt").json()["binary"], false);
  EXPECT_EQ(get("/host/v1/files/text?path=text/my+notes.txt").json()["text"], "spaced");
  EXPECT_EQ(get("/host/v1/files/text?path=text%2Fmy%20notes.txt&path=other").json()["text"],
            "spaced");
  const auto secret = get("/host/v1/files/text?path=text/node.key");
  EXPECT_EQ(secret.status, 403u);
  EXPECT_EQ(secret.error(), "this file holds a key or a sign-in: it is kept to the agent");
  EXPECT_EQ(get("/host/v1/files/download?path=text/node.key").status, 403u);

  const auto reply = test_support::http_call(
      node_->api(), "GET", "/host/v1/files/download?path=" + escaped("text/résumé 2024.pdf"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "%PDF");
  EXPECT_EQ(reply.content_type, "application/octet-stream");
  // The disposition header, read by a request of our own.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(node_->api_port())));
  http::request<http::empty_body> request(
      http::verb::get, "/host/v1/files/download?path=" + escaped("text/résumé 2024.pdf"), 11);
  request.set(http::field::host, node_->api());
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> got;
  http::read(socket, buffer, got);
  EXPECT_EQ(got[http::field::content_disposition], "attachment; filename=\"r_sum__2024.pdf\"");
  EXPECT_EQ(got[http::field::cache_control], "no-store");
  EXPECT_EQ(got[http::field::content_length], "4");
  const std::string big(600'000, 'z');
  write_file(data() / "text" / "big.bin", big);
  EXPECT_EQ(get("/host/v1/files/download?path=text/big.bin").body, big);
}

TEST_F(Workspace, TextIsSavedUnlessTheFileChangedMeanwhile) {
  write_file(data() / "edit" / "plan.md", "first");
  const Json view = get("/host/v1/files/text?path=edit/plan.md").json();
  const Json stale{{"path", "edit/plan.md"},
                   {"text", "lost"},
                   {"modified", view["modified"].get<std::int64_t>() - 1}};
  const auto refused = post("/host/v1/files/save", stale.dump());
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.error(), "the file changed elsewhere since it was opened: open it again");
  const Json asked{{"path", "edit/plan.md"}, {"text", "second"}, {"modified", view["modified"]}};
  const auto saved = post("/host/v1/files/save", asked.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.json()["size"], 6);
  const Json after = get("/host/v1/files/text?path=edit/plan.md").json();
  EXPECT_EQ(after["text"], "second");
  EXPECT_EQ(after["modified"], saved.json()["modified"]);
  for (const char* bad : {R"({"path": "edit/plan.md", "text": "x", "modified": 1.5})",
                          R"({"path": "edit/plan.md", "text": "x", "modified": "1"})",
                          R"({"path": "edit/plan.md", "modified": 1})"}) {
    const auto r = post("/host/v1/files/save", bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.error(), "say the file, its text and when it was read");
  }
  const auto made = post("/host/v1/files/folder", R"({"path": "edit", "name": "  plans  "})");
  EXPECT_EQ(made.status, 201u);
  EXPECT_EQ(made.json()["name"], "plans");
  EXPECT_TRUE(fs::is_directory(data() / "edit" / "plans"));
  EXPECT_EQ(post("/host/v1/files/folder", R"({"path": "edit", "name": "plans"})").status, 409u);
  EXPECT_EQ(post("/host/v1/files/folder", R"({"path": "edit"})").error(), "say the folder's name");
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "edit"), fs::directory_iterator()), 2);
}

// VmHWM of a process: the most memory it has held, in KiB.
std::uint64_t peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

TEST_F(Workspace, ALargeUploadIsStreamedToDisk) {
  fs::create_directories(data() / "uploads");
  std::string body(100u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); i += 4096)
    body[i] = static_cast<char>('a' + i / 4096 % 26);
  // A first upload starts what any upload starts (threads, buffers), so that the second shows the
  // body alone.
  ASSERT_EQ(
      call("PUT", "/host/v1/files/upload?path=uploads&name=first.bin", body.substr(0, 1 << 20))
          .status,
      201u);
  const std::uint64_t before = peak_kib(node_->node()->pid());
  const auto uploaded = call("PUT", "/host/v1/files/upload?path=uploads&name=big.bin", body);
  ASSERT_EQ(uploaded.status, 201u) << uploaded.body;
  EXPECT_EQ(uploaded.json(), (Json{{"name", "big.bin"}, {"size", 100u << 20}}));
  const std::uint64_t after = peak_kib(node_->node()->pid());
  EXPECT_LT(after - before, 40u << 10)
      << "the node's peak grew from " << before << " to " << after << " KiB";
  EXPECT_TRUE(test_support::read_all(data() / "uploads" / "big.bin") == body);
  const auto empty = call("PUT", "/host/v1/files/upload?path=uploads&name=+empty.txt+");
  EXPECT_EQ(empty.status, 201u);
  EXPECT_EQ(empty.json(), (Json{{"name", "empty.txt"}, {"size", 0}}));
  EXPECT_EQ(call("PUT", "/host/v1/files/upload?path=uploads&name=big.bin", "x").status, 409u);
  EXPECT_EQ(call("PUT", "/host/v1/files/upload?path=uploads/big.bin&name=x", "x").status, 404u);
  EXPECT_EQ(call("PUT", "/host/v1/files/upload?path=uploads", "x").error(),
            "that is not a name a file can have");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data() / "uploads"))
    left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.bin", "empty.txt", "first.bin"}));
}

// Sends `raw` on a connection of its own and reads what comes back until the server closes it.
std::string raw_exchange(const std::string& raw, bool hang_up = false) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(node_->api_port())));
  asio::write(socket, asio::buffer(raw));
  if (hang_up) return {};
  std::string got;
  boost::system::error_code ec;
  char piece[4096];
  for (std::size_t n; (n = socket.read_some(asio::buffer(piece), ec)) > 0 || !ec;)
    got.append(piece, n);
  return got;
}

TEST_F(Workspace, ABrokenUploadLeavesNothing) {
  fs::create_directories(data() / "broken");
  const std::string head =
      "PUT /host/v1/files/upload?path=broken&name=part.bin HTTP/1.1\r\nHost: " + node_->api() +
      "\r\n";
  const std::string answer =
      raw_exchange(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n\r\n");
  EXPECT_NE(answer.find("400"), std::string::npos) << answer;
  EXPECT_NE(answer.find("the file did not come whole: the request's body does not read as HTTP"),
            std::string::npos)
      << answer;
  // A caller who goes away in the middle of the body.
  raw_exchange(head + "Content-Length: 100000\r\n\r\nonly a little", true);
  EXPECT_TRUE(test_support::eventually([] { return fs::is_empty(data() / "broken"); }, 60s))
      << "a temporary file was left";
}

TEST_F(Workspace, PathsOutOfTheDataFolderAndTheAgentsFilesAreRefused) {
  write_file(node_->folder() / "outside" / "away.txt", "away");
  fs::create_directory_symlink(node_->folder() / "outside", data() / "escape");
  for (const std::string target :
       {"/host/v1/files?path=escape", "/host/v1/files?path=..", "/host/v1/files?path=a/..",
        "/host/v1/files/text?path=escape/away.txt", "/host/v1/files/text?path=../outside/away.txt",
        "/host/v1/files/download?path=escape/away.txt"})
    EXPECT_EQ(get(target).status, 404u) << target;
  EXPECT_EQ(
      post("/host/v1/files/save", R"({"path": "escape/away.txt", "text": "x", "modified": 0})")
          .status,
      404u);
  EXPECT_EQ(call("PUT", "/host/v1/files/upload?path=escape&name=in.txt", "x").status, 404u);
  EXPECT_EQ(post("/host/v1/files/folder", R"({"path": "..", "name": "x"})").status, 404u);
  EXPECT_EQ(test_support::read_all(node_->folder() / "outside" / "away.txt"), "away");

  // The presence note and the node's key are never written here.
  write_file(data() / "presence", "1700000000");
  const std::string presence = test_support::read_all(data() / "presence");
  const std::int64_t presence_modified =
      get("/host/v1/files/text?path=presence").json()["modified"].get<std::int64_t>();
  const auto saved = post(
      "/host/v1/files/save",
      Json{{"path", "presence"}, {"text", "9999999999"}, {"modified", presence_modified}}.dump());
  EXPECT_EQ(saved.status, 403u);
  EXPECT_EQ(saved.error(), "this file is the agent's own: it is not written here");
  fs::remove(data() / "presence");
  EXPECT_EQ(call("PUT", "/host/v1/files/upload?name=presence", "9999999999").status, 403u);
  EXPECT_EQ(post("/host/v1/files/folder", R"({"name": "presence"})").status, 403u);
  EXPECT_FALSE(fs::exists(data() / "presence"));
  write_file(data() / "presence", presence);
  write_file(data() / "keys" / "node.key", "kept");
  EXPECT_EQ(post("/host/v1/files/save", R"({"path": "keys/node.key", "text": "x", "modified": 0})")
                .status,
            403u);
  EXPECT_EQ(test_support::read_all(data() / "keys" / "node.key"), "kept");
}

TEST_F(Workspace, OnlyThisComputersOwnPageIsAnswered) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases{
      {"GET", "/terminal/v1", ""},
      {"POST", "/terminal/v1", R"({"cols": 80, "rows": 24})"},
      {"GET", "/terminal/v1/k/out", ""},
      {"POST", "/terminal/v1/k/in", "x"},
      {"POST", "/terminal/v1/k/size", "[80, 24]"},
      {"DELETE", "/terminal/v1/k", ""},
      {"GET", "/host/v1/files", ""},
      {"GET", "/host/v1/files/text?path=presence", ""},
      {"GET", "/host/v1/files/download?path=presence", ""},
      {"POST", "/host/v1/files/folder", R"({"name": "x"})"},
      {"POST", "/host/v1/files/save", R"({"path": "presence", "text": "x", "modified": 0})"},
      {"PUT", "/host/v1/files/upload?name=foreign.txt", "x"},
  };
  for (const auto& c : cases) {
    const auto foreign = call(c.method, c.target, c.body, {{"Origin", kForeign}});
    EXPECT_EQ(foreign.status, 403u) << c.method << " " << c.target;
    const auto elsewhere = call(c.method, c.target, c.body, {{"Host", "example.com"}});
    EXPECT_EQ(elsewhere.status, 403u) << c.method << " " << c.target;
  }
  EXPECT_FALSE(fs::exists(data() / "foreign.txt"));
  EXPECT_FALSE(fs::exists(data() / "x"));
}

}  // namespace
}  // namespace tavrin
