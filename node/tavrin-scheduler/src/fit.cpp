/*
 * Works out how many bytes a model needs and how much of it one member can hold, and words the
 * scheduler's errors. The size helpers build on each other and stick at the 64-bit maximum, while
 * fit_on_device repeats the sums in 128 bits to compare exact values. Nothing here keeps state, so
 * the functions can be called in any order.
 */
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "tavrin/scheduler/types.hpp"

namespace tavrin::scheduler {

namespace {
using u128 = unsigned __int128;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Checks the room left before adding, as the sum itself would wrap: for a = 2^64 - 3 and b = 5
  // the room is 2, so the maximum is returned.
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  u128 p = u128(a) * b;
  return p > kMaxU64 ? kMaxU64 : std::uint64_t(p);
}

std::uint64_t bytes_per_layer(const ModelShape& s) {
  return saturating_add(s.layer_bytes, s.kv_bytes_per_layer);
}
std::uint64_t head_extra_bytes(const ModelShape& s) {
  return saturating_add(s.input_bytes, s.output_bytes);
}
std::uint64_t model_bytes(const ModelShape& s) {
  return saturating_add(saturating_mul(bytes_per_layer(s), s.layer_count), head_extra_bytes(s));
}
double active_share(const ModelShape& s) {
  // Avoids dividing by zero; weightless layers count as fully read.
  if (s.layer_bytes == 0) return 1.0;
  return std::min(1.0, double(s.active_layer_bytes) / double(s.layer_bytes));
}

double clamped_held_fraction(const Candidate& c) {
  double h = c.held_fraction;
  // std::clamp would hand a NaN back, since its comparisons are all false; it counts as nothing
  // held.
  if (std::isnan(h)) return 0.0;
  return std::clamp(h, 0.0, 1.0);
}

std::string SchedulerError::text() const {
  switch (kind) {
    case Kind::DoesNotFit:
      return fmt::format(
          "it does not fit: the model needs {:.1f} GiB and the devices offer {:.1f} GiB together",
          double(needs_bytes) / double(1ULL << 30), double(offered_bytes) / double(1ULL << 30));
    case Kind::NoPlanInTime: return "no plan was found in the time allowed";
    case Kind::InvalidProblem: return "invalid problem";
  }
  return "invalid problem";
}

std::string SchedulerError::debug_text() const {
  switch (kind) {
    case Kind::DoesNotFit:
      return fmt::format("DoesNotFit {{ needed: {}, offered: {} }}", needs_bytes, offered_bytes);
    case Kind::NoPlanInTime: return "NoPlan";
    case Kind::InvalidProblem: break;
  }
  return "InvalidProblem";
}

// Sizes are compared in 128 bits so that absurd budgets and shapes cannot wrap around.
DeviceFit fit_on_device(const ModelShape& shape, const Candidate& c, std::uint32_t layers,
                        bool head) {
  const u128 n = layers;
  const u128 P = u128(shape.layer_bytes) + shape.kv_bytes_per_layer;
  const u128 Hx = head ? u128(shape.input_bytes) + shape.output_bytes : 0;
  const u128 Ox = head ? u128(shape.output_bytes) : 0;
  const u128 M = c.memory_bytes;
  const u128 G = c.gpu_bytes;
  const DeviceFit no{false, 0};

  // The disk limit covers weights and head parts, not the cache, and applies even when everything
  // fits in memory.
  if (c.disk_limit_bytes != 0 && u128(shape.layer_bytes) * n + Hx > c.disk_limit_bytes) return no;
  const bool all_in_memory = P * n + Hx <= M;
  // A GPU without room for the head's output and one layer is treated as absent.
  if (!c.has_gpu() || G < Ox + P) return all_in_memory ? DeviceFit{true, 0} : no;

  // Most layers the GPU can take beside the output part: 10 bytes, output 1 and 2 per layer give
  // 4.
  u128 k = P == 0 ? n : std::min<u128>(n, (G - Ox) / P);
  k = std::min<u128>(k, kMaxU32);
  const bool shares = c.gpu_shares_memory == 1;

  // A faster GPU gets all k layers, and main memory must hold only what remains, unless both share
  // the same memory.
  if (c.cpu_seconds_per_layer > c.gpu_seconds_per_layer) {
    const bool fits = shares ? all_in_memory : P * (n - k) + Hx - (k > 0 ? Ox : 0) <= M;
    return fits ? DeviceFit{true, std::uint32_t(k)} : no;
  }
  // A GPU that is no faster is used only to make room, so with enough main memory it gets no
  // layers.
  if (k == 0 || all_in_memory) return all_in_memory ? DeviceFit{true, 0} : no;
  if (shares) return no;
  // Smallest g in 1..k with P * (n - g) + Hx - Ox <= M.
  const u128 rest = Hx - Ox;
  if (rest > M) return no;
  const u128 cpu_layers =
      P == 0 ? n : (M - rest) / P;  // most layers main memory can hold beside the rest
  // With n = 10, P = 2, M = 15 and rest = 1, memory holds 7 layers and the GPU must take 3. At
  // least one is needed even when all layers fit, because the output part moves only along with a
  // layer.
  const u128 g = std::max<u128>(1, n > cpu_layers ? n - cpu_layers : 0);
  if (g > k) return no;
  return DeviceFit{true, std::uint32_t(g)};
}

}  // namespace tavrin::scheduler
