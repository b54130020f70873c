// `serve` on a device of no cluster: the set-up service runs until the device joins a cluster with
// a ticket from `invite`, or a `create` beside it makes it a member, and `serve` then goes on as a
// member without a restart; stopped in set-up, it ends quietly.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "tavrin/service/root/serve.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/root/setup.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
using test_support::Program;
using namespace std::chrono_literals;

unsigned short free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

unsigned short free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class SetupSystem : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const { return (tmp_.path / name).string(); }
  Program node(std::vector<std::string> args) {
    return Program(std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node",
                   std::move(args),
                   {"HOME=" + (tmp_.path / "home").string(), "PATH=/usr/bin:/bin",
                    "ASAN_OPTIONS=detect_leaks=0"});
  }
  // The cluster's name that GetCluster of the control API on `port` answers; none when it fails.
  std::optional<std::string> cluster_name_over_api(unsigned short port) {
    const fs::path body = tmp_.path / "get-cluster.body";
    Program curl(
        "/usr/bin/curl",
        {"-sS", "-f", "-o", body.string(), "-X", "POST", "-H", "Content-Type: application/proto",
         "--data-binary", "",
         "http://127.0.0.1:" + std::to_string(port) + "/tavrin.v1.ClusterService/GetCluster"},
        {"PATH=/usr/bin:/bin"});
    if (curl.finish(30s) != 0) return std::nullopt;
    std::ifstream in(body, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto answer = v1::GetClusterResponse::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!answer) return std::nullopt;
    return answer->cluster ? answer->cluster->name : std::string();
  }
  std::string line_after(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) return {};
    const auto start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
  }
  test_support::TempFolder tmp_;
};

TEST_F(SetupSystem, ServeWaitsInSetUpAndEndsQuietlyOnCtrlC) {
  Program lone =
      node({"--data", dir("lone"), "serve", "--listen", "127.0.0.1:0", "--api", "127.0.0.1:0"});
  ASSERT_TRUE(lone.wait_for("This device belongs to no cluster yet")) << lone.err;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(lone.running());
  lone.signal(SIGINT);
  EXPECT_EQ(lone.finish(), 0) << lone.err;
  EXPECT_EQ(lone.out,
            "This device belongs to no cluster yet: run tavrin-node create, or tavrin-node join "
            "<ticket>.\n");
}

TEST_F(SetupSystem, ACreateBesideTheServiceIsNoticedWithoutARestart) {
  // The device keeps its profile, so that the member's service starts without measuring.
  test_support::keep_device_profile(dir("beside"));
  const unsigned short api_port = free_tcp_port();
  Program serve = node({"--data", dir("beside"), "serve", "--listen", "127.0.0.1:0", "--api",
                        "127.0.0.1:" + std::to_string(api_port)});
  ASSERT_TRUE(serve.wait_for("This device belongs to no cluster yet")) << serve.err;
  EXPECT_EQ(cluster_name_over_api(api_port), std::optional<std::string>(""));
  // `create` in another shell, on the same data folder, while the set-up service runs.
  Program create = node({"--data", dir("beside"), "create", "--name", "Beside"});
  ASSERT_EQ(create.finish(), 0) << create.err;
  ASSERT_TRUE(serve.wait_for(" members. This device is", 60s)) << serve.out << serve.err;
  EXPECT_EQ(cluster_name_over_api(api_port), std::optional<std::string>("Beside"));
  serve.signal(SIGINT);
  EXPECT_EQ(serve.finish(), 0) << serve.err;
}

TEST_F(SetupSystem, ServeJoinsWithATicketAndGoesOnAsAMember) {
  Program create = node({"--data", dir("home"), "create", "--name", "Test home"});
  ASSERT_EQ(create.finish(), 0) << create.err;
  Program invite = node({"--data", dir("home"), "invite", "--listen",
                         "127.0.0.1:" + std::to_string(free_udp_port())});
  ASSERT_TRUE(invite.wait_for("Waiting for the device")) << invite.out << invite.err;
  const std::string ticket = line_after(invite.out, "  tavrin-node join ");
  ASSERT_FALSE(ticket.empty()) << invite.out;

  // `serve` of the new device, in this process, told when set-up and the member's service run.
  std::promise<std::shared_ptr<SetupJoining>> setup;
  std::promise<std::string> member;  // the cluster's name as the member's service knows it
  std::function<void()> stop;
  std::mutex stop_mutex;
  ServeHooks hooks;
  hooks.setup_started = [&](std::shared_ptr<SetupJoining> b) { setup.set_value(std::move(b)); };
  hooks.member_started = [&](std::shared_ptr<NodeService> s) {
    member.set_value(s->identity.cluster.cluster_name);
  };
  hooks.stopper = [&](std::function<void()> f) {
    std::lock_guard guard(stop_mutex);
    stop = std::move(f);
  };
  const unsigned short api_port = free_tcp_port();
  ServeOptions options{fs::path(dir("new")),
                       *parse_socket_address("127.0.0.1:0"),
                       false,
                       *parse_socket_address("127.0.0.1:" + std::to_string(api_port)),
                       std::nullopt,
                       v1::DeviceInfo{},
                       false};
  options.device.name = "new box";
  options.device.platform = v1::PLATFORM_LINUX;
  options.device.cpu_model = "cpu";
  options.device.cpu_cores = 2;
  options.device.memory_total_bytes = 1ull << 32;
  // Once joined, the member's service starts on the profile a device keeps from its first start.
  test_support::keep_device_profile(options.data, options.device);
  std::ostringstream out;
  std::optional<Result<void>> served;
  std::thread serving([&] { served = serve_command(options, out, hooks); });

  auto setup_future = setup.get_future();
  ASSERT_EQ(setup_future.wait_for(60s), std::future_status::ready);
  auto backend = setup_future.get();
  // The control API answers in set-up mode: a device of no cluster has no cluster's name.
  EXPECT_EQ(cluster_name_over_api(api_port), std::optional<std::string>(""));
  // The panel's JoinCluster, on the set-up service's own thread: its steps until the end.
  auto steps = boost::asio::co_spawn(
      backend->state()->executor,
      [backend, ticket]() -> boost::asio::awaitable<std::vector<std::string>> {
        v1::JoinClusterRequest request;
        request.ticket = ticket;
        request.device_name = "  joined box  ";
        auto stream = co_await backend->join_cluster(request);
        std::vector<std::string> seen;
        while (auto item = co_await stream.next()) {
          if (!item->has_value())
            seen.push_back("refused: " + item->error().message);
          else if ((*item)->has_symbols())
            seen.push_back("symbols");
          else if (auto* j = (*item)->joined())
            seen.push_back("joined " + *j);
        }
        co_return seen;
      },
      boost::asio::use_future);
  // The inviting device's owner compares the symbols and says yes.
  ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] ")) << invite.out << invite.err;
  EXPECT_NE(invite.out.find("joined box"), std::string::npos) << invite.out;
  invite.type("y\n");
  ASSERT_EQ(steps.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(steps.get(), (std::vector<std::string>{"symbols", "joined Test home"}));
  EXPECT_EQ(invite.finish(), 0) << invite.err;

  // No restart: the same `serve` now runs the member's service.
  auto member_future = member.get_future();
  const bool went_on = member_future.wait_for(120s) == std::future_status::ready;
  EXPECT_TRUE(went_on);
  if (went_on) {
    EXPECT_EQ(member_future.get(), "Test home");
    // The same address now serves the member's control API.
    EXPECT_EQ(cluster_name_over_api(api_port), std::optional<std::string>("Test home"));
  }
  {
    std::lock_guard guard(stop_mutex);
    ASSERT_TRUE(stop);
    stop();
  }
  serving.join();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value()) << served->error().message;
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("This device belongs to no cluster yet")) << text;
  EXPECT_NE(text.find("Test home — 2 members. This device is "), std::string::npos) << text;
  EXPECT_NE(text.find("Stopping."), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrin::service::root
