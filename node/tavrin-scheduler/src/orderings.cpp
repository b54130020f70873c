/*
 * Puts candidates, stages and replicas into the orders used for placement. The candidate sorts
 * rearrange a list of positions into the candidate span rather than the candidates themselves, so
 * a caller can sort a subset and still look each member up. They are stable, so ties keep the
 * order the list came in with, and times are compared through a total order on doubles.
 */
#include "tavrin/scheduler/orderings.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace tavrin::scheduler {

std::uint64_t usable_memory(const Candidate& c) {
  // When the GPU draws on the same memory, its bytes are already part of memory_bytes and must not
  // be counted twice.
  return c.gpu_shares_memory == 0 ? saturating_add(c.memory_bytes, c.gpu_bytes) : c.memory_bytes;
}

double effective_seconds_per_layer(const Candidate& c, const ModelShape& shape) {
  if (c.gpu_shares_memory == 2 || c.gpu_seconds_per_layer >= c.cpu_seconds_per_layer) {
    return c.cpu_seconds_per_layer;
  }
  std::uint64_t per_layer = bytes_per_layer(shape);
  double bpl = per_layer == 0 ? 1.0 : double(per_layer);
  // At least one layer, so that the division at the end never divides by zero.
  double fit = std::max(double(usable_memory(c)) / bpl, 1.0);
  double on_gpu = std::min(double(c.gpu_bytes) / bpl, fit);
  // Average over the layers that fit: with room for 10 layers, 4 of them on the GPU, at 3 s and 1
  // s per layer, this gives (3 * 6 + 1 * 4) / 10 = 2.2 s.
  return (c.cpu_seconds_per_layer * (fit - on_gpu) + c.gpu_seconds_per_layer * on_gpu) / fit;
}

double fetch_cost(const Candidate& c) {
  return c.seconds_per_byte * (1.0 - clamped_held_fraction(c));
}

namespace {
std::int64_t total_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  // For a negative value this flips every bit but the sign, so that larger magnitudes sort lower.
  // Comparing integers then also orders -0.0 below 0.0 and gives NaN a fixed place, which keeps
  // the sorts' comparison consistent.
  return bits ^ std::int64_t(std::uint64_t(bits >> 63) >> 1);
}
}  // namespace

bool total_less(double a, double b) { return total_key(a) < total_key(b); }

void sort_by_usable_memory(std::span<const Candidate> cs, std::vector<std::size_t>& order) {
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return usable_memory(cs[a]) > usable_memory(cs[b]);
  });
}

void sort_by_effective_speed(std::span<const Candidate> cs, std::vector<std::size_t>& order,
                             const ModelShape& shape) {
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_less(effective_seconds_per_layer(cs[a], shape),
                      effective_seconds_per_layer(cs[b], shape));
  });
}

void sort_by_cpu_speed(std::span<const Candidate> cs, std::vector<std::size_t>& order) {
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_less(cs[a].cpu_seconds_per_layer, cs[b].cpu_seconds_per_layer);
  });
}

void sort_by_input_position(std::vector<std::size_t>& order) {
  std::stable_sort(order.begin(), order.end());
}

void sort_by_fetch_then_speed(std::span<const Candidate> cs, std::vector<std::size_t>& order,
                              const ModelShape& shape) {
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    double fa = fetch_cost(cs[a]), fb = fetch_cost(cs[b]);
    // Bits are compared because total_less calls two values equal only when their bits match, so
    // speed decides exactly the ties that fetch cost leaves.
    if (std::bit_cast<std::uint64_t>(fa) != std::bit_cast<std::uint64_t>(fb))
      return total_less(fa, fb);
    return total_less(effective_seconds_per_layer(cs[a], shape),
                      effective_seconds_per_layer(cs[b], shape));
  });
}

std::vector<std::size_t> by_window_size(std::span<const PlannedStage> stages) {
  std::vector<std::size_t> idx(stages.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  auto size = [&](std::size_t i) -> std::uint32_t {
    const auto& s = stages[i];
    // A reversed window counts as empty; the unsigned subtraction would wrap to a huge size.
    return s.layer_end < s.layer_begin ? 0 : s.layer_end - s.layer_begin;
  };
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
  return idx;
}

void sort_by_layer_begin(std::vector<PlannedReplica>& replicas) {
  std::stable_sort(replicas.begin(), replicas.end(),
                   [](const PlannedReplica& a, const PlannedReplica& b) {
                     return a.layer_begin < b.layer_begin;
                   });
}

bool OwnerRule::owner_is_new(const NodeId& node) {
  auto it = owners_.find(node.text());
  if (it == owners_.end()) return true;
  // Asking changes the answer: the first node of an owner gets true and records the owner, later
  // ones get false. A node without a known owner returned true above and records nothing.
  return seen_.insert(it->second).second;
}

}  // namespace tavrin::scheduler
