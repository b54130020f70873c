// Placing a device that joined with a code into the code's group.
#include "tavrin/service/node/invitation_group.hpp"

#include <cstdio>

#include "tavrin/common/encoding.hpp"
#include "tavrin/service/node/people_parts.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/people/people_change.hpp"

namespace tavrin::service::node {

network::Task<void> assign_invitation_group(std::string group, std::shared_ptr<NodeService> service,
                                            NodeId device, GroupPlacementPace pace) {
  if (!service || !service->runs_raft()) co_return;
  const std::string id = to_hex(device.bytes);
  std::weak_ptr<NodeService> weak = service;
  service.reset();  // between tries the task does not keep a stopped service alive
  for (int attempt = 0; attempt < pace.tries; ++attempt) {
    auto held = weak.lock();
    if (!held) co_return;
    const auto agreed = held->log.consensus->agreed();
    if (!agreed.members.contains(id)) {
      held.reset();
      co_await network::sleep_for(pace.pause);
      continue;
    }
    consensus::state::Person person;  // a User with no department and no reserve
    if (auto it = agreed.people.find(id); it != agreed.people.end()) person = it->second;
    person.group = group;
    consensus::state::Change change{consensus::state::change::SetPerson{id, std::move(person)}};
    auto refused =
        co_await people::submit_people_change(people_parts(held), std::move(change), true);
    if (refused) co_return;
    const std::string line = "A device of the batch went into " + group + ".\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    co_return;
  }
}

}  // namespace tavrin::service::node
