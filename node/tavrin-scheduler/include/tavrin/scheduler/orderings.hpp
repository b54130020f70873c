#pragma once
// Derived values of candidates, the stable orderings the scheduler sorts with, and the owner rule.
#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tavrin/scheduler/types.hpp"

namespace tavrin::scheduler {

// Main memory plus the memory of a GPU that has its own (saturating).
std::uint64_t usable_memory(const Candidate& c);
// Seconds of one layer when the GPU holds as many of the member's layers as fit.
double effective_seconds_per_layer(const Candidate& c, const ModelShape& shape);
// Seconds per byte of the model still to be fetched.
double fetch_cost(const Candidate& c);

// IEEE total order of doubles: -NaN < -inf < ... < +inf < +NaN.
bool total_less(double a, double b);

// Each sorts `order`, a list of positions in `cs`, stably in place.
void sort_by_usable_memory(std::span<const Candidate> cs, std::vector<std::size_t>& order);
void sort_by_effective_speed(std::span<const Candidate> cs, std::vector<std::size_t>& order,
                             const ModelShape& shape);
void sort_by_cpu_speed(std::span<const Candidate> cs, std::vector<std::size_t>& order);
void sort_by_input_position(std::vector<std::size_t>& order);
void sort_by_fetch_then_speed(std::span<const Candidate> cs, std::vector<std::size_t>& order,
                              const ModelShape& shape);
// Positions 0, 1, ... of `stages`, largest window first.
std::vector<std::size_t> by_window_size(std::span<const PlannedStage> stages);
void sort_by_layer_begin(std::vector<PlannedReplica>& replicas);

// At most one device of each owner in a group. `owners` maps a node id in lower-case hex to its
// owner; a member without an entry always passes.
class OwnerRule {
 public:
  explicit OwnerRule(const std::map<std::string, std::string>& owners) : owners_(owners) {}
  void start_group() { seen_.clear(); }
  bool owner_is_new(const NodeId& node);

 private:
  const std::map<std::string, std::string>& owners_;
  std::set<std::string> seen_;
};

}  // namespace tavrin::scheduler
