// The people's concern: its state, and the parts its operations take.
#include "tavrin/service/people/people.hpp"

#include <utility>

#include "tavrin/service/people/authorize.hpp"
#include "tavrin/service/people/people_change.hpp"

namespace tavrin::service::people {

// Holds the state of the people's concern in one object and lends it to the operations as a bundle
// of parts. Pointers in the bundle that lead into this object share ownership with an owner, so an
// operation still running keeps what it uses alive. people_source holds the object only weakly and
// yields nothing once it is gone.
People::People(PeopleHandles handles) : handles_(std::move(handles)) {}

PeopleParts People::parts() { return parts(shared_from_this()); }

// The aliasing shared_ptr constructor counts references on owner but points at a member, so owner
// must keep alive both this object and the device table its handles point to.
PeopleParts People::parts(const std::shared_ptr<const void>& owner) {
  return PeopleParts{
      .log = handles_.log,
      .device = handles_.device,
      .key = std::shared_ptr<const network::NodeKey>(owner, &handles_.key),
      .token = handles_.token,
      .peers = handles_.peers,
      .waiting = std::shared_ptr<ApprovalQueue>(owner, &waiting_),
      .devices =
          handles_.devices ? std::shared_ptr<const DeviceTable>(owner, handles_.devices) : nullptr,
      .store = handles_.store,
      .requests = std::shared_ptr<OpenRequests>(owner, &requests_),
      .told = std::shared_ptr<ToldStanding>(owner, &told_),
      .admin_view = std::shared_ptr<AdminView>(owner, &admin_view_),
      .cluster_key = handles_.cluster_key ? std::shared_ptr<const membership::ClusterKey>(
                                                owner, &*handles_.cluster_key)
                                          : nullptr,
      .raft = handles_.raft,
      .removing = std::shared_ptr<RemovingMembers>(owner, &removing_)};
}

Result<bool> People::is_admin() { return authorize_caller(parts()); }

network::Task<std::optional<Error>> People::submit(consensus::state::Change change,
                                                   bool check_presence) {
  return submit_people_change(parts(), std::move(change), check_presence);
}

PeopleSource people_source(std::weak_ptr<People> people) {
  return [weak = std::move(people)]() -> std::optional<PeopleParts> {
    // The lock lasts for this call; the returned parts then carry their own ownership.
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return held->parts();
  };
}

}  // namespace tavrin::service::people
