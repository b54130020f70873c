// The anchor's handles, taken from the service's parts.
#include "tavrin/service/root/anchor_parts.hpp"

#include <utility>

#include "parts_source.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/service/root/gossip_parts.hpp"
#include "tavrin/service/root/model_start_parts.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/runs/models_ops.hpp"

namespace tavrin::service::root {

anchor::AnchorParts anchor_parts(const std::shared_ptr<NodeService>& service) {
  anchor::AnchorParts parts{
      .device = service->device_facts(),
      .cluster_key = nullptr,
      .cluster_log = nullptr,
      .key = std::shared_ptr<const network::NodeKey>(service, &service->identity.key),
      .peers = service->peer_access(),
      .store = service->stores.store,
      .owners = std::shared_ptr<Named<std::map<std::string, std::string>>>(
          service, &service->organization.owners),
      .admit_giver = std::shared_ptr<Named<network::AdmitStranger>>(
          service, &service->organization.admit_giver),
      .plans = service->plan_board(),
      .gossip = gossip_parts(service),
      .starts = model_starts(service),
      .ask = ask_road(service),
      .executor = service->executor(),
      .pull = {},
      .output = service->output,
  };
  if (service->identity.cluster_key)
    parts.cluster_key =
        std::shared_ptr<const membership::ClusterKey>(service, &*service->identity.cluster_key);
  if (service->runs_raft()) parts.cluster_log = service->log.consensus->cluster_log;
  if (service->stores.models)
    parts.pull = [service](v1::PullModelRequest request, store::HubSource hub) {
      return runs::pull_model(service->errands, service->executor(),
                              runs::store_pull(service->stores.models, std::move(hub)),
                              std::move(request), true);
    };
  return parts;
}

anchor::AnchorSource anchor_source(std::weak_ptr<NodeService> service) {
  return parts_source(std::move(service), anchor_parts);
}

}  // namespace tavrin::service::root
