#pragma once
// Taking one node out of the Raft group as a series of single membership changes, each of which
// keeps the group able to commit: a change takes at most one voter out, and none leaves fewer
// voters than a majority of the voters that stayed. The leader works out one step at a time from
// the membership in force and makes it; asking again for a node that is already out finds nothing
// to do.
#include <optional>

#include "tavrin/consensus/raft/node.hpp"
#include "tavrin/consensus/raft/types.hpp"

namespace tavrin::consensus::raft {

// The next change that moves the settled (not joint) membership `m` towards `id` being out of the
// group, on the leader `leader`; nothing once it is out and the voters are settled.
//  1. `id` a voter: it alone becomes a learner (the voters that stay keep voting).
//  2. `id` a learner: its node is removed.
//  3. `id` gone and an even number of at least four voters left: the highest voter that is not
//     the leader becomes a learner, which keeps an odd number and still a majority of the four
//     (two voters stay two: one alone would be fewer than a majority of them).
std::optional<MembershipChange> next_removal_step(const Membership& m, RaftId id, RaftId leader);

}  // namespace tavrin::consensus::raft
