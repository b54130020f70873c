#pragma once
// One computer of a home cluster running its service in this process, and members that reach it
// over loopback QUIC with keys of their own: the computer lets them into the cluster log, gives
// them a person, and they ask it questions of "tavrin/person/1".
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/people/person_protocol.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

#include "service_fixture.hpp"

namespace tavrin::service::root::person_testing {

namespace cs = consensus::state;
using namespace std::chrono_literals;

inline network::Task<bool> eventually(std::function<bool()> cond,
                                      std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await network::sleep_for(50ms);
  }
  co_return true;
}

using test_fixture::computer_device;

struct Computer {
  boost::asio::thread_pool blocking{1};
  test_support::TempFolder dir;
  std::optional<StartedService> started;

  NodeService& service() { return *started->service; }
  cs::Agreed agreed() { return service().log.consensus->agreed(); }
  NodeId id() { return service().id(); }

  // Makes the cluster, starts the service and waits until its log has begun.
  network::Task<bool> start() {
    v1::DeviceInfo stored = computer_device();
    auto made = device::create_home_cluster(
        dir.path, "Home", stored, {}, [](const std::filesystem::path& d) -> Result<NodeId> {
          auto key = network::load_or_create_node_key(d / "node.key");
          if (!key) return std::unexpected(key.error());
          return key->id();
        });
    if (!made) co_return false;
    test_support::keep_device_profile(dir.path, computer_device());
    ServiceOptions options{dir.path, computer_device(), *network::parse_socket_addr("127.0.0.1:0"),
                           false, 1000ms};
    auto s = co_await start_service(std::move(options), blocking.get_executor());
    if (!s) co_return false;
    started = std::move(*s);
    co_return co_await eventually([this] { return agreed().changes >= 1; });
  }

  network::Task<void> stop() {
    if (!started) co_return;
    for (auto& t : started->tasks) co_await t->abort();
    service().log.consensus->raft->stop();
    co_await started->router->shutdown();
    started.reset();  // while the loop that its timers belong to still runs
  }

  // Starts, runs `body` and stops again, also when the body ended early.
  void run(std::function<network::Task<void>()> body) {
    test_support::run_async(
        [&]() -> network::Task<void> {
          if (co_await start())
            co_await body();
          else
            ADD_FAILURE() << "the computer did not start";
          co_await stop();
        },
        std::chrono::seconds(240), std::chrono::milliseconds(200));
  }

  // Writes a signed change as this computer (an administrator); nothing once the cluster applied
  // it.
  network::Task<std::optional<std::string>> change(cs::Change c) {
    co_return co_await service().log.consensus->cluster_log->submit_change(std::move(c));
  }

  // Lets `key` into the cluster (the live member set and the cluster log), with a person of `role`.
  network::Task<bool> let_in(const network::NodeKey& key, std::optional<cs::Role> role) {
    auto token =
        membership::issue_membership_token(*service().identity.cluster_key, key.id(),
                                           {membership::MemberRight::Node}, now_unix_secs());
    if (!token) co_return false;
    service().peers.members->add(key.id());
    // Named first: a braced temporary inside co_await is freed twice by this compiler.
    cs::Command add = cs::command::AddMember{key.id().text(), *token};
    if (co_await service().log.consensus->cluster_log->write(std::move(add))) co_return false;
    if (!co_await eventually([&] { return agreed().members.contains(key.id().text()); }))
      co_return false;
    if (role) co_return co_await set_role(key.id(), *role);
    co_return true;
  }

  network::Task<bool> set_role(const NodeId& id, cs::Role role) {
    cs::Person person;
    person.role = role;
    cs::Change set = cs::change::SetPerson{id.text(), person};
    co_return !(co_await change(std::move(set)));
  }

  // An endpoint of `key` that finds this computer on loopback.
  std::shared_ptr<network::Endpoint> client(const network::NodeKey& key,
                                            boost::asio::any_io_executor executor) {
    auto book = std::make_shared<network::AddressBook>();
    book->set(network::NodeAddr{id(), {service().peers.endpoint->local_addr()}, {}});
    network::EndpointConfig config{
        key, *network::parse_socket_addr("127.0.0.1:0"), {}, book, {}, {}, nullptr};
    auto endpoint = network::Endpoint::bind(std::move(executor), std::move(config));
    return endpoint ? *endpoint : nullptr;
  }
};

}  // namespace tavrin::service::root::person_testing
