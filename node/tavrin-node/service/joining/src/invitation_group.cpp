// Placing a device that joined with a code into the code's group.
#include "tavrin/service/joining/invitation_group.hpp"

#include "tavrin/common/encoding.hpp"

namespace tavrin::service::joining {

network::Task<void> assign_invitation_group(std::string group, GroupPlacementSource source,
                                            NodeId device, GroupPlacementPace pace) {
  if (!source) co_return;
  if (auto first = source(); !first || !first->log.runs_raft()) co_return;
  const std::string id = to_hex(device.bytes);
  // Between tries the task holds no part, so that it does not keep a stopped service alive.
  for (int attempt = 0; attempt < pace.tries; ++attempt) {
    auto held = source();
    if (!held) co_return;
    const auto agreed = *held->log.agreed();
    if (!agreed.members.contains(id)) {
      held.reset();
      co_await network::sleep_for(pace.pause);
      continue;
    }
    consensus::state::Person person;  // a User with no department and no reserve
    if (auto it = agreed.people.find(id); it != agreed.people.end()) person = it->second;
    person.group = group;
    consensus::state::Change change{consensus::state::change::SetPerson{id, std::move(person)}};
    auto submit = std::move(held->submit);
    const core::Output output = held->output;
    held.reset();
    auto refused = co_await submit(std::move(change));
    if (refused) co_return;
    output.to_person("A device of the batch went into " + group + ".\n");
    co_return;
  }
}

}  // namespace tavrin::service::joining
