// The anchor's handles and siblings, taken from the service's parts.
#include "tavrin/service/root/anchor_parts.hpp"

#include <utility>

#include "tavrin/service/ask/road.hpp"
#include "tavrin/service/gossip/apply.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/service/root/gossip_parts.hpp"
#include "tavrin/service/root/model_start_parts.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/runs/models_ops.hpp"
#include "tavrin/service/runs/start_model.hpp"

namespace tavrin::service::root {

namespace {

// The gossip, the runs and the question's road are not concerns of their own yet: their parts are
// made from the service at each call.
class ServiceSiblings final : public anchor::AnchorSiblings {
 public:
  explicit ServiceSiblings(NodeService& service) : service_(service) {}

  void apply_member(const v1::Member& member) override {
    gossip::apply_member(gossip_parts(held()), member);
  }
  // Not a coroutine itself: the parts are made at the call, before the returned task is awaited.
  // `last_wait` is passed on by reference, so the caller's string has to stay alive until the task
  // is done.
  network::Task<void> start_model(v1::RunModelRequest request, std::string& last_wait) override {
    return runs::anchor_start_model(model_starts(held()), std::move(request), last_wait);
  }
  // Hands over the service's own executor, where `NodeAsk::ask` gives the executor of its caller.
  api::AskStream ask(v1::AskRequest request) override {
    return ask::ask(ask_road(held()), std::move(request), service_.executor());
  }
  std::optional<api::StepChannel<v1::PullModelResponse>::Stream> pull(
      v1::PullModelRequest request, store::HubSource hub) override {
    // Without a model store no pull starts, and the caller gets nullopt instead of a stream.
    if (!service_.stores.models) return std::nullopt;
    return runs::pull_model(service_.errands, service_.executor(),
                            runs::store_pull(service_.stores.models, std::move(hub)),
                            std::move(request), true);
  }

 private:
  // Needs a service that a shared_ptr already owns; otherwise `shared_from_this` throws
  // std::bad_weak_ptr. Hence it runs in the calls, not in the constructor.
  std::shared_ptr<NodeService> held() const { return service_.shared_from_this(); }
  NodeService& service_;
};

}  // namespace

// Both keys are copied into objects of their own, so a cluster key that the service gains or
// changes later does not show in handles made earlier.
anchor::AnchorHandles anchor_handles(const NodeService& service) {
  anchor::AnchorHandles handles{
      .self = service.id(),
      .data = service.device.data,
      .cluster_key = nullptr,
      .cluster_log = nullptr,
      .key = std::make_shared<const network::NodeKey>(service.identity.key),
      .endpoint = service.peers.endpoint,
      .members = service.peers.members,
      .sender = service.peers.sender,
      .store = service.stores.store,
      .plans = service.plan_board(),
      .output = service.output,
  };
  if (service.identity.cluster_key)
    handles.cluster_key =
        std::make_shared<const membership::ClusterKey>(*service.identity.cluster_key);
  // The test guards the dereference of `consensus`. On a device without Raft `cluster_log` stays
  // null, as `cluster_key` does without a key, so users of the handles check both.
  if (service.runs_raft()) handles.cluster_log = service.log.consensus->cluster_log;
  return handles;
}

// The result holds the service by plain reference and does not prolong its life: drop it before
// the service goes.
std::shared_ptr<anchor::AnchorSiblings> anchor_siblings(NodeService& service) {
  return std::make_shared<ServiceSiblings>(service);
}

}  // namespace tavrin::service::root
