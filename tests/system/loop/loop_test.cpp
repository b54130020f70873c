// The node's loop under bad input and load, on three `serve` members made with `create`, `invite`
// and `join` (three, so that all of them vote): a chat body of 200,000 messages, fifty callers
// without a key each sending 64 MiB to
// "/updates/load" off loopback, 2,000 idle connections, and a download of a 1 GiB installer, all
// sent to the first. Through all of
// it the others must keep hearing the first: they hold no election (its Raft keeps its role, term
// and leader, as it does not once the first member's loop stalls past the election timeout), and it
// sees the first neither disconnect nor leave.
#include <gtest/gtest.h>

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test_support::Program;
using namespace std::chrono_literals;
using test_support::read_all;
using test_support::write_all;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kKey = "loop-test-key-0123456789";

// An address of this machine that is not loopback; none when it has only loopback.
// An address off loopback for the first member's control API, on a network of this test's own:
// the test moves into a network namespace of its own (it runs as root), with its loopback and a
// pair of virtual interfaces holding the address, so that the members, their callers and every
// connection of the test stay inside it and nothing reaches the machine's own networks. None when
// the namespace cannot be made (not root).
std::optional<asio::ip::address> off_loopback_address() {
  if (::unshare(CLONE_NEWNET) != 0) return std::nullopt;
  for (const char* command :
       {"/usr/sbin/ip link set lo up", "/usr/sbin/ip link add tv-api type veth peer name tv-peer",
        "/usr/sbin/ip addr add 198.18.0.1/24 dev tv-api", "/usr/sbin/ip link set tv-api up",
        "/usr/sbin/ip link set tv-peer up"})
    if (std::system(command) != 0) return std::nullopt;
  return asio::ip::make_address("198.18.0.1");
}

// The peak of a process's resident memory, by the data folder its command line names.
std::optional<std::uint64_t> peak_memory_of(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = read_all(entry.path() / "cmdline");
    if (cmdline.find(data.string()) == std::string::npos ||
        cmdline.find("serve") == std::string::npos)
      continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

class LoopUnderLoad : public ::testing::Test {
 public:
  struct Member : test_support::ServeMember {
    std::size_t settled_err = 0;  // how much it had logged once the cluster settled
  };

  static std::vector<std::string> env() {
    return {"HOME=" + (tmp_->path / "home").string(),
            "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0",
            std::string("TAVRIN_API_KEY=") + kKey,
            "TAVRIN_LOG_FILTER=info",
            "TAVRIN_UPDATE_KEY=" + update_key_.public_base64()};
  }
  static Program node(const fs::path& data, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data.string()});
    return Program(TAVRIN_NODE_BIN, std::move(args), env());
  }
  static std::string api_host() {
    return address_->to_string() + ":" + std::to_string(members_[0].api);
  }
  static tcp::endpoint api_endpoint() { return {*address_, members_[0].api}; }

  // curl to the first member with the key; gives the status (0: no answer in time) and the body.
  static std::pair<int, std::string> call(const std::string& path,
                                          const std::optional<std::string>& body,
                                          std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-H", std::string("x-api-key: ") + kKey});
    const auto a = test_support::curl_json(env(), tmp_->path / "curl",
                                           "http://" + api_host() + path, body, extra, 60s);
    return {a.status, a.body};
  }
  // The same with a file's bytes as the body, of the given type.
  static std::pair<int, std::string> send_file(const std::string& path, const fs::path& file,
                                               const std::string& type) {
    return call(path, std::nullopt,
                {"-H", "Content-Type: " + type, "--data-binary", "@" + file.string()});
  }

  // The lines of `text` from `from` on that `alarming` picks.
  template <class Alarming>
  static std::string lines_of(const std::string& text, std::size_t from, Alarming alarming) {
    std::string alarms;
    for (std::size_t at = from; at < text.size();) {
      const auto end = text.find('\n', at);
      const std::string line =
          text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (alarming(line)) alarms += line + "\n";
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return alarms;
  }

  // What the other members noticed since the cluster settled: a change of their Raft's role, term
  // or leader (an election), a disconnection or a departure.
  static std::string others_alarms() {
    std::string alarms;
    for (std::size_t i = 1; i < members_.size(); ++i) {
      auto& serve = *members_[i].serve;
      serve.pump_now();
      alarms += lines_of(serve.err, members_[i].settled_err, [](const std::string& l) {
        return l.find("raft: ") != std::string::npos;
      });
      alarms += lines_of(serve.out, 0, [](const std::string& l) {
        return l.ends_with(" disconnected.") || l.ends_with(" left.");
      });
    }
    return alarms;
  }

  static void SetUpTestSuite() {
    address_ = off_loopback_address();
    ASSERT_TRUE(address_) << "a network of the test's own could not be made: the test runs as root";
    tmp_ = new test_support::TempFolder();
    for (const char* n : {"a", "b", "c"})
      members_.push_back(Member{{n, tmp_->path / n, test_support::free_loopback_port(false),
                                 test_support::free_loopback_port(true), std::nullopt}});
    ASSERT_TRUE(
        test_support::make_cluster(node, {&members_[0], &members_[1], &members_[2]}, "Loop"));
    for (std::size_t i = 0; i < members_.size(); ++i) {
      auto& m = members_[i];
      const std::string api = i == 0 ? api_host() : "127.0.0.1:" + std::to_string(m.api);
      test_support::keep_device_profile(m.data);
      m.serve.emplace(
          node(m.data, {"serve", "--listen", "127.0.0.1:" + std::to_string(m.peer), "--api", api}));
    }
    for (auto& m : members_)
      ASSERT_TRUE(m.serve->wait_for("This device is")) << m.serve->out << m.serve->err;
    for (const char* n : {"member-b", "member-c"})
      ASSERT_TRUE(members_[0].serve->wait_for(std::string(n) + " (Linux) is in the cluster.", 120s))
          << members_[0].serve->out;
    // The others follow, all three voting; from then on their Raft says nothing.
    for (std::size_t i = 1; i < members_.size(); ++i) {
      auto& serve = *members_[i].serve;
      ASSERT_TRUE(serve.wait_until(
          [&] {
            const auto last = serve.err.rfind("raft: ");
            return last != std::string::npos &&
                   serve.err.find(", 3 voters)", last) != std::string::npos &&
                   serve.err.find("leader none", last) == std::string::npos;
          },
          180s))
          << serve.err;
    }
    members_[1].serve->wait_until([] { return false; }, 3s);
    for (std::size_t i = 1; i < members_.size(); ++i) {
      members_[i].serve->pump_now();
      members_[i].settled_err = members_[i].serve->err.size();
    }
  }

  static void TearDownTestSuite() {
    for (auto& m : members_)
      if (m.serve) {
        m.serve->signal(SIGINT);
        m.serve->finish(30s);
      }
    members_.clear();
    delete tmp_;
    tmp_ = nullptr;
  }

  void SetUp() override {
    if (!address_) GTEST_SKIP() << "this machine has no address off loopback";
  }
  void TearDown() override {
    if (!address_ || members_.size() < 3 || !members_[2].serve) return;
    // The first member answers still, and the second never lost it.
    EXPECT_EQ(call("/metrics", std::nullopt).first, 200);
    EXPECT_EQ(others_alarms(), "");
  }

  static inline test_support::TempFolder* tmp_ = nullptr;
  static inline const standins::UpdateKey update_key_ = standins::make_update_key();
  static inline std::vector<Member> members_;
  static inline std::optional<asio::ip::address> address_;
};

// A chat of 200,000 short messages (6.8 MB, under the route's limit) is refused as more than a
// model's context holds, at once, and the loop goes on meanwhile.
TEST_F(LoopUnderLoad, AChatOfTooManyMessagesIsRefused) {
  std::string body = R"({"model":"model","messages":[)";
  for (int i = 0; i < 200'000; ++i)
    body += (i ? "," : "") + std::string(R"({"role":"user","content":"hi"})");
  body += "]}";
  ASSERT_LT(body.size(), 8u << 20);
  const auto [status, answer] = call("/v1/chat/completions", body);
  EXPECT_TRUE(status == 400 || status == 413) << status << " " << answer;
  // The metrics name the loop's lag.
  const auto [metrics_status, metrics] = call("/metrics", std::nullopt);
  EXPECT_EQ(metrics_status, 200);
  EXPECT_NE(metrics.find("\ntavrin_loop_lag_max_seconds "), std::string::npos) << metrics;
}

// Fifty callers without a key from off loopback each announce and send 64 MiB to "/updates/load":
// each is refused on its head and its body never read, so the node's memory hardly grows.
TEST_F(LoopUnderLoad, UploadsWithoutAKeyAreNotRead) {
  const auto before = peak_memory_of(members_[0].data);
  ASSERT_TRUE(before);
  asio::io_context io;
  int cut = 0;
  constexpr std::size_t kBody = 64u << 20;
  auto upload = [&]() -> asio::awaitable<void> {
    tcp::socket s(io);
    auto [cec] = co_await s.async_connect(api_endpoint(), use_tuple);
    if (cec) co_return;
    const std::string head = "POST /updates/load HTTP/1.1\r\nHost: " + api_host() +
                             "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), use_tuple);
    // A refused body meets a closed connection long before its end.
    const std::string piece(1u << 20, 'x');
    std::size_t sent = 0;
    while (sent < kBody) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(piece), use_tuple);
      if (wec) break;
      sent += wn;
    }
    if (sent < kBody) ++cut;
  };
  for (int i = 0; i < 50; ++i) asio::co_spawn(io, upload(), asio::detached);
  io.run_for(120s);
  const auto after = peak_memory_of(members_[0].data);
  ASSERT_TRUE(after);
  EXPECT_EQ(cut, 50) << "bodies the node went on reading: " << 50 - cut;
  EXPECT_LT(*after - *before, 50u << 20)
      << "the node's peak memory grew by " << ((*after - *before) >> 20) << " MiB";
}

// 2,000 idle connections from one address: the ones over the caps get a 503 at once and are
// closed; every other one is answered when it asks.
TEST_F(LoopUnderLoad, IdleConnectionsOverTheCapGet503) {
  asio::io_context io;
  constexpr int kConnections = 2000;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < kConnections; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(api_endpoint(), ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    sockets.push_back(std::move(s));
  }
  // A refused connection has its 503 waiting; a served one has nothing until it asks.
  std::vector<int> told(kConnections, 0);
  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          asio::streambuf answer;
          auto [ec, n] = co_await asio::async_read_until(*sockets[static_cast<std::size_t>(i)],
                                                         answer, "\r\n", use_tuple);
          if (ec) co_return;
          std::string line{asio::buffers_begin(answer.data()),
                           asio::buffers_begin(answer.data()) + static_cast<std::ptrdiff_t>(n)};
          told[static_cast<std::size_t>(i)] = line.starts_with("HTTP/1.1 503") ? 503 : -1;
        },
        asio::detached);
  }
  io.run_for(5s);
  for (auto& s : sockets) {
    boost::system::error_code ec;
    s->cancel(ec);
  }
  io.restart();
  io.run();
  int refused = 0, served = 0, answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    const auto at = static_cast<std::size_t>(i);
    EXPECT_NE(told[at], -1) << "connection " << i << " was told something other than a 503";
    if (told[at] == 503) {
      ++refused;
      continue;
    }
    ++served;
    const std::string ask = "GET /metrics HTTP/1.1\r\nHost: " + api_host() +
                            "\r\nx-api-key: " + kKey + "\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(*sockets[at], asio::buffer(ask), ec);
    asio::streambuf answer;
    asio::read_until(*sockets[at], answer, "\r\n", ec);
    const std::string line{asio::buffers_begin(answer.data()), asio::buffers_end(answer.data())};
    if (!ec && line.starts_with("HTTP/1.1 200")) ++answered;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, 0);
  EXPECT_LE(served, 512);
  EXPECT_EQ(answered, served);
}

std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  return to_hex(digest);
}

// A version whose rollout order puts `first` before every other id: the order is by SHA-256 of the
// version followed by the member's id, so that with one member at a time only `first` is due.
std::string version_first_for(const std::string& first, const std::vector<std::string>& others) {
  for (int patch = 0;; ++patch) {
    const std::string version = "9.0." + std::to_string(patch);
    const std::string mine = sha256_hex(version + first);
    if (std::ranges::all_of(others,
                            [&](const std::string& id) { return mine < sha256_hex(version + id); }))
      return version;
  }
}

// A 1 GiB installer downloaded from the first member (its own desktop app's update) while callers
// ask it questions and read its metrics: they are answered all along, and the others hear the
// first throughout (the fixture's check). The update is signed with a small installer and offered
// one member at a time, the first member first, so that the others fetch nothing for half an hour;
// then the first member's kept copy grows to 1 GiB, sparse, so that no gigabyte is written (the
// check of its signature came at the load). The download takes at most 100 MB/s, so that it runs
// through the questions.
TEST_F(LoopUnderLoad, AOneGibDownloadLeavesTheMemberAnswering) {
  std::vector<std::string> ids;
  for (const auto& m : members_) {
    Program id = node(m.data, {"id"});
    ASSERT_EQ(id.finish(30s), 0) << id.err;
    ids.push_back(id.out.substr(0, id.out.find('\n')));
  }
  const std::string version = version_first_for(ids[0], {ids[1], ids[2]});
  const std::string installer = "ELF installer of Tavrin " + version;
  const fs::path folder = tmp_->path / "update", tar = tmp_->path / "update.tar";
  standins::write_update_folder(
      folder,
      {{"linux-x86_64", version, "Bigger.", "tavrin_" + version + "_amd64.deb", installer, ""}},
      update_key_);
  standins::write_tar_of_folder(tar, folder);
  // The owner is at the first member: the update's load and offer are changes of the cluster.
  write_all(members_[0].data / "presence", std::to_string(std::time(nullptr)));
  const auto [loaded, load_answer] = send_file("/updates/load", tar, "application/x-tar");
  ASSERT_EQ(loaded, 200) << load_answer;
  const fs::path send = tmp_->path / "send-update";
  v1::SendUpdateRequest request;
  request.at_once = 1;
  const Bytes encoded = request.encode_to_bytes();
  write_all(send, std::string(encoded.begin(), encoded.end()));
  const auto [sent, send_answer] =
      send_file("/tavrin.v1.ClusterService/SendUpdate", send, "application/proto");
  ASSERT_EQ(sent, 200) << send_answer;
  // The first member offers the installer once the offer is applied there.
  const std::string sha = sha256_hex(installer);
  ASSERT_TRUE(members_[1].serve->wait_until(
      [&] { return call("/updates/" + sha, std::nullopt).first == 200; }, 60s))
      << "the first member does not offer the installer";

  const fs::path kept = members_[0].data / "updates" / sha;
  ASSERT_EQ(read_all(kept), installer);
  const fs::path grown = kept.string() + ".grown";
  write_all(grown, installer);
  fs::resize_file(grown, std::uint64_t{1} << 30);
  fs::rename(grown, kept);
  Program download("/usr/bin/curl",
                   {"-sS", "--max-time", "120", "--limit-rate", "100M", "-o", "/dev/null", "-w",
                    "%{http_code} %{size_download}", "-H", std::string("x-api-key: ") + kKey,
                    "http://" + api_host() + "/updates/" + sha},
                   env());
  int asked = 0;
  std::string lag;
  for (; download.running() && asked < 20; ++asked) {
    const auto [metrics_status, metrics] = call("/metrics", std::nullopt);
    EXPECT_EQ(metrics_status, 200);
    if (const auto at = metrics.find("\ntavrin_loop_lag_max_seconds "); at != std::string::npos)
      lag = metrics.substr(at + 1, metrics.find('\n', at + 1) - at - 1);
    // No model runs in this cluster: a question is answered that none does, through the service.
    const auto [question_status, answer] = call(
        "/v1/chat/completions", R"({"model":"model","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(question_status, 503) << answer;
    EXPECT_NE(answer.find("no model runs in the cluster"), std::string::npos) << answer;
  }
  EXPECT_GT(asked, 0) << "the download ended before any question";
  ASSERT_EQ(download.finish(150s), 0) << download.err;
  EXPECT_EQ(download.out, "200 1073741824");
  EXPECT_FALSE(fs::exists(members_[1].data / "updates" / sha))
      << "a member fetched out of its turn";
  std::cout << "questions during the download: " << asked << "; " << lag << "\n";
}

}  // namespace
}  // namespace tavrin
