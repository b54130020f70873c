#pragma once
// The order of a ring of members that passes hidden states from the head around and back.
#include <cstdint>
#include <functional>
#include <vector>

namespace tavrin::scheduler {

// Seconds to pass hidden states from member i to member j.
using RingCost = std::function<double(std::uint64_t from, std::uint64_t to)>;

// Members 0 .. n-1 in a visiting order that starts with 0 and keeps the closed ring's total time
// small: the given order up to 3 members, the least total exactly up to 12, 2-opt above. Every
// member appears exactly once, also when some steps have no finite time.
std::vector<std::uint64_t> order_ring(std::uint64_t n, const RingCost& cost);

// The largest ring that is ordered exactly.
constexpr std::uint64_t kExactRingMembers = 12;

}  // namespace tavrin::scheduler
