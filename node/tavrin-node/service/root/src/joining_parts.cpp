// The joining concern's parts, taken from the service's parts.
#include "tavrin/service/root/joining_parts.hpp"

#include <utility>

#include "tavrin/service/gossip/apply.hpp"
#include "tavrin/service/gossip/receiver.hpp"
#include "tavrin/service/root/gossip_parts.hpp"
#include "tavrin/service/root/tasks.hpp"

namespace tavrin::service::root {

// Supplies the joining code with its view of the service, from the shared base in joining_parts to
// the fuller set in join_acceptance for serving a joining device. Stores and state are shared
// handles, some of them aliasing pointers that keep the service alive. Callbacks that act later
// lock a weak pointer and do nothing, or report the stop, if their target is gone.
joining::JoiningParts joining_parts(const std::shared_ptr<NodeService>& service) {
  const auto& key = service->identity.cluster_key;
  std::weak_ptr<NodeService> weak = service;
  // The cluster key is optional: without one the pointer is null, otherwise it points at the key
  // inside the service.
  return joining::JoiningParts{
      service->id(),
      service->identity.cluster.cluster_id,
      key ? std::shared_ptr<const membership::ClusterKey>(service, &*key) : nullptr,
      service->stores.store,
      service->peer_access(),
      service->log_access(),
      std::shared_ptr<JoiningPart>(service, &service->joining),
      service->device.door.until_ms,
      service->peers.discovery,
      [weak] {
        auto s = weak.lock();
        return s ? cluster_name(*s) : std::string();
      },
      [concern = std::weak_ptr<people::People>(service->people)]() -> Result<bool> {
        auto held = concern.lock();
        // An error and not false, so that "cannot tell while stopping" is not mistaken for "not an
        // administrator".
        if (!held) return fail(ErrorKind::Unavailable, "the service is stopping");
        return held->is_admin();
      },
      service->output,
  };
}

joining::JoinAcceptance join_acceptance(const std::shared_ptr<NodeService>& service) {
  joining::JoinAcceptance parts{
      .joining = joining_parts(service),
      .executor = service->executor(),
      .events = std::shared_ptr<EventChannel>(service, &service->events),
  };
  // The gossip parts are built once here and kept in the callback, not rebuilt for each member.
  parts.let_in = [gossip = gossip_parts(service)](const v1::Member& member) {
    gossip::apply_member(gossip, member);
  };
  // Without a gossip sender, tell stays empty, so a caller has to test it before calling.
  if (auto sender = service->peers.sender) {
    parts.tell = [sender, key = std::shared_ptr<const network::NodeKey>(
                              service, &service->identity.key)](const v1::GossipPayload& payload) {
      return gossip::broadcast_gossip(*sender, *key, payload);
    };
  }
  std::weak_ptr<NodeService> weak = service;
  parts.place_in_group = [weak](std::string group, const NodeId& device) {
    if (auto s = weak.lock()) spawn_invitation_group(std::move(s), std::move(group), device);
  };
  // The log is taken as it stands now; without a consensus part the field keeps its default.
  if (service->log.consensus) parts.cluster_log = service->log.consensus->cluster_log;
  parts.spawn = [weak](network::Task<void> task) {
    // The task joins the service's errands; if the service is gone, it is dropped without being
    // run.
    if (auto s = weak.lock()) s->errands.spawn(std::move(task));
  };
  return parts;
}

// Locks the service at each call and gives nothing once it is gone. A placement already handed out
// holds the people concern strongly, so its submit callback still has a valid target if the
// service goes in the meantime.
joining::GroupPlacementSource group_placement_source(std::weak_ptr<NodeService> service) {
  return [weak = std::move(service)]() -> std::optional<joining::GroupPlacement> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return joining::GroupPlacement{held->log_access(),
                                   [concern = held->people](consensus::state::Change change) {
                                     return concern->submit(std::move(change), true);
                                   },
                                   held->output};
  };
}

}  // namespace tavrin::service::root
