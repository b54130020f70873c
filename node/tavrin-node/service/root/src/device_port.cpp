// The node's device port: what this device gives the cluster.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/device/budget_text.hpp"
#include "tavrin/platform/system_facts.hpp"

#include "port_support.hpp"
#include "tavrin/service/root/device_watch_parts.hpp"

namespace tavrin::service::root {
namespace {

bool is_device(const protocol::Optional<v1::NodeId>& node, const NodeId& id) {
  return node && std::ranges::equal(node->ed25519_public_key, id.bytes);
}

// The stages of the followed plan that this device runs, and whether it is the plan's head (the
// node of its first stage).
struct PlaceInPlan {
  std::size_t stages = 0;
  bool head = false;
};

PlaceInPlan place_in_plan(const NodeService& service) {
  const auto plan = service.plans.current_view();
  PlaceInPlan place;
  if (!plan) return place;
  const auto& stages = plan->stages;
  place.stages = static_cast<std::size_t>(std::ranges::count_if(
      stages, [&](const v1::Stage& s) { return is_device(s.node, service.id()); }));
  place.head = !stages.empty() && is_device(stages.front().node, service.id());
  return place;
}

Answer<v1::SetBudgetResponse> set_service_budget(NodeService& service, const v1::Budget& budget) {
  // A device of a group takes its group's budget; phones keep no cluster state and go on.
  if (service.runs_raft()) {
    if (auto refused =
            refusal_for_group_device(service.log.consensus->agreed(), to_hex(service.id().bytes)))
      return std::unexpected(std::move(*refused));
  }
  // The file first, so that it always holds the last budget accepted.
  if (auto written = device::write_budget(service.device.data, budget); !written)
    return std::unexpected(Refusal{written.error().message, RefusalKind::invalid_argument});
  const auto previous = service.device.budget.with([&](std::optional<v1::Budget>& held) {
    return std::exchange(held, std::optional<v1::Budget>(budget));
  });
  service.output.to_person(fmt::format("The budget changed: {} \u2192 {}.\n",
                                       device::describe_budget(previous ? &*previous : nullptr),
                                       device::describe_budget(&budget)));

  // A device that runs part of the model but not its head, and now offers less, hands its part to
  // the others: the telemetry publisher reports no memory while this holds.
  const std::uint64_t total = platform::memory_total_bytes();
  const auto place = place_in_plan(service);
  const bool handing =
      place.stages > 0 && !place.head && device::budget_offers_less(previous, budget, total);
  if (handing)
    service.output.to_person(
        "It offers less than its part of the running model holds: the part goes to the other "
        "devices.\n");
  service.device.handing_away.store(handing);

  service.announce.raise();
  return v1::SetBudgetResponse{};
}

class NodeDevice final : public api::DevicePort {
 public:
  explicit NodeDevice(std::shared_ptr<NodeService> service) : service_(std::move(service)) {}

  api::Later<v1::SetBudgetResponse> set_budget(v1::Budget budget) override {
    co_return co_await on_service(
        service_->executor(),
        [s = service_,
         budget = std::move(budget)]() -> boost::asio::awaitable<Answer<v1::SetBudgetResponse>> {
          auto answer = set_service_budget(*s, budget);
          // The engine's threads follow the cores that the new budget offers.
          if (answer) watches::start_engine_core_adjustment(engine_core_parts(s), s->errands);
          co_return answer;
        });
  }

 private:
  std::shared_ptr<NodeService> service_;
};

}  // namespace

std::optional<Refusal> refusal_for_group_device(const consensus::state::Agreed& agreed,
                                                std::string_view device_hex) {
  const auto person = agreed.people.find(std::string(device_hex));
  if (person == agreed.people.end() || person->second.group.empty()) return std::nullopt;
  if (!agreed.groups.contains(person->second.group)) return std::nullopt;
  return Refusal{"this device is in a group: its administrator sets its hours",
                 RefusalKind::permission_denied};
}

std::shared_ptr<api::DevicePort> node_device_port(std::shared_ptr<NodeService> service) {
  return std::make_shared<NodeDevice>(std::move(service));
}

}  // namespace tavrin::service::root
