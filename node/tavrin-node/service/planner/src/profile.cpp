// What one member can give to a model: its memory, its speed per layer on the processor and its
// best GPU, its link and disk, and the ratio of measured to estimated layer time it has shown.
#include <algorithm>
#include <cmath>
#include <limits>

#include "reserves.hpp"
#include "tavrin/service/planner/entries.hpp"
#include "tavrin/service/planner/fitness.hpp"
#include "tavrin/service/planner/planner.hpp"

namespace tavrin::service::planner {
namespace {

constexpr std::int64_t kFreshTelemetryMs = 5000;
constexpr double kUnmeasuredSecondsPerByte = 8e-7;  // 10 megabits per second
constexpr double kUnmeasuredLatency = 0.002;
constexpr double kDiskShareOfFree = 0.45;

bool same_bytes(const Bytes& bytes, const store::Hash& hash) {
  // The sizes must be compared first, since std::equal reads as many bytes from the hash as
  // `bytes` holds.
  return bytes.size() == hash.bytes.size() &&
         std::equal(bytes.begin(), bytes.end(), hash.bytes.begin());
}

// A stage that streams its weights from the member's disk for every token.
bool disk_stage_of(const v1::Stage& stage, const NodeId& member) {
  return stage.disk_bytes != 0 && entry_names(stage.node, member);
}

// Layers that the member's stage loads of `version` cover, counting only layers of the model.
std::uint64_t loaded_layers(const std::vector<const v1::StageLoad*>& loads,
                            std::uint32_t layer_count) {
  std::uint64_t layers = 0;
  for (const v1::StageLoad* s : loads) {
    // A load that runs past the model is cut off: layers 24 to 40 of a 32-layer model count as 8.
    // One that begins beyond the end adds nothing, and the unsigned subtraction below cannot wrap.
    const std::uint32_t end = std::min(layer_count, s->layer_end);
    if (end > s->layer_begin) layers += end - s->layer_begin;
  }
  return layers;
}

// NaN and negatives become 0 and values from 2^64 up become the maximum, because casting such a
// double to an integer is undefined.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// With `store` set, a usable value is clamped, remembered and returned. A value that is not finite
// and positive leaves the table alone and falls back to what was remembered earlier, if anything.
std::optional<double> layer_ratio(std::map<NodeId, double>& table, const NodeId& member, bool store,
                                  double value) {
  if (store && std::isfinite(value) && value > 0) {
    const double kept = std::clamp(value, kMinRatio, kMaxRatio);
    table[member] = kept;
    return kept;
  }
  auto it = table.find(member);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Returns none for a member that cannot be planned: no telemetry or a stale one, unfit, no device
// info, or no measured processor bandwidth. The planning device skips only the fitness test. The
// ratio table is updated on the way, so a call has an effect beyond its result.
std::optional<Profile> device_profile(const PlanningViews& views, const NodeId& member,
                                      const ModelDemands& demands, const store::Hash& model,
                                      std::map<NodeId, double>& ratios, double conversations) {
  const bool self = member == views.self;
  const double A = double(demands.max_layer_bytes);
  const std::uint32_t L = demands.layer_count;

  auto t_it = views.telemetry.find(member);
  if (t_it == views.telemetry.end()) return std::nullopt;
  const v1::Telemetry& t = t_it->second;
  std::int64_t age = 0;
  // A time difference that overflows counts as stale. An age of exactly 5000 ms is still fresh.
  if (__builtin_sub_overflow(views.now_ms, t.unix_ms, &age) || age > kFreshTelemetryMs)
    return std::nullopt;
  // The owner's load is the computer's: a member of the planning device's own computer is no less
  // fit for it than the planning device, which is planned whatever it reads.
  if (!self && device_unfit(t) &&
      !(unfit_for_owner_alone(t) && same_computer(views.devices, member, views.self)))
    return std::nullopt;

  auto d_it = views.devices.find(member);
  if (d_it == views.devices.end()) return std::nullopt;
  const v1::DeviceInfo& info = d_it->second;

  Profile out;
  scheduler::Candidate& c = out.candidate;
  c.node = member;

  for (const auto& held : t.held) {
    // The first matching entry decides. Entries with a layer count of zero are passed over because
    // the count is the divisor.
    if (same_bytes(held.hash, model) && held.layer_count != 0) {
      c.held_fraction = std::min(double(held.layers) / double(held.layer_count), 1.0);
      break;
    }
  }

  const v1::LinkSample* link = nullptr;
  if (auto l = views.links.find(member); l != views.links.end()) link = &l->second;
  // Nothing has to be sent to a member that holds the whole model, nor to the planning device
  // itself.
  if (c.held_fraction >= 1.0 || self) {
    c.seconds_per_byte = 0;
  } else if (link && link->bandwidth_mbps > 0) {
    // Megabits per second to seconds per byte: 100 gives 8 / 1e8 = 8e-8.
    c.seconds_per_byte = 8.0 / (double(link->bandwidth_mbps) * 1e6);
  } else {
    c.seconds_per_byte = kUnmeasuredSecondsPerByte;
  }

  std::optional<double> cpu_bandwidth;
  for (const auto& a : info.accelerators) {
    // A NaN taken as the first value would stay, since no later bandwidth compares greater than
    // NaN.
    if (a.backend != v1::BACKEND_CPU || std::isnan(a.measured_bandwidth_gbps)) continue;
    const double bw = a.measured_bandwidth_gbps;
    if (!cpu_bandwidth || bw > *cpu_bandwidth) cpu_bandwidth = bw;
  }
  // The layer estimate divides by this bandwidth, so a member without a positive one cannot be
  // profiled.
  if (!cpu_bandwidth || !(*cpu_bandwidth > 0)) return std::nullopt;

  const v1::Accelerator* gpu = nullptr;
  for (const auto& a : info.accelerators) {
    // Memory must exceed the reserve, which keeps the unsigned subtraction for `gpu_bytes` from
    // wrapping.
    if (a.backend == v1::BACKEND_CPU || !(a.measured_bandwidth_gbps > 0) ||
        a.memory_bytes <= kGpuReserveBytes)
      continue;
    if (!gpu || a.measured_bandwidth_gbps >= gpu->measured_bandwidth_gbps) gpu = &a;
  }
  // The planning device can get here while offering no memory, and its GPU is then left out.
  if (gpu && t.memory_offered_bytes != 0) {
    c.gpu_shares_memory = gpu->shares_memory ? 1 : 0;
    c.gpu_bytes = gpu->memory_bytes - kGpuReserveBytes;
    c.gpu_seconds_per_layer = A / (double(gpu->measured_bandwidth_gbps) * 1e9);
  }

  // Time to read the largest layer once from memory: 400 MB at 40 GB/s is 0.01 s.
  const double estimate = A / (*cpu_bandwidth * 1e9);

  // The current plan of this model, and the member's loads of it.
  const v1::PlacementPlan* plan = nullptr;
  if (views.current && views.current->model.has_value() &&
      same_bytes(views.current->model->blake3, model))
    plan = &*views.current;
  std::vector<const v1::StageLoad*> loads;
  if (plan) {
    for (const auto& s : t.stages)
      if (s.plan_version == plan->version) loads.push_back(&s);
  }

  std::optional<double> measured;
  // A token time speaks for the processor only if no weights were streamed from disk and no layer
  // was planned for or loaded on a GPU. The first load's time is spread over the layers of the
  // loads together: 80 ms over 16 layers is 0.005 s each.
  if (plan && !loads.empty()) {
    const bool from_disk =
        std::any_of(plan->stages.begin(), plan->stages.end(),
                    [&](const v1::Stage& s) { return disk_stage_of(s, member); });
    const bool on_gpu = std::any_of(loads.begin(), loads.end(), [](const v1::StageLoad* s) {
      return s->gpu_layers_planned != 0 || s->gpu_layers_loaded != 0;
    });
    const std::uint64_t layers = loaded_layers(loads, L);
    if (!from_disk && !on_gpu && layers != 0 && loads.front()->ms_per_token > 0)
      measured = double(loads.front()->ms_per_token) / 1000.0 / double(layers);
  }

  const v1::LayerProbe* probe = nullptr;
  if (t.probe.has_value() && same_bytes(t.probe->model_blake3, model) &&
      t.probe->seconds_per_layer > 0)
    probe = &*t.probe;

  // A measurement beats a probe, and a probe beats a ratio remembered from before. The measured
  // time is used as it is, while the other two go through the clamped ratio.
  double per_layer = estimate;
  if (measured) {
    out.own_ratio = layer_ratio(ratios, member, true, *measured / estimate);
    per_layer = *measured;
  } else if (probe) {
    out.own_ratio = layer_ratio(ratios, member, true, double(probe->seconds_per_layer) / estimate);
    if (out.own_ratio) per_layer = estimate * *out.own_ratio;
  } else {
    // Only looks up here: with `store` false the 0 is ignored.
    out.own_ratio = layer_ratio(ratios, member, false, 0);
    if (out.own_ratio) per_layer = estimate * *out.own_ratio;
  }
  // Scales the probe's extra-token cost to the layer time chosen above. If the probe saw 0.01 s
  // per layer and 0.002 s per extra token, a layer time of 0.02 s makes the extra 0.004 s.
  const double extra =
      probe ? double(probe->seconds_per_extra_token) * per_layer / double(probe->seconds_per_layer)
            : 0.0;
  // The first conversation is already in the layer time: four of them at 0.02 s with 0.004 s extra
  // cost 0.02 + 3 * 0.004 = 0.032 s.
  c.cpu_seconds_per_layer = per_layer + extra * std::max(conversations - 1.0, 0.0);

  c.disk_seconds_per_byte =
      info.measured_disk_read_mbps > 0 ? 1.0 / (double(info.measured_disk_read_mbps) * 1e6) : 0;
  if (plan && !loads.empty()) {
    // Token time that the processor estimate does not explain is put down to the disk. A token of
    // 200 ms over 10 layers estimated at 0.01 s leaves 0.1 s, and with 25 MB read per token that
    // is 4e-9 s per byte.
    const double overhead =
        double(loads.front()->ms_per_token) / 1000.0 - estimate * double(loaded_layers(loads, L));
    std::uint64_t disk = 0;
    for (const auto& s : plan->stages)
      if (entry_names(s.node, member)) disk += s.disk_bytes;
    const double stored = double(disk) * active_fraction(demands);
    // The larger cost wins, so this observation can slow the measured disk rate but not speed it
    // up. Both checks keep a zero divisor or a negative rate out.
    if (overhead > 0 && stored > 0)
      c.disk_seconds_per_byte = std::max(overhead / stored, c.disk_seconds_per_byte);
  }

  if (self) {
    c.link_seconds = 0;
  } else {
    c.link_seconds = link ? double(link->rtt_ms) / 2000.0 : kUnmeasuredLatency;
  }

  // Offers at or below the reserve count as 0, since an unsigned subtraction would wrap to a huge
  // size.
  c.memory_bytes = t.memory_offered_bytes > kMemoryReserveBytes
                       ? t.memory_offered_bytes - kMemoryReserveBytes
                       : 0;

  if (!self && t.disk_free_bytes != 0) {
    const double model_bytes = (A + double(demands.kv_layer_bytes)) * double(L) +
                               double(demands.head_bytes) + double(demands.output_bytes);
    // What the member already holds of the model counts on top of a share of its free space. A 10
    // GB model held by half with 20 GB free allows 5 + 9 = 14 GB.
    c.disk_limit_bytes =
        to_u64(model_bytes * c.held_fraction + kDiskShareOfFree * double(t.disk_free_bytes));
  }

  // Probation lasts while its end lies after the planning time; an end equal to `now_ms` is over.
  // Until then the member may still be a candidate, but only for replicas.
  if (auto p = views.probation.find(member.text());
      p != views.probation.end() && p->second > views.now_ms)
    c.replica_only = true;
  return out;
}

}  // namespace tavrin::service::planner
