// The plan follower's parts, taken from the running service.
#include "tavrin/service/root/follower.hpp"

#include "tavrin/service/root/layer_timing_parts.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/watches/remeasure.hpp"

namespace tavrin::service::root {
namespace {

boost::asio::awaitable<void> time_while_running(std::shared_ptr<NodeService> service,
                                                v1::PlacementPlan plan,
                                                boost::asio::any_io_executor blocking) {
  if (!service) co_return;
  co_await runs::time_running_layer(layer_timing(service), std::move(plan), std::move(blocking));
}

}  // namespace

std::shared_ptr<const runs::Follower> plan_follower(const std::shared_ptr<NodeService>& service) {
  // The steps hold the service weakly: the follower's parts go into tasks that the service itself
  // keeps (the watches of the engines' ends), which must not keep it alive.
  const std::weak_ptr<NodeService> weak = service;
  auto follower = std::make_shared<runs::Follower>(runs::Follower{
      .board = service->plan_board(),
      .run = std::shared_ptr<runs::RunState>(service, &service->plans.run),
      .device = service->device_facts(),
      .peers = service->peer_access(),
      .devices = std::shared_ptr<const runs::DeviceTable>(service, &service->status.devices),
      .models = service->stores.models,
      .gpu_cap = service->gpu_watch->cap(),
      .executor = service->executor(),
      .output = service->output,
      .files = service->fetch,
      .forget_gpu = {},
      .time_layer = {},
      .again = {},
  });
  // Each step takes the service when it is called and hands it to a coroutine by value: the step
  // itself may go before the coroutine ends.
  follower->forget_gpu =
      [remeasure = std::weak_ptr<watches::Remeasure>(service->remeasure)](const std::string& gpu) {
        if (auto r = remeasure.lock()) r->forget_gpu(gpu);
      };
  follower->time_layer = [weak](v1::PlacementPlan plan, boost::asio::any_io_executor blocking) {
    return time_while_running(weak.lock(), std::move(plan), std::move(blocking));
  };
  follower->again = [weak]() -> std::shared_ptr<const runs::Follower> {
    auto s = weak.lock();
    return s ? plan_follower(s) : nullptr;
  };
  return follower;
}

}  // namespace tavrin::service::root
