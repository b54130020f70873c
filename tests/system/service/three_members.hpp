#pragma once
// Three members of one cluster on loopback in this process, as the model-run test and the run-start
// benchmark start them: the first made the cluster and says yes to every join, the other two join
// with its tickets, each is told where the others listen, and the three are voters of the log.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "members.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/service/planner/demands.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/loopback.hpp"

namespace tavrin::service::root::system_test {

// What an engine needs beyond its layers; a member's offer holds this and a share of the model.
inline constexpr std::uint64_t kEngineOverhead = 201'326'592;

// The offer that lets two members hold the model of `hash` in `holder`'s store and one alone not:
// the engine's own room, what the head holds beyond its layers (the output side and its logits are
// most of a small fixture model) and 60% of the layers with their cache of 2048 tokens.
// What the model of `hash` in `holder`'s store asks of the devices with a context of 2048 tokens.
inline Result<service::planner::ModelDemands> demands_of(const std::filesystem::path& holder,
                                                         const store::Hash& hash) {
  auto models = models::open_model_store(holder);
  if (!models) return std::unexpected(models.error());
  auto header = store::read_model_header(*models, to_hex(hash.bytes));
  store::close_model_store(*models);
  if (!header) return std::unexpected(header.error());
  return service::planner::model_demands(header->gguf, 2048, 0);
}

inline Result<std::uint64_t> two_of_three_offer(const std::filesystem::path& holder,
                                                const store::Hash& hash) {
  auto d = demands_of(holder, hash);
  if (!d) return std::unexpected(d.error());
  const std::uint64_t layers = (d->max_layer_bytes + d->kv_layer_bytes) * d->layer_count;
  return kEngineOverhead + d->head_bytes + d->output_bytes + layers * 6 / 10;
}

struct ThreeMembers {
  std::vector<StartedService> members;  // in the order of their folders
  api::Ports api;                       // the first member's
  std::unique_ptr<TaskGroup> owner;     // the first member's answers to join questions

  std::vector<StartedService*> all() {
    std::vector<StartedService*> out;
    for (auto& m : members) out.push_back(&m);
    return out;
  }
  // Every member's budget offers `bytes` of memory.
  network::Task<Result<void>> offer_each(std::uint64_t bytes) {
    for (auto& m : members) {
      v1::Budget b;
      b.memory_bytes = bytes;
      auto set = co_await node_api_ports(m.service).device->set_budget(b);
      if (!set)
        co_return fail(m.service->id().short_text() +
                       " refused its budget: " + set.error().message);
    }
    co_return Result<void>{};
  }
  // Stops the members, the first last, and its answers to join questions.
  network::Task<void> stop_all() {
    for (std::size_t i = members.size(); i-- > 0;) co_await stop(members[i]);
    if (owner) co_await owner->close();
  }
};

// `first` holds a cluster made with create_test_cluster; `second` and `third` are joined to it.
// Each device is named after its folder and described by `describe` (test_device unless given).
inline network::Task<Result<ThreeMembers>> start_three_members(
    std::filesystem::path first_dir, std::filesystem::path second_dir,
    std::filesystem::path third_dir, boost::asio::any_io_executor blocking,
    std::function<v1::DeviceInfo(std::string)> describe = test_device) {
  using namespace std::chrono;
  const std::array<std::filesystem::path, 3> dirs{first_dir, second_dir, third_dir};
  std::array<std::string, 3> names;
  for (std::size_t i = 0; i < 3; ++i) names[i] = dirs[i].filename().string();
  auto executor = co_await boost::asio::this_coro::executor;
  auto start = [&](std::size_t i) {
    test_support::keep_device_profile(dirs[i], describe(names[i]));
    return start_service(ServiceOptions{dirs[i], describe(names[i]), test_support::loopback(),
                                        false, milliseconds(1000)},
                         blocking);
  };
  ThreeMembers out;
  out.members.reserve(3);
  auto first = co_await start(0);
  if (!first) co_return fail(names[0] + " did not start: " + first.error().message);
  out.members.push_back(std::move(*first));
  NodeService& f = *out.members[0].service;
  out.api = node_api_ports(out.members[0].service);
  out.owner = std::make_unique<TaskGroup>(executor);
  out.owner->spawn(confirm_every_join(f.events.subscribe(executor), out.api.joining));
  auto members_of = [](const NodeService& s) { return s.log.consensus->agreed().members; };
  if (!co_await eventually([&] { return members_of(f).contains(to_hex(f.id().bytes)); },
                           seconds(60))) {
    co_await out.stop_all();
    co_return fail(names[0] + "'s log did not start");
  }
  for (std::size_t i = 1; i < 3; ++i) {
    auto joined = co_await join_by_ticket(*out.api.joining, dirs[i], names[i]);
    if (!joined) {
      co_await out.stop_all();
      co_return fail(names[i] + " did not join: " + joined.error().message);
    }
    auto started = co_await start(i);
    if (!started) {
      co_await out.stop_all();
      co_return fail(names[i] + " did not start: " + started.error().message);
    }
    out.members.push_back(std::move(*started));
  }
  tell_each_other(out.all());
  if (!co_await eventually(
          [&] {
            return members_of(f).size() == 3 &&
                   f.log.consensus->raft->status().membership.membership.voters().size() == 3;
          },
          seconds(120))) {
    co_await out.stop_all();
    co_return fail("the three did not become one cluster");
  }
  co_return out;
}

}  // namespace tavrin::service::root::system_test
