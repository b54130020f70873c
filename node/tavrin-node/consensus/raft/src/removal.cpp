// The steps that take a node out of the Raft group one voter at a time.
#include "tavrin/consensus/raft/removal.hpp"

namespace tavrin::consensus::raft {

std::optional<MembershipChange> next_removal_step(const Membership& m, RaftId id, RaftId leader) {
  std::set<RaftId> voters = m.voters();
  if (voters.erase(id)) return ChangeVoters{std::move(voters), true};
  if (m.nodes.contains(id)) return RemoveLearner{id};
  // An even number stands no more failures than the odd number below it, but costs one more
  // answer per commit. Two stay two: a majority of two is both.
  if (voters.size() >= 4 && voters.size() % 2 == 0) {
    for (auto it = voters.rbegin(); it != voters.rend(); ++it)
      if (*it != leader) {
        voters.erase(std::next(it).base());
        return ChangeVoters{std::move(voters), true};
      }
  }
  return std::nullopt;
}

}  // namespace tavrin::consensus::raft
