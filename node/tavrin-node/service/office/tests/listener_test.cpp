// The office listener task against a replicated state that the test changes: it opens only on a
// gateway named exactly, re-opens on a change of its settings, leaves a running listener alone
// when the settings stay, and closes when the device stops being a gateway; its server answers on
// threads of its own while the loop that follows the settings is held up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/service/office/listener.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/tls_http.hpp"

namespace tavrin::service::office {
namespace {

namespace asio = boost::asio;
namespace http = api::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const std::string kMe = std::string(32, 'a') + std::string(32, '1');

// The replicated state as the test sets it, and what the task printed and published.
struct World {
  std::mutex lock;
  std::shared_ptr<const consensus::state::Agreed> state =
      std::make_shared<consensus::state::Agreed>();
  std::uint64_t changes = 0;
  bool ended = false;
  std::vector<std::string> printed;
  std::string fingerprint;

  void set(std::optional<consensus::state::ApiNetwork> network) {
    auto next = std::make_shared<consensus::state::Agreed>();
    next->api_network = std::move(network);
    std::lock_guard guard(lock);
    state = next;
    ++changes;
  }
  std::string with_fingerprint() {
    std::lock_guard guard(lock);
    return fingerprint;
  }
  std::size_t printed_count() {
    std::lock_guard guard(lock);
    return printed.size();
  }
};

OfficeListenerInputs inputs_for(std::shared_ptr<World> world, const std::filesystem::path& data) {
  OfficeListenerInputs in;
  in.data = data;
  in.node_hex = kMe;
  in.agreed = [world] {
    std::lock_guard guard(world->lock);
    return world->state;
  };
  in.next_change = [world, seen = std::make_shared<std::uint64_t>(0)]() -> asio::awaitable<bool> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard guard(world->lock);
        if (world->ended) co_return false;
        if (world->changes != *seen) {
          *seen = world->changes;
          co_return true;
        }
      }
      tick.expires_after(5ms);
      co_await tick.async_wait(use_tuple);
    }
  };
  in.model_routes = [] {
    api::Router r;
    r.route(http::verb::get, "/v1/models", [](api::Request) -> asio::awaitable<api::Response> {
      co_return api::Response::text(200, "application/json", "{}");
    });
    return r;
  };
  in.set_fingerprint = [world](std::string f) {
    std::lock_guard guard(world->lock);
    world->fingerprint = std::move(f);
  };
  in.print = [world](std::string_view line) {
    std::lock_guard guard(world->lock);
    world->printed.emplace_back(line);
  };
  return in;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// Whether a TLS client gets "/certificate.pem" from the port (any certificate accepted).
asio::awaitable<bool> certificate_answers(unsigned short port) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  const auto got = co_await test_support::https_get(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), "/certificate.pem", tls, "", 3s);
  co_return got.status == 200 && got.body.starts_with("-----BEGIN CERTIFICATE-----");
}

TEST(OfficeListener, FollowsTheReplicatedSettings) {
  test_support::TempFolder tmp;
  const unsigned short port = test_support::free_loopback_port(true);
  auto world = std::make_shared<World>();
  test_support::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        executor,
        [in = inputs_for(world, tmp.path), ended]() mutable -> asio::awaitable<void> {
          co_await run_office_listener(std::move(in));
          ended->store(true);
        },
        asio::detached);
    // Gives the task time to act on the last change (for what must not happen).
    auto settle = [&]() -> asio::awaitable<void> { co_await pause(150ms); };
    // Waits until the task has printed `n` lines, at most 10 seconds.
    auto printed = [&](std::size_t n) -> asio::awaitable<void> {
      for (int i = 0; i < 1000 && world->printed_count() < n; ++i) co_await pause(10ms);
    };
    consensus::state::ApiNetwork network{{kMe}, {"127.0.0.1"}, false, port};

    // Another member as the only gateway, or this node's id in capitals: nothing opens.
    for (const std::string& gateway :
         {std::string(64, 'b'), std::string(32, 'A') + std::string(32, '1')}) {
      world->set(consensus::state::ApiNetwork{{gateway}, {"127.0.0.1"}, false, port});
      co_await settle();
      EXPECT_EQ(world->printed_count(), 0u);
      EXPECT_FALSE(co_await certificate_answers(port));
    }
    // Named: it opens, with the kept certificate's fingerprint published.
    world->set(network);
    co_await printed(1);
    CO_ASSERT_TRUE(world->printed_count() == 1u);
    EXPECT_EQ(world->printed[0],
              "tavrin: the office API is open on port " + std::to_string(port) + "\n");
    EXPECT_EQ(world->fingerprint, *read_text_file(tmp.path / "office.fingerprint", 1024));
    EXPECT_TRUE(co_await certificate_answers(port));
    // A change elsewhere in the state leaves it as it is.
    world->set(network);
    co_await settle();
    EXPECT_EQ(world->printed_count(), 1u);
    // A change of `allowed` alone re-opens it with the new list: loopback is no longer let in.
    network.allowed = {"10.0.0.0/8"};
    world->set(network);
    co_await printed(2);
    EXPECT_EQ(world->printed_count(), 2u);
    EXPECT_FALSE(co_await certificate_answers(port));
    // A change of `http` alone re-opens it too.
    network.allowed = {"127.0.0.0/8"};
    world->set(network);
    co_await printed(3);
    network.http = true;
    world->set(network);
    co_await printed(4);
    EXPECT_EQ(world->printed_count(), 4u);
    EXPECT_TRUE(co_await certificate_answers(port));
    // No longer a gateway: closed, and nothing published.
    world->set(std::nullopt);
    for (int i = 0; i < 500 && !world->with_fingerprint().empty(); ++i) co_await pause(10ms);
    EXPECT_EQ(world->with_fingerprint(), "");
    bool answers = true;
    for (int i = 0; i < 100 && answers; ++i) {
      answers = co_await certificate_answers(port);
      if (answers) co_await pause(10ms);
    }
    EXPECT_FALSE(answers);
    {
      std::lock_guard guard(world->lock);
      world->ended = true;
    }
    for (int i = 0; i < 500 && !ended->load(); ++i) co_await pause(10ms);
    EXPECT_TRUE(ended->load()) << "the task ends with the notifications";
  });
}

TEST(OfficeListener, AFailedOpeningIsSaidAndTriedAgainAtTheNextChange) {
  test_support::TempFolder tmp;
  auto world = std::make_shared<World>();
  test_support::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The port is taken by another program.
    tcp::acceptor other(executor, tcp::endpoint(asio::ip::address_v4::any(), 0));
    const auto port = other.local_endpoint().port();
    asio::co_spawn(executor, run_office_listener(inputs_for(world, tmp.path)), asio::detached);
    world->set(consensus::state::ApiNetwork{{kMe}, {"127.0.0.1"}, false, port});
    for (int i = 0; i < 1000 && world->printed_count() < 1; ++i) co_await pause(10ms);
    CO_ASSERT_TRUE(world->printed_count() == 1u);
    EXPECT_TRUE(world->printed[0].starts_with("tavrin: the office API did not open: "))
        << world->printed[0];
    EXPECT_EQ(world->fingerprint, "");
    other.close();
    world->set(consensus::state::ApiNetwork{{kMe}, {"127.0.0.1"}, false, port});
    for (int i = 0; i < 1000 && world->printed_count() < 2; ++i) co_await pause(10ms);
    EXPECT_EQ(world->printed_count(), 2u);
    EXPECT_TRUE(co_await certificate_answers(port));
    std::lock_guard guard(world->lock);
    world->ended = true;
  });
}

TEST(OfficeListener, AnswersOnTheServersThreadsWhileTheLoopIsHeldUp) {
  test_support::TempFolder tmp;
  const unsigned short port = test_support::free_loopback_port(true);
  auto world = std::make_shared<World>();
  asio::io_context loop;
  asio::thread_pool servers(2);
  auto in = inputs_for(world, tmp.path);
  in.servers = servers.get_executor();
  asio::co_spawn(loop, run_office_listener(std::move(in)), asio::detached);
  std::thread loop_thread([&loop] { loop.run(); });
  world->set(consensus::state::ApiNetwork{{kMe}, {"127.0.0.1"}, false, port});
  for (int i = 0; i < 1000 && world->printed_count() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(world->printed_count(), 1u);

  // The loop is busy with one long piece of work until the test lets it go.
  std::promise<void> release;
  std::promise<void> holding;
  asio::post(loop, [&release, &holding] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  EXPECT_TRUE(test_support::run_to_value(certificate_answers(port)));

  release.set_value();
  {
    std::lock_guard guard(world->lock);
    world->ended = true;
  }
  loop_thread.join();
}

}  // namespace
}  // namespace tavrin::service::office
