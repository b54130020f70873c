// The report's body: its keys in order, its records from a small snapshot, and the pool section.
#include "tavrin/service/report/body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tavrin/common/encoding.hpp"

namespace tavrin::service::report {
namespace {

// Checks the report's JSON against a fixed clock, so ages and rates come out the same on each run.
// A shared small snapshot goes through `build_centre_report` and is compared as one whole text,
// then altered at its edges. The remaining tests cover the order of rings, and the path from a
// `RingEntry` through `ring_record` and `pool_object` into a finished body. Because whole dumps
// are compared, a renamed key, a changed default or a differently printed number fails here.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Ids differ only in their first byte. The report's device lists shorten an id to its first six
// bytes, so `node(1)` appears there as "01ababababab".
v1::NodeId node(std::uint8_t first) {
  Bytes id(32, 0xab);
  id[0] = first;
  return v1::NodeId{id};
}

// Two devices (one heard from 59,999 ms ago with a fault, one never), a plan of two stages, one
// device's earnings.
v1::ClusterSnapshot small_snapshot() {
  v1::ClusterSnapshot s;
  s.id = v1::ClusterId{Bytes(32, 0x0c)};
  v1::DeviceInfo desk;
  desk.id = node(1);
  desk.platform = v1::PLATFORM_LINUX;
  desk.os_version = "Debian 12";
  desk.cpu_cores = 8;
  desk.memory_total_bytes = 1'000;
  desk.agent_version = "0.1.0";
  desk.accelerators.push_back(v1::Accelerator{.name = "RTX"});
  desk.accelerators.push_back(v1::Accelerator{.name = "cpu"});
  v1::DeviceInfo phone;
  phone.id = node(2);
  // A value outside the named platforms, which the report must give as "unknown". This device also
  // has no telemetry, so its load, offered memory, tokens and fault are expected as null, not as
  // zero.
  phone.platform = static_cast<v1::Platform>(9);
  s.devices = {desk, phone};
  v1::Telemetry t;
  t.node = node(1);
  // One millisecond inside the 60,000 ms limit, so the device still counts as online.
  t.unix_ms = kNow - 59'999;
  // 0.5 is exact in binary, as is the plan's 12.5, so widening the float adds no stray digits to
  // the expected text.
  t.cpu_load = 0.5f;
  t.memory_offered_bytes = 600;
  t.tokens_today = 7;
  t.layer_tokens = 70;
  // The path holds a user's folder name on purpose: the expected fault reads "/home/…/models".
  t.fault = v1::PlanFault{3, "no memory in /home/ann/models"};
  s.telemetry = {t};
  v1::PlacementPlan plan;
  plan.version = 4;
  plan.model = v1::ModelRef{.name = "qwen"};
  plan.estimated_ms_per_token = 12.5f;
  plan.stages.push_back(v1::Stage{.node = node(1),
                                  .layer_begin = 0,
                                  .layer_end = 20,
                                  .backend = v1::BACKEND_CUDA,
                                  .gpu_layers = 20,
                                  .disk_bytes = 5});
  // `gpu_layers` and `disk_bytes` are left out and must appear as 0. The stage begins at 20, where
  // the one before ends, so the reported "last" is the bound `layer_end` itself and not the last
  // layer included.
  plan.stages.push_back(v1::Stage{.node = node(2),
                                  .layer_begin = 20,
                                  .layer_end = 28,
                                  .backend = static_cast<v1::Backend>(14)});
  s.plans = {plan};
  // The five numbers all differ, so two swapped fields would show: 10 layer tokens, 2 unchecked, 3
  // standby, 4 requests, 1 failed check.
  s.earnings.push_back(v1::DeviceEarnings{node(1), 10, 2, 3, 4, 1});
  s.relays = {"https://relay.example"};
  return s;
}

TEST(ReportBody, KeysInOrderFromASmallSnapshot) {
  api::UsageStats counted{.endpoint = "/v1/chat/completions",
                          .agent = "curl",
                          .requests = 3,
                          .errors = 1,
                          .answers = 2,
                          .tokens_in = 30,
                          .tokens_out = 40,
                          .first_token = {1, 1, 0, 0, 0, 0, 0, 0}};
  // The keys are given out of alphabetical order; the dump below has them sorted, with "at" first.
  const std::vector<Json> problems{Json::parse(
      R"({"version":"0.1.0","kind":"panic","at":9,"message":"x"})", nullptr, true, false)};
  const Json body =
      build_centre_report(small_snapshot(), problems, api_counts_json({counted}), kNow);
  EXPECT_EQ(
      body.dump(),
      R"({"agent":"0.1.0",)"
      R"("api":[{"agent":"curl","answers":2,"endpoint":"/v1/chat/completions","errors":1,"firstToken":[1,1,0,0,0,0,0,0],"requests":3,"tokensIn":30,"tokensOut":40}],)"
      R"("at":1700000000000,"cluster":"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",)"
      R"("devices":[{"accelerators":["RTX","cpu"],"cores":8,"cpu":0.5,"fault":"no memory in /home/…/models","id":"01ababababab","layerTokens":70,"memory":1000,"offered":600,"online":true,"os":"Debian 12","platform":"linux","tokensToday":7,"version":"0.1.0"},)"
      R"({"accelerators":[],"cores":0,"cpu":null,"fault":null,"id":"02ababababab","layerTokens":null,"memory":0,"offered":null,"online":false,"os":"","platform":"unknown","tokensToday":null,"version":""}],)"
      R"("earnings":[{"device":"01ababababab","failedChecks":1,"layerTokens":10,"requests":4,"standby":3,"unchecked":2}],)"
      R"("kind":"personal",)"
      R"("plans":[{"devices":2,"model":"qwen","msPerToken":12.5,"stages":[)"
      R"({"backend":"BACKEND_CUDA","device":"01ababababab","diskBytes":5,"first":0,"gpuLayers":20,"last":20},)"
      R"({"backend":"unknown","device":"02ababababab","diskBytes":0,"first":20,"gpuLayers":0,"last":28}],"version":4}],)"
      R"("problems":[{"at":9,"kind":"panic","message":"x","version":"0.1.0"}],"v":1})");
}

TEST(ReportBody, OnlineUntilSixtySecondsAndPlainEdges) {
  auto s = small_snapshot();
  // Exactly 60,000 ms is already offline; together with the 59,999 ms of the first test this pins
  // the limit from both sides.
  s.telemetry[0].unix_ms = kNow - 60'000;
  // JSON has no NaN. The library would print such a number as null but still hold it as a number,
  // so `is_null` below proves that the builder itself put null there.
  s.telemetry[0].cpu_load = std::numeric_limits<float>::quiet_NaN();
  s.plans.clear();
  s.id.reset();
  const Json body = build_centre_report(s, {}, Json::array(), kNow);
  EXPECT_EQ(body["devices"][0]["online"], false);
  EXPECT_TRUE(body["devices"][0]["cpu"].is_null());
  EXPECT_EQ(body["plans"], Json::array());
  EXPECT_EQ(body["cluster"], "");
}

// The largest unsigned 64-bit number is among the inputs because a conversion to signed would turn
// it into -1 and sort it first; it has to come last.
TEST(ReportBody, RingsWithoutANumberFirst) {
  auto ids = [](std::vector<Json> rings) {
    // "at" records each ring's place in the input, so the result lists input positions in sorted
    // order.
    for (std::size_t i = 0; i < rings.size(); ++i) rings[i]["at"] = i;
    std::ranges::stable_sort(rings, order_by_ring);
    std::vector<std::size_t> out;
    for (const auto& r : rings) out.push_back(r["at"].get<std::size_t>());
    return out;
  };
  // Positions 2 (ring -1) and 3 (no ring) both count as having no number and keep their input
  // order; then come ring 0 from position 1 and ring 2 from position 0.
  EXPECT_EQ(ids({Json::parse(R"({"ring":2})"), Json::parse(R"({"ring":0})"),
                 Json::parse(R"({"ring":-1})"), Json::object()}),
            (std::vector<std::size_t>{2, 3, 1, 0}));
  // Built in code as signed integers, too; a fraction, a text or null is no number of a ring.
  EXPECT_EQ(
      ids({Json{{"ring", 3}}, Json{{"ring", 1.5}}, Json{{"ring", "1"}}, Json{{"ring", nullptr}},
           Json::parse(R"({"ring":18446744073709551615})"), Json{{"ring", 1}}}),
      (std::vector<std::size_t>{1, 2, 3, 5, 0, 4}));
}

TEST(ReportBody, PoolSectionWithRingsInOrder) {
  consensus::state::Agreed agreed;
  v1::PlacementPlan main;
  // Two stages and one replica become "devices" 2 and "standbys" 1 in the record of ring 0.
  main.stages.resize(2);
  main.replicas.resize(1);
  agreed.plan = main.encode_to_bytes();
  RingEntry ring0{.ring = 0, .plan_version = 4, .waiting = 2};
  // The first answer is one millisecond too old for the 300,000 ms window, the second lies just on
  // its edge and counts. That leaves 150 tokens: over the 2,000 ms spent answering they give 75
  // per second, over the whole 300 s window 0.5.
  ring0.answers = {{kNow - 300'001, 500, 1000}, {kNow - 300'000, 100, 1500}, {kNow - 10, 50, 500}};
  RingEntry ring3{.ring = 3, .plan_version = 9};  // no plan of ring 3 in the agreed state

  // Deliberately out of order, with the record that has no ring number in the middle, so that the
  // sort below has work to do.
  std::vector<Json> rings{ring_record(ring3, agreed, kNow), Json{{"waiting", 1}},
                          ring_record(ring0, agreed, kNow)};
  EXPECT_EQ(
      rings[2].dump(),
      R"({"answers":2,"devices":2,"ring":0,"standbys":1,"tokensPerSecond":75.0,"tokensPerSecondAll":0.5,"version":4,"waiting":2})");
  EXPECT_EQ(ring_record(ring0, std::nullopt, kNow)["devices"], 0);  // a phone has no agreed state
  std::ranges::stable_sort(rings, order_by_ring);
  EXPECT_FALSE(rings[0].contains("ring"));
  EXPECT_EQ(rings[1]["ring"], 0);
  EXPECT_EQ(rings[2]["ring"], 3);

  const auto snapshot = small_snapshot();
  Json body = build_centre_report(snapshot, {}, Json::array(), kNow);
  // Adding the section also turns "kind" from "personal" to "public", so the two cannot disagree.
  add_pool_section(body, pool_object({rings[1]}, snapshot));
  std::vector<std::string> keys;
  // Iteration follows the sorted keys, which puts "pool" between "plans" and "problems".
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "api", "at", "cluster", "devices", "earnings",
                                            "kind", "plans", "pool", "problems", "v"}));
  EXPECT_EQ(body["kind"], "public");
  EXPECT_EQ(body["pool"]["earnings"][0]["device"],
            to_hex(node(1).ed25519_public_key));  // the whole id
  EXPECT_EQ(body["pool"]["relays"], Json::array({"https://relay.example"}));
  EXPECT_EQ(body["pool"]["rings"].size(), 1u);
}

}  // namespace
}  // namespace tavrin::service::report
