// The head's answers in groups: the pure decisions and the wait for a group's round.
#include "tavrin/ring/groups.hpp"

#include <algorithm>

namespace tavrin::ring {

// Counts the separate stretches of layers in a ring and spreads concurrent answers over groups
// that advance in rounds. The core keeps each group's members, those that have arrived and a round
// number; a round ends when all members have arrived. The waiting part calls the core and sleeps
// until the round moves on. Groups are numbered from 1 outside the core, and 0 means none.
std::size_t ring_stages(const std::vector<WindowSpec>& windows) {
  std::vector<LayerWindow> held;
  for (const auto& w : windows) held.push_back(w.window);
  std::sort(held.begin(), held.end(),
            [](const LayerWindow& a, const LayerWindow& b) { return a.begin < b.begin; });
  std::size_t stages = 1;
  // Only a gap starts a new stage: windows 0-10, 10-20 and 30-40 make two. No windows at all still
  // give one.
  for (std::size_t i = 1; i < held.size(); ++i)
    if (held[i - 1].end < held[i].begin) ++stages;
  return stages;
}

std::size_t ring_stages(const std::vector<WindowSpec>& windows, std::uint32_t planned) {
  return std::max<std::size_t>(ring_stages(windows), planned);
}

// At least one group, so that `smallest` has a valid index to return.
AnswerGroupsCore::AnswerGroupsCore(std::size_t most) : groups_(std::max<std::size_t>(most, 1)) {}

AnswerGroupsCore::Arrival AnswerGroupsCore::arrive(std::uint64_t request) {
  const auto smallest = [&]() {
    std::size_t best = 0;
    for (std::size_t i = 1; i < groups_.size(); ++i)
      if (groups_[i].members.size() < groups_[best].members.size()) best = i;
    return best;
  };
  auto it = group_of_.find(request);
  if (it != group_of_.end()) {
    const std::size_t to = smallest();
    // A move needs a difference of two: sizes 3 and 1 become 2 and 2, while 3 and 2 would only
    // swap.
    if (groups_[it->second].members.size() >= groups_[to].members.size() + 2) {
      remove(request);
      it = group_of_.end();
    }
  }
  if (it == group_of_.end()) {
    const std::size_t to = smallest();
    groups_[to].members.insert(request);
    it = group_of_.emplace(request, static_cast<std::uint32_t>(to)).first;
  }
  Group& g = groups_[it->second];
  // The round is read before `settle`, so a caller can tell that its own arrival completed it.
  const Arrival at{it->second + 1, g.round};
  g.arrived.insert(request);
  settle(g);
  return at;
}

void AnswerGroupsCore::leave(std::uint64_t request) { remove(request); }

void AnswerGroupsCore::remove(std::uint64_t request) {
  auto it = group_of_.find(request);
  if (it == group_of_.end()) return;
  Group& g = groups_[it->second];
  group_of_.erase(it);
  g.members.erase(request);
  g.arrived.erase(request);
  // The one leaving may be the last that the others waited for, so the round can end here.
  settle(g);
}

void AnswerGroupsCore::settle(Group& g) {
  // Without the empty check, a group with no members would pass as complete and its round would
  // advance.
  if (g.arrived.empty() || g.arrived.size() < g.members.size()) return;
  g.arrived.clear();
  ++g.round;
}

std::uint64_t AnswerGroupsCore::round(std::uint32_t group) const {
  return group >= 1 && group <= groups_.size() ? groups_[group - 1].round : 0;
}

std::uint32_t AnswerGroupsCore::group_of(std::uint64_t request) const {
  auto it = group_of_.find(request);
  return it == group_of_.end() ? 0 : it->second + 1;
}

std::size_t AnswerGroupsCore::size(std::uint32_t group) const {
  return group >= 1 && group <= groups_.size() ? groups_[group - 1].members.size() : 0;
}

Task<std::uint32_t> AnswerGroups::next_round(std::uint64_t request) {
  // Read first, because `arrive` may move the request to another group.
  const auto before = core_.group_of(request);
  const auto at = core_.arrive(request);
  // The round moved on (this answer completed it), or an answer moved out of its old group and
  // completed that one's: those waiting there go on.
  if (core_.round(at.group) != at.round || (before != 0 && before != at.group)) moved_.notify();
  while (core_.round(at.group) == at.round) co_await moved_.wait();
  co_return at.group;
}

void AnswerGroups::leave(std::uint64_t request) {
  // A repeated leave stops here and wakes nobody; the head's requests do call it more than once.
  if (core_.group_of(request) == 0) return;
  core_.leave(request);
  moved_.notify();
}

}  // namespace tavrin::ring
