// The report's body.
#include "tavrin/service/report/body.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "tavrin/common/encoding.hpp"
#include "tavrin/device/report_setting.hpp"
#include "tavrin/service/snapshot/records.hpp"

namespace tavrin::service::report {
namespace {

// The hexadecimal of a device's first 6 bytes (fewer when shorter; "" without an id).
std::string short_id(const protocol::Optional<v1::NodeId>& id) {
  if (!id) return {};
  const auto& bytes = id->ed25519_public_key;
  // Six bytes give 12 hexadecimal digits. The minimum keeps the span inside a key that holds fewer
  // bytes.
  return to_hex(std::span(bytes.data(), std::min<std::size_t>(bytes.size(), 6)));
}

// A float widened to a double; null when it is not finite.
Json number(float value) {
  const double wide = value;
  // JSON cannot write infinity or NaN, so such a value goes out as null. The widening is exact and
  // therefore shows the float's rounding: 0.1f is sent as 0.10000000149011612.
  return std::isfinite(wide) ? Json(wide) : Json(nullptr);
}

std::string_view platform_word(v1::Platform platform) {
  // The switch runs over the number, so a value without a word of its own here, such as 0 or 7,
  // ends in the default.
  switch (static_cast<std::int32_t>(platform)) {
    case 1: return "linux";
    case 2: return "windows";
    case 3: return "mac";
    case 4: return "android";
    case 5: return "iphone";
    case 6: return "browser";
    default: return "unknown";
  }
}

std::string_view backend_name(v1::Backend backend) {
  // A name's position is the enumerator's number, so a new backend must be added at its own number
  // and the array's size raised with it.
  static constexpr std::array<std::string_view, 14> kNames{
      "BACKEND_UNSPECIFIED", "BACKEND_CPU",    "BACKEND_CUDA",    "BACKEND_HIP",   "BACKEND_VULKAN",
      "BACKEND_METAL",       "BACKEND_OPENCL", "BACKEND_HEXAGON", "BACKEND_SYCL",  "BACKEND_CANN",
      "BACKEND_WEBGPU",      "BACKEND_MLX",    "BACKEND_VLLM",    "BACKEND_SGLANG"};
  const auto index = static_cast<std::int32_t>(backend);
  // Checked before the cast to an unsigned index: -1 or 14 lies outside the table and becomes
  // "unknown", while 0 is inside it and gives "BACKEND_UNSPECIFIED".
  if (index < 0 || index >= static_cast<std::int32_t>(kNames.size())) return "unknown";
  return kNames[static_cast<std::size_t>(index)];
}

bool same_node(const protocol::Optional<v1::NodeId>& a, const protocol::Optional<v1::NodeId>& b) {
  // Two missing ids do not match, so a device without an id is never paired with telemetry that
  // names no node.
  return a && b && a->ed25519_public_key == b->ed25519_public_key;
}

Json device_record(const v1::DeviceInfo& device, const std::vector<v1::Telemetry>& telemetry,
                   std::int64_t now_ms) {
  // The first entry for the device wins and later ones are ignored. The pointer taken from it
  // leads into the caller's vector, which stays unchanged during the call.
  const auto found = std::ranges::find_if(
      telemetry, [&](const v1::Telemetry& t) { return same_node(t.node, device.id); });
  const v1::Telemetry* t = found == telemetry.end() ? nullptr : &*found;
  Json names = Json::array();
  for (const auto& a : device.accelerators) names.push_back(a.name);
  // The object keeps the order of insertion and a personal report is not sorted as a whole
  // afterwards, so the keys are written here in ascending order. A new field must go in at its
  // place in that order, not at the end; the same holds for the other records below.
  Json j = Json::object();
  j["accelerators"] = std::move(names);
  j["cores"] = device.cpu_cores;
  // What telemetry measures is null when the device has no entry, so that a missing measurement
  // can be told from a measured zero. The fields read from the device itself are filled either
  // way.
  j["cpu"] = t ? number(t->cpu_load) : Json(nullptr);
  // The reason is free text, so it is scrubbed like the texts of the problems file before it
  // leaves the device.
  j["fault"] = t && t->fault ? Json(device::scrub_problem_text(t->fault->reason)) : Json(nullptr);
  j["id"] = short_id(device.id);
  j["layerTokens"] = t ? Json(t->layer_tokens) : Json(nullptr);
  j["memory"] = device.memory_total_bytes;
  j["offered"] = t ? Json(t->memory_offered_bytes) : Json(nullptr);
  // The limit itself is outside: telemetry 59,999 ms old counts as online, at 60,000 ms it no
  // longer does. A device without telemetry is offline, not null.
  j["online"] = t != nullptr && now_ms - t->unix_ms < kOnlineMs;
  j["os"] = device.os_version;
  j["platform"] = platform_word(device.platform);
  j["tokensToday"] = t ? Json(t->tokens_today) : Json(nullptr);
  j["version"] = device.agent_version;
  return j;
}

Json stage_record(const v1::Stage& stage) {
  Json j = Json::object();
  j["backend"] = backend_name(stage.backend);
  j["device"] = short_id(stage.node);
  j["diskBytes"] = stage.disk_bytes;
  j["first"] = stage.layer_begin;
  j["gpuLayers"] = stage.gpu_layers;
  j["last"] = stage.layer_end;
  return j;
}

Json plan_record(const v1::PlacementPlan& plan) {
  Json stages = Json::array();
  for (const auto& s : plan.stages) stages.push_back(stage_record(s));
  Json j = Json::object();
  // This counts stages, so a device that held two stages of the plan would count twice.
  j["devices"] = plan.stages.size();
  j["model"] = plan.model ? plan.model->name : std::string();
  j["msPerToken"] = number(plan.estimated_ms_per_token);
  j["stages"] = std::move(stages);
  j["version"] = plan.version;
  return j;
}

Json earnings_record(const v1::DeviceEarnings& e) {
  Json j = Json::object();
  // The shortened id is what sets this record apart from the pool section's. A public report
  // carries both lists, this one at the top level and the other under "pool".
  j["device"] = short_id(e.node);
  j["failedChecks"] = e.failed_checks;
  j["layerTokens"] = e.layer_tokens;
  j["requests"] = e.requests;
  j["standby"] = e.standby_layer_tokens;
  j["unchecked"] = e.unchecked_layer_tokens;
  return j;
}

// The plan of a ring in the agreed state: `plan` for ring 0, the ring's entry otherwise.
std::optional<v1::PlacementPlan> ring_plan(const consensus::state::Agreed& agreed,
                                           std::uint32_t ring) {
  // The pointer leads into the agreed state, which the caller holds, so the plan's bytes are not
  // copied before they are decoded.
  const Bytes* bytes = nullptr;
  if (ring == 0) {
    if (agreed.plan) bytes = &*agreed.plan;
  } else if (auto it = agreed.rings.find(ring); it != agreed.rings.end()) {
    bytes = &it->second;
  }
  if (!bytes) return std::nullopt;
  auto plan = v1::PlacementPlan::decode(*bytes);
  // Bytes that do not decode count as no plan, so one bad entry leaves its ring without device
  // numbers and does not stop the report.
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

}  // namespace

Json build_centre_report(const v1::ClusterSnapshot& snapshot, const std::vector<Json>& problems,
                         Json api, std::int64_t now_ms) {
  Json devices = Json::array();
  for (const auto& d : snapshot.devices)
    devices.push_back(device_record(d, snapshot.telemetry, now_ms));
  Json earnings = Json::array();
  for (const auto& e : snapshot.earnings) earnings.push_back(earnings_record(e));
  Json plans = Json::array();
  for (const auto& p : snapshot.plans) plans.push_back(plan_record(p));
  Json listed = Json::array();
  // The problems were parsed from lines of a file and keep the key order of those lines, so they
  // are sorted here; the records above are already built in order.
  for (const auto& p : problems) listed.push_back(with_sorted_keys(p));
  Json j = Json::object();
  j["agent"] = kAgentVersion;
  // Anything but an array, such as null, becomes an empty array, so "api" has the same type in
  // every report.
  j["api"] = api.is_array() ? std::move(api) : Json::array();
  j["at"] = now_ms;
  j["cluster"] = snapshot.id ? to_hex(snapshot.id->ed25519_public_key) : std::string();
  j["devices"] = std::move(devices);
  j["earnings"] = std::move(earnings);
  j["kind"] = "personal";
  j["plans"] = std::move(plans);
  j["problems"] = std::move(listed);
  j["v"] = 1;
  return j;
}

Json api_counts_json(const std::vector<api::UsageStats>& stats) {
  // Sorting here means the report's key order does not depend on the order in which
  // usage_stats_json writes its keys.
  return with_sorted_keys(api::usage_stats_json(stats));
}

Json ring_record(const RingEntry& entry, const std::optional<consensus::state::Agreed>& agreed,
                 std::int64_t now_ms) {
  // Both stay 0 when there is no agreed state, when it has no plan for the ring, or when the plan
  // does not decode.
  std::size_t devices = 0, standbys = 0;
  if (agreed) {
    if (auto plan = ring_plan(*agreed, entry.ring)) {
      devices = plan->stages.size();
      standbys = plan->replicas.size();
    }
  }
  // The queue may still hold samples older than the window, so they are filtered out here; one
  // exactly as old as the window still counts.
  const auto recent = std::ranges::count_if(entry.answers, [&](const ask::SpeedSample& s) {
    return s.at_ms >= now_ms - ask::kSpeedWindowMs;
  });
  const auto speed = ask::ring_speed(entry.answers, now_ms);
  Json j = Json::object();
  j["answers"] = recent;
  j["devices"] = devices;
  j["ring"] = entry.ring;
  j["standbys"] = standbys;
  j["tokensPerSecond"] = speed.tokens_per_second;
  // The tokens are spread over the whole window, idle time included. With a window of 60,000 ms,
  // 1,200 tokens would give 20 per second. The factor 1000.0 also makes this a floating-point
  // division.
  j["tokensPerSecondAll"] = speed.tokens * 1000.0 / static_cast<double>(ask::kSpeedWindowMs);
  j["version"] = entry.plan_version;
  j["waiting"] = entry.waiting;
  return j;
}

Json pool_earnings_record(const v1::DeviceEarnings& earnings) {
  return snapshot::earnings_row(earnings);
}

Json pool_object(std::vector<Json> rings, const v1::ClusterSnapshot& snapshot) {
  Json earnings = Json::array();
  for (const auto& e : snapshot.earnings) earnings.push_back(pool_earnings_record(e));
  Json j = Json::object();
  j["earnings"] = std::move(earnings);
  j["relays"] = snapshot.relays;
  // The vector becomes a JSON array, so a device without rings sends [] and not null.
  j["rings"] = Json(std::move(rings));
  return j;
}

bool order_by_ring(const Json& a, const Json& b) {
  // A record that is not an object, lacks "ring", or holds text, a fraction or a negative number
  // there has no key. Two such records compare as equal, so a stable sort leaves them in their
  // order. Rings 10, none, 2 end as none, 2, 10.
  auto ring = [](const Json& r) -> std::optional<std::uint64_t> {
    if (!r.is_object()) return std::nullopt;
    auto it = r.find("ring");
    if (it == r.end()) return std::nullopt;
    // A value built in code may be a signed integer; only a fraction-free, non-negative one is a
    // key.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  };
  return ring(a) < ring(b);  // none orders before any number
}

void add_pool_section(Json& body, Json pool) {
  body["kind"] = "public";
  body["pool"] = std::move(pool);
  // "kind" is replaced where it stands, but "pool" is appended after "v", while its place is
  // between "plans" and "problems". The sort puts it there, and must come before the body is
  // turned into the text that is signed.
  body = with_sorted_keys(body);
}

Json with_sorted_keys(const Json& value) {
  if (value.is_array()) {
    // The elements of an array keep their order, since it carries meaning; only the objects inside
    // them are sorted.
    Json out = Json::array();
    for (const auto& v : value) out.push_back(with_sorted_keys(v));
    return out;
  }
  if (!value.is_object()) return value;
  const auto& members = value.get_ref<const Json::object_t&>();
  // Pointers are sorted instead of the members, so no nested value is copied just to be moved
  // about. They stay valid because the input is not changed.
  std::vector<const Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (const auto& m : members) order.push_back(&m);
  // string_view compares chars as unsigned bytes, so "Z" comes before "a" and bytes above 127 come
  // after all ASCII letters, whatever the locale.
  std::ranges::sort(order, {}, [](const auto* m) { return std::string_view(m->first); });
  Json out = Json::object();
  // Appended as they come: the keys are known to differ, so no search for an existing one.
  auto& sorted = out.get_ref<Json::object_t&>();
  for (const auto* m : order) sorted.Container::emplace_back(m->first, with_sorted_keys(m->second));
  return out;
}

}  // namespace tavrin::service::report
