// Alert rules: the measures of a window, the rule test, the evaluation pass over the two files,
// and the "/watch/v1" routes with their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "route_call.hpp"
#include "tavrin/device/watch.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::device {
namespace {

using api::http::verb;
using testing::body_of;
using testing::call;
using testing::From;

// first and queued are optional because a request may have no such value, which is not the same as
// 0. Later calls pass {} for first to reach queued.
RequestLogEntry entry(std::int64_t at_ms, std::uint16_t status, std::uint32_t tokens = 0,
                      std::optional<std::uint64_t> first = std::nullopt, std::uint64_t ms = 0,
                      std::optional<std::uint32_t> queued = std::nullopt) {
  RequestLogEntry e;
  e.at_ms = at_ms;
  e.status = status;
  e.tokens_out = tokens;
  e.first_token_ms = first;
  e.ms = ms;
  e.queued = queued;
  return e;
}

// The arguments follow the field order of WatchRule, so the aggregate below must change together
// with it.
WatchRule rule(std::string id, std::string measure, std::string when, double value,
               std::uint32_t minutes = 5, bool on = true) {
  return WatchRule{std::move(id), std::move(measure), std::move(when), value, minutes, on};
}

// Reads the raw bytes, so files can be compared exactly. A file that can't be opened reads as an
// empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WatchMeasures, WindowsAndTheirMeasures) {
  const std::int64_t now = 10'000'000;
  // One minute is 60'000 ms. The entries lie exactly on the start of the window, 1 ms inside it,
  // at now, 1 ms after now, and inside it but with status 0. Only the second and third may remain.
  const std::vector<RequestLogEntry> log{entry(now - 60'000, 200), entry(now - 59'999, 200),
                                         entry(now, 200), entry(now + 1, 200), entry(now - 10, 0)};
  const auto in = requests_in_window(log, now, 1);
  ASSERT_EQ(in.size(), 2u);  // the start is outside, now inside, status 0 and the future nowhere
  EXPECT_EQ(in[0].at_ms, now - 59'999);

  // Speed over the answered requests; the first token's median is the upper middle value.
  auto m = window_measures({entry(1, 200, 100, 100, 1100), entry(2, 200, 100, 300, 3300),
                            entry(3, 200, 0, 200, 500), entry(4, 200, 5, std::nullopt, 900)});
  // The first two requests made 200 tokens in 1000 + 3000 ms after their first token, which is 50
  // a second. The third has no tokens and the fourth no first token, so neither adds to the sum.
  EXPECT_DOUBLE_EQ(*m.speed, 50.0);
  // The request without tokens is left out here too: of 100 and 300 ms the upper middle is 300 ms,
  // given in seconds. Had its 200 ms counted, the median would be 0.2.
  EXPECT_DOUBLE_EQ(*m.first_token, 0.3);
  // All four still count as requests, including the two that the speed leaves out.
  EXPECT_EQ(m.requests, 4u);
  EXPECT_DOUBLE_EQ(*window_measures({entry(1, 200, 10, 50, 50)}).speed,
                   10'000.0);  // ms equal to first token: 1 ms
  // Sorted, the times are 100, 200, 300 and 400 ms. With an even count the upper of the two middle
  // values is taken, so 300 and not the mean of 250.
  EXPECT_DOUBLE_EQ(*window_measures({entry(1, 200, 1, 100), entry(1, 200, 1, 300),
                                     entry(1, 200, 1, 200), entry(1, 200, 1, 400)})
                        .first_token,
                   0.3);

  // Errors need three requests; 429 and 500 and above count.
  EXPECT_FALSE(window_measures({entry(1, 503), entry(2, 503)}).errors);
  // The measure is a percentage: 503 and 429 are two errors in three requests, about 66.7.
  EXPECT_NEAR(*window_measures({entry(1, 503), entry(2, 429), entry(3, 200)}).errors, 200.0 / 3,
              1e-9);
  // 404 and 499 are no errors, but three requests are enough for an answer, so the measure is 0
  // and not absent.
  EXPECT_DOUBLE_EQ(*window_measures({entry(1, 404), entry(2, 499), entry(3, 200)}).errors, 0.0);
  // The answer is one of the recorded queue lengths, 7, and neither their sum of 10 nor their mean
  // of 5.
  EXPECT_DOUBLE_EQ(window_measures({entry(1, 200, 0, {}, 0, 3), entry(2, 200, 0, {}, 0, 7)}).queue,
                   7.0);

  // No request: nothing but the queue, which is 0, so "queue below 1" is crossed.
  const auto none = window_measures({});
  EXPECT_FALSE(none.speed || none.first_token || none.errors);
  EXPECT_EQ(none.queue, 0.0);
  EXPECT_EQ(rule_crossed(rule("a", "queue", "below", 1), none), true);
  // Absent measures are written as null and not left out, so a reader finds the same keys each
  // time. queue is a floating number even at 0, while requests is a whole one.
  EXPECT_EQ(
      measures_json(none).dump(),
      R"({"disk":null,"errors":null,"first_token":null,"gpu_temp":null,"memory":null,"queue":0.0,"requests":0,"speed":null})");

  // Equal is not crossed; an absent or unknown measure decides nothing.
  WatchMeasures at{};
  // rule_crossed has three answers: crossed, not crossed, and nullopt when it can't decide. The
  // evaluation pass depends on the difference between the last two.
  at.memory = 80;
  EXPECT_EQ(rule_crossed(rule("a", "memory", "above", 80), at), false);
  EXPECT_EQ(rule_crossed(rule("a", "memory", "below", 80), at), false);
  EXPECT_EQ(rule_crossed(rule("a", "memory", "above", 79.5), at), true);
  EXPECT_EQ(rule_crossed(rule("a", "gpu_temp", "above", 1), at), std::nullopt);
  // requests is a field of the measures but not one that a rule can watch, so it gives no answer.
  // The route refuses it in a new rule as well.
  EXPECT_EQ(rule_crossed(rule("a", "requests", "above", 1), at), std::nullopt);
  // DeviceValues holds the GPU temperature, the memory and the disk in that order, so 40 is the
  // memory and 70 the disk.
  const auto done = with_device(WatchMeasures{}, DeviceValues{std::nullopt, 40, 70});
  EXPECT_EQ(done.memory, 40);
  EXPECT_EQ(done.disk, 70);
  EXPECT_FALSE(with_device(WatchMeasures{}, std::nullopt).memory);
}

TEST(WatchPass, OpensKeepsAndClosesAlerts) {
  test_support::TempFolder tmp;
  const auto& data = tmp.path;
  // The memory is always above 0 in this test, so r-off would open an alert if its switch were
  // ignored.
  ASSERT_TRUE(write_rules(
      data, {rule("r-mem", "memory", "above", 50), rule("r-gpu", "gpu_temp", "above", 60),
             rule("r-off", "memory", "above", 0, 5, false)}));
  // GPU temperature 80, memory 90, disk 10: both rules that are on are crossed.
  const DeviceValues hot{80.0, 90, 10};
  evaluate_rules(data, {}, 1000, hot);
  auto alerts = read_alerts(data);
  ASSERT_EQ(alerts.size(), 2u);  // the rule that is off opens nothing
  // An alert carries its own copy of the rule's measure, value and minutes, together with the
  // measures seen when it opened. started is the time handed to the pass, and a null ended marks
  // the alert as open.
  EXPECT_EQ(
      alerts[0].dump(),
      R"({"ended":null,"measure":"memory","minutes":5,"rule":"r-mem","seen":{"disk":10.0,"errors":null,)"
      R"("first_token":null,"gpu_temp":80.0,"memory":90.0,"queue":0.0,"requests":0,"speed":null},)"
      R"("started":1000,"value":50.0,"when":"above"})");

  // Still crossed: the same alert stays open, nothing is written again.
  evaluate_rules(data, {}, 2000, hot);
  EXPECT_EQ(read_alerts(data).size(), 2u);

  // Memory falls, and the GPU is gone: the memory alert closes, the GPU one stays open.
  evaluate_rules(data, {}, 3000, DeviceValues{std::nullopt, 20, 10});
  alerts = read_alerts(data);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["ended"], 3000);
  EXPECT_TRUE(alerts[1]["ended"].is_null());

  // Crossed again after closing: a new alert.
  evaluate_rules(data, {}, 4000, hot);
  // The closed memory alert, the GPU alert still open from the first pass, and the new memory
  // alert. The GPU rule is crossed again too, but its open alert prevents a second one.
  EXPECT_EQ(read_alerts(data).size(), 3u);

  // Past 200 alerts the oldest drop out, whatever they hold.
  std::vector<nlohmann::ordered_json> many{nlohmann::ordered_json("not an alert")};
  for (int i = 0; i < 199; ++i)
    many.push_back(nlohmann::ordered_json{{"rule", "old"}, {"ended", i}});
  // This also replaces the alerts left by the earlier passes. With no open alert of r-mem or r-gpu
  // in the file, the next pass has to open both.
  ASSERT_TRUE(write_alerts(data, many));
  evaluate_rules(data, {}, 5000, hot);  // opens r-mem and r-gpu anew
  alerts = read_alerts(data);
  ASSERT_EQ(alerts.size(), 200u);
  // The 200 entries and the two new alerts make 202, so two drop from the front: the string and
  // the entry with ended 0. The first one left has ended 1.
  EXPECT_EQ(alerts[0]["ended"], 1);
  // New alerts go to the end in the order of the rules, so r-gpu comes last.
  EXPECT_EQ(alerts.back()["rule"], "r-gpu");

  // With no host sample yet, the computer's measures decide nothing.
  evaluate_rules(data, {}, 6000, std::nullopt);
  // The alerts opened at 5000 stay open: a missing sample is not taken as a value that is no
  // longer crossed.
  EXPECT_EQ(read_alerts(data), alerts);
}

TEST(WatchFiles, UnreadableFilesReadEmptyAndAreKeptAside) {
  test_support::TempFolder tmp;
  std::filesystem::create_directories(tmp / "watch");
  // The rule lacks only its "on" key. That makes the whole file unreadable; no default is filled
  // in.
  const std::string missing_on =
      R"([{"id":"a","measure":"memory","when":"above","value":1,"minutes":5}])";
  std::ofstream(tmp / "watch" / "rules.json") << missing_on;
  EXPECT_TRUE(read_rules(tmp.path).empty());
  EXPECT_EQ(read(tmp / "watch" / "rules.json.bad"), missing_on);
  ASSERT_TRUE(write_rules(tmp.path, {rule("b", "disk", "below", 80)}));
  // The whole value 80 is written as 80.0 and the "on" key is present, so this text can be read
  // back, unlike the one above.
  EXPECT_EQ(read(tmp / "watch" / "rules.json"),
            R"([{"id":"b","measure":"disk","when":"below","value":80.0,"minutes":5,"on":true}])");
  // A later write of the rules leaves the copy set aside as it was.
  EXPECT_EQ(read(tmp / "watch" / "rules.json.bad"), missing_on);

  // Ids are unique even when the clock gives the same instant twice.
  EXPECT_EQ(new_rule_id(1'700'000'000'000'000'123, {}), "w-1700000000-000000123");
  // Time 5 would give an id already in the list, and so would 6, so the number goes up until 7 is
  // free.
  EXPECT_EQ(new_rule_id(5, {rule("w-0-000000005", "disk", "below", 1),
                            rule("w-0-000000006", "disk", "below", 1)}),
            "w-0-000000007");
  // A time before the epoch is taken as 0, which keeps a minus sign out of the id.
  EXPECT_EQ(new_rule_id(-5, {}), "w-0-000000000");
}

TEST(WatchRoutes, AddSwitchAndRemoveRules) {
  test_support::TempFolder tmp;
  const auto router = watch_routes(tmp.path);

  // Refusals of a new rule, each with its own text; nothing is written.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"not json", "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"speed","when":"below","value":5})",
       "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"speed","when":"below","value":"5","minutes":10})",
       "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"speed","when":"below","value":5,"minutes":1.5})",
       "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"speed","when":"below","value":5,"minutes":-1})",
       "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"speed","when":"below","value":5,"minutes":4294967296})",
       "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"speed","when":"below","value":5,"minutes":10} x)",
       "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"Speed","when":"below","value":5,"minutes":10})",
       "a rule watches speed, first_token, errors, queue, gpu_temp, disk or memory"},
      {R"({"measure":"requests","when":"below","value":5,"minutes":10})",
       "a rule watches speed, first_token, errors, queue, gpu_temp, disk or memory"},
      {R"({"measure":"speed","when":"over","value":5,"minutes":10})",
       "a rule is for above or below its value"},
      {R"({"measure":"speed","when":"below","value":-1,"minutes":10})",
       "a rule's value is a number from 0"},
      {R"({"measure":"speed","when":"below","value":1000000.5,"minutes":10})",
       "a rule's value is a number from 0"},
      {R"({"measure":"speed","when":"below","value":1e999,"minutes":10})",
       "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"speed","when":"below","value":5,"minutes":0})",
       "a rule watches 1 to 60 minutes"},
      {R"({"measure":"speed","when":"below","value":5,"minutes":61})",
       "a rule watches 1 to 60 minutes"},
      // The record's own rules: a key twice, null, a value too many in the array form.
      {R"({"measure":"speed","measure":"disk","when":"below","value":5,"minutes":10})",
       "a rule is a measure, above or below, a value and minutes"},
      {R"({"measure":"speed","when":"below","value":null,"minutes":10})",
       "a rule is a measure, above or below, a value and minutes"},
      {R"(["speed","below",5,10,true])",
       "a rule is a measure, above or below, a value and minutes"},
      {R"(["speed","below",5])", "a rule is a measure, above or below, a value and minutes"},
  };
  // A body that can't be read into the record gets the general text: 4294967296 is one more than
  // 32 bits hold, and 1e999 is beyond a double. A body that can be read but breaks a limit, such
  // as 61 minutes, gets the text for that limit.
  for (const auto& [body, text] : refused) {
    SCOPED_TRACE(body);
    const auto r = call(router, verb::post, "/watch/v1/rules", body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, (nlohmann::json{{"error", text}}.dump()));
  }
  // The file did not exist before, so its absence shows that no refused body reached the disk.
  EXPECT_FALSE(std::filesystem::exists(tmp / "watch" / "rules.json"));

  // Space around the object and an unknown key are accepted, while other text after the object was
  // refused above.
  const auto added =
      call(router, verb::post, "/watch/v1/rules",
           R"( {"measure":"speed","when":"below","value":5,"minutes":10,"note":1} )");
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::string id = body_of(added)["id"];
  EXPECT_TRUE(id.starts_with("w-"));
  // The limits themselves are allowed: value 1000000 with 60 minutes, and 1 minute. -0.0 passes
  // because it equals 0. The array form gives measure, when, value and minutes in that order.
  for (const std::string edge :
       {R"({"measure":"disk","when":"above","value":1000000,"minutes":60})",
        R"({"measure":"disk","when":"above","value":-0.0,"minutes":1})",
        R"(["queue","above",3,5])"})
    EXPECT_EQ(call(router, verb::post, "/watch/v1/rules", edge).status, 200u) << edge;
  auto rules = read_rules(tmp.path);
  ASSERT_EQ(rules.size(), 4u);
  // A new rule starts switched on, though the body can't say so in its array form, where a fifth
  // value is refused.
  EXPECT_EQ(rules[0], (WatchRule{id, "speed", "below", 5.0, 10, true}));
  // -0.0 and 0.0 compare equal, so only the sign bit shows that the minus was dropped before the
  // rule was stored.
  EXPECT_FALSE(std::signbit(rules[2].value));
  EXPECT_EQ(rules[3].measure, "queue");  // the array form, its value 3 read as 3.0
  EXPECT_EQ(rules[3].value, 3.0);

  // A switch body is checked before the rule is looked up.
  for (const std::string bad :
       {R"({"on":"yes"})", R"({"on":1})", "{}", R"({"on":true,"on":false})", "[true,1]", "true"}) {
    const auto r = call(router, verb::post, "/watch/v1/rules/nope", bad);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r)["error"], "say on: true or false");
  }
  // These bodies are valid, including the array form and an unknown key with nested content, so
  // the 404 can only come from the missing rule.
  for (const std::string good : {R"({"on":false})", "[true]", R"({"why":[{}],"on":true})"})
    EXPECT_EQ(call(router, verb::post, "/watch/v1/rules/nope", good).status, 404u) << good;
  EXPECT_EQ(call(router, verb::delete_, "/watch/v1/rules/nope").status, 404u);

  // Switching off closes the rule's open alert at once; switching on opens none.
  ASSERT_TRUE(write_alerts(tmp.path, {nlohmann::ordered_json{{"ended", 5}, {"rule", id}},
                                      nlohmann::ordered_json{{"ended", nullptr}, {"rule", id}}}));
  const auto off = call(router, verb::post, "/watch/v1/rules/" + id, R"({"on":false})");
  EXPECT_EQ(off.body, nlohmann::json({{"id", id}, {"on", false}}).dump());
  auto alerts = read_alerts(tmp.path);
  EXPECT_EQ(alerts[0]["ended"], 5);
  // The test hands the route no time, so it can only check that some end was written.
  EXPECT_TRUE(alerts[1]["ended"].is_number());
  EXPECT_EQ(call(router, verb::post, "/watch/v1/rules/" + id, R"({"on":true})").status, 200u);
  EXPECT_EQ(read_alerts(tmp.path).size(), 2u);

  // Removing closes the open alert and keeps the older ones.
  ASSERT_TRUE(write_alerts(tmp.path,
                           {alerts[0], nlohmann::ordered_json{{"ended", nullptr}, {"rule", id}}}));
  const auto removed = call(router, verb::delete_, "/watch/v1/rules/" + id);
  EXPECT_EQ(removed.body, nlohmann::json({{"removed", id}}).dump());
  alerts = read_alerts(tmp.path);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["ended"], 5);
  EXPECT_TRUE(alerts[1]["ended"].is_number());
  // Four rules were added above and one is now removed.
  EXPECT_EQ(read_rules(tmp.path).size(), 3u);

  // At 50 rules a new one is refused and the file stays as it was.
  std::vector<WatchRule> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(rule("r" + std::to_string(i), "disk", "above", 1));
  // The fifty rules are written straight to the file, so the limit is met by the next request
  // alone.
  ASSERT_TRUE(write_rules(tmp.path, fifty));
  const std::string before = read(tmp / "watch" / "rules.json");
  // The body is valid in itself, so the refusal comes from the number of rules.
  const auto full = call(router, verb::post, "/watch/v1/rules",
                         R"({"measure":"disk","when":"above","value":5,"minutes":10})");
  EXPECT_EQ(full.status, 409u);
  EXPECT_EQ(body_of(full)["error"], "50 rules at most");
  EXPECT_EQ(read(tmp / "watch" / "rules.json"), before);
}

TEST(WatchRoutes, OverviewAndRefusals) {
  test_support::TempFolder tmp;
  const auto router = watch_routes(tmp.path);
  const auto r = call(router, verb::get, "/watch/v1");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const auto j = body_of(r);
  EXPECT_EQ(j["alerts"], nlohmann::json::array());
  EXPECT_EQ(j["rules"], nlohmann::json::array());
  // All 60 entries are there even with nothing recorded: the queue is 0, and the memory is null
  // because there is no host sample.
  ASSERT_EQ(j["hour"].size(), 60u);
  EXPECT_EQ(j["hour"][0]["queue"], 0.0);
  EXPECT_TRUE(j["hour"][59]["memory"].is_null());
  EXPECT_TRUE(j["now"].is_number_integer());
  // The order of the keys is checked on the raw text.
  EXPECT_TRUE(r.body.starts_with(R"({"alerts":[],"hour":[)"));

  // Rules that are off are listed, with their state computed all the same; alerts newest first.
  ASSERT_TRUE(write_rules(tmp.path, {rule("q", "queue", "below", 1, 5, false)}));
  // Stored oldest first, as the pass appends them; the answer turns the order round.
  ASSERT_TRUE(write_alerts(
      tmp.path, {nlohmann::ordered_json{{"rule", "1"}}, nlohmann::ordered_json{{"rule", "2"}}}));
  const auto listed = body_of(call(router, verb::get, "/watch/v1"));
  EXPECT_EQ(
      listed["rules"][0].dump(),
      R"({"crossed":true,"rule":{"id":"q","measure":"queue","minutes":5,"on":false,"value":1.0,"when":"below"}})");
  EXPECT_EQ(listed["alerts"][0]["rule"], "2");

  // The first caller has an address outside this computer, the second a local address but a
  // foreign origin. Either one is enough for a refusal.
  const std::vector<From> strangers{{"192.168.1.5:7600", "", true},
                                    {"127.0.0.1:7600", "http://evil.example", true}};
  for (const auto& from : strangers) {
    for (auto [method, target] :
         {std::pair{verb::get, "/watch/v1"}, std::pair{verb::post, "/watch/v1/rules"},
          std::pair{verb::post, "/watch/v1/rules/q"},
          std::pair{verb::delete_, "/watch/v1/rules/q"}}) {
      // The body is a valid new rule, so a 403 can't be mistaken for a complaint about the
      // content.
      const auto refused =
          call(router, method, target,
               R"({"measure":"disk","when":"above","value":5,"minutes":10})", from);
      EXPECT_EQ(refused.status, 403u) << target;
      // Unlike the other refusals, this one carries no error text.
      EXPECT_EQ(refused.body, "");
    }
  }
  // The stored rule is still the only one: no refused call added or removed any.
  EXPECT_EQ(read_rules(tmp.path).size(), 1u);
}

}  // namespace
}  // namespace tavrin::device
