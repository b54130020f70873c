// The "/metrics" page, checked line by line by a strict reader of the Prometheus text format (and
// by promtool when it is installed), and the JSON form of a recent request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tavrin/api/recent_requests.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/service/telemetry/metrics.hpp"

using namespace tavrin;
using namespace tavrin::service::telemetry;
namespace fs = std::filesystem;

namespace {

// Reads a page of the text exposition format strictly: every line ends with a line feed, no blank
// lines and no other comments, one HELP and one TYPE per name before its samples, the samples of
// a name together, names of the metric grammar, values that read whole as floats. Gives the
// samples by name, or the first fault as a text.
struct Exposition {
  // Filled by sample lines. A name present here is closed to further HELP and TYPE lines.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  // Empty means the page was accepted. The maps may be partly filled when it is not.
  std::string fault;
};

// Accepts the three special spellings exactly as written and otherwise requires strtod to use up
// the whole text.
bool read_float(const std::string& text, double& out) {
  if (text == "NaN" || text == "+Inf" || text == "-Inf") {
    out = text == "NaN" ? std::nan("") : (text[0] == '+' ? HUGE_VAL : -HUGE_VAL);
    return true;
  }
  // Keeps out what strtod would take but this reader does not: leading spaces, hexadecimal
  // numbers, and "inf" or "nan" in other spellings. Empty text needs its own test, because strtod
  // would stop at its end and the check below would pass.
  if (text.empty() || text.find_first_not_of("0123456789.-+eE") != std::string::npos) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // Catches text made of allowed characters that is still not one number: "1-2" passes the filter,
  // but strtod stops after the 1.
  return end == text.c_str() + text.size();
}

// Makes a single pass over the lines and stops at the first fault, so a page with several faults
// reports the earliest one it meets. A TYPE line is required before a sample, while a missing HELP
// line is not a fault.
Exposition read_exposition(const std::string& page) {
  static const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::set<std::string> kinds{"counter", "gauge", "histogram", "summary", "untyped"};
  Exposition out;
  auto fault = [&](std::string text) {
    if (out.fault.empty()) out.fault = std::move(text);
    return out;
  };
  // The loop below relies on this: with a line feed at the end, each search for one succeeds and
  // `start` always moves forward.
  if (page.empty() || page.back() != '\n') return fault("the page does not end with a line feed");
  std::set<std::string> helped, done;
  std::string current;
  std::size_t start = 0;
  while (start < page.size()) {
    const std::size_t lf = page.find('\n', start);
    const std::string line = page.substr(start, lf - start);
    start = lf + 1;
    if (line.empty()) return fault("a blank line");
    if (line.find('\r') != std::string::npos) return fault("a carriage return");
    std::string name;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      // Both prefixes are seven characters long and differ first at index 2, so one test tells
      // them apart and one substr cuts off either.
      const bool help = line[2] == 'H';
      const std::string rest = line.substr(7);
      const auto space = rest.find(' ');
      if (space == std::string::npos) return fault("no text after the name: " + line);
      name = rest.substr(0, space);
      const std::string text = rest.substr(space + 1);
      if (!std::regex_match(name, name_re)) return fault("a bad metric name: " + name);
      // Checked for HELP and TYPE alike, so neither may follow a sample of the same name.
      if (out.samples.contains(name)) return fault("HELP or TYPE after the samples of " + name);
      if (help) {
        if (!helped.insert(name).second) return fault("a second HELP for " + name);
      } else {
        if (!kinds.contains(text)) return fault("an unknown type: " + line);
        if (!out.types.emplace(name, text).second) return fault("a second TYPE for " + name);
      }
    } else if (line[0] == '#') {
      return fault("a comment that is neither HELP nor TYPE: " + line);
    } else {
      const auto space = line.find(' ');
      if (space == std::string::npos) return fault("a sample without a value: " + line);
      // The name is everything up to the first space, so a sample with labels fails the name
      // pattern. A timestamp after the value fails read_float, because it leaves a space in the
      // text.
      name = line.substr(0, space);
      double value = 0;
      if (!std::regex_match(name, name_re)) return fault("a bad metric name: " + name);
      if (!read_float(line.substr(space + 1), value))
        return fault("a value that is not a float: " + line);
      if (!out.types.contains(name)) return fault("a sample before its TYPE: " + name);
      if (!out.samples.emplace(name, value).second) return fault("a second sample for " + name);
    }
    // A change of name closes the previous one for good. For TYPE a, TYPE b, then a sample of a:
    // the second line puts a into `done`, and the third finds it there. HELP and TYPE lines count
    // as part of a name's block too.
    if (name != current) {
      if (done.contains(name)) return fault("the lines of " + name + " are not together");
      if (!current.empty()) done.insert(current);
      current = name;
    }
  }
  return out;
}

// promtool from the PATH, when it is installed.
std::optional<fs::path> find_promtool() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // With an error code, a PATH entry that is missing or unreadable counts as not holding the
    // program instead of throwing.
    std::error_code ec;
    const fs::path candidate = fs::path(dir) / "promtool";
    // An empty PATH entry is skipped, since joined with the name it would give a path relative to
    // the working directory.
    if (!dir.empty() && fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// promtool's verdict on the page: its output, empty when it finds nothing to say.
std::string promtool_check(const fs::path& promtool, const std::string& page) {
  // A program that cannot be started gives a text as well, so the caller's comparison with an
  // empty string fails with the reason in view.
  auto child = platform::ChildProcess::spawn(promtool.string(), {"check", "metrics"});
  if (!child) return "promtool did not start: " + child.error().message;
  (void)child->write_all(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
  // Closing the input tells promtool that the page is complete. Without it, the read loop below
  // could wait for output while promtool still waits for input.
  child->close_stdin();
  std::string said;
  std::uint8_t buffer[512];
  std::size_t got = 0;
  // The loop ends on a read error or when no bytes arrive, which is the end of the output.
  while (!child->read_some(buffer, sizeof buffer, got) && got > 0)
    said.append(reinterpret_cast<char*>(buffer), got);
  const int status = child->wait_or_kill(60);
  // A non-zero exit gives a non-empty text even when promtool printed nothing, so a silent failure
  // cannot pass for a clean verdict.
  return status == 0 ? said : "promtool exit " + std::to_string(status) + ": " + said;
}

const std::vector<std::string> kNames{"tavrin_tokens_computed_total",
                                      "tavrin_compute_seconds_total",
                                      "tavrin_members",
                                      "tavrin_plan_version",
                                      "tavrin_plan_stages",
                                      "tavrin_memory_offered_bytes",
                                      "tavrin_memory_used_bytes",
                                      "tavrin_cpu_load",
                                      "tavrin_loop_lag_max_seconds"};

// What the page reads of a device of three members: its telemetry table and the plan it follows
// now, both the test's.
struct Device {
  // Declared first because members are initialised in order of declaration, and the member set
  // below is built from this id.
  NodeId self = network::NodeKey::generate().id();
  // Held through shared pointers, so what a test changes after calling parts() is seen by the page
  // as well.
  std::shared_ptr<service::status::Named<std::map<NodeId, v1::Telemetry>>> telemetry =
      std::make_shared<service::status::Named<std::map<NodeId, v1::Telemetry>>>("telemetry");
  std::shared_ptr<std::optional<v1::PlacementPlan>> plan =
      std::make_shared<std::optional<v1::PlacementPlan>>();
  std::shared_ptr<network::MemberSet> members =
      std::make_shared<network::MemberSet>(std::vector<NodeId>{
          self, network::NodeKey::generate().id(), network::NodeKey::generate().id()});

  MetricsParts parts() const {
    MetricsParts parts;
    parts.self = self;
    parts.telemetry = telemetry;
    // The lambda keeps its own pointer to the plan and copies the plan at each call, so it gives
    // the plan as it is when the page is made.
    parts.plan = [plan = plan] { return *plan; };
    parts.members = members;
    return parts;
  }
};

}  // namespace

// Tests the reader itself, since the page tests below prove little if it accepts too much. The
// correct page comes first, to show that it does not simply refuse everything.
TEST(MetricsPage, StrictReaderRefusesWhatTheFormatDoesNot) {
  const std::string good = "# HELP a_b x y\n# TYPE a_b gauge\na_b 1\n";
  ASSERT_EQ(read_exposition(good).fault, "");
  // Each page is paired with the exact fault expected, so a page refused for another reason fails
  // the test too.
  const std::pair<std::string, std::string> bad[] = {
      {"# HELP a_b x y\n# TYPE a_b gauge\na_b 1", "the page does not end with a line feed"},
      {"# TYPE a_b gauge\n\na_b 1\n", "a blank line"},
      {"# TYPE 1a gauge\n1a 1\n", "a bad metric name: 1a"},
      {"# TYPE a gauge\n# TYPE a counter\na 1\n", "a second TYPE for a"},
      {"a 1\n", "a sample before its TYPE: a"},
      {"# TYPE a gauge\na 1.5x\n", "a value that is not a float: a 1.5x"},
      {"# TYPE a gauge\na 1\n# HELP a late\n", "HELP or TYPE after the samples of a"},
      {"# TYPE a gauge\n# TYPE b gauge\na 1\nb 2\n", "the lines of a are not together"},
  };
  for (const auto& [page, fault] : bad) EXPECT_EQ(read_exposition(page).fault, fault) << page;
}

TEST(MetricsPage, NumbersAreShortestDecimalsWithoutExponent) {
  // The cases cover where formatting tends to go wrong: very small and very large values that
  // would usually get an exponent, and a count beyond a double's 53 bits, where UINT64_MAX is
  // rounded up to 2^64.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {12.0, "12"},
      {0.25, "0.25"},
      {3.5, "3.5"},
      {1'500'000 / 1e6, "1.5"},
      {static_cast<double>(0.3f), "0.30000001192092896"},  // the 32-bit load widened, every digit
      {static_cast<double>(UINT64_MAX), "18446744073709551616"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(metric_number(value), text);
}

// The figures differ from one another, so a value printed under the wrong name shows up. Two are
// converted on the way: 1,500,000 µs become 1.5 seconds, and the 32-bit load is widened to a
// double.
TEST(MetricsPage, NineMetricsInOrderThreeLinesEach) {
  MetricsFigures f;
  f.tokens_computed = 42;
  f.compute_us = 1'500'000;
  f.members = 3;
  f.plan_version = 9;
  f.plan_stages = 2;
  f.memory_offered_bytes = 8ull << 30;
  f.memory_used_bytes = 123456789;
  f.cpu_load = 0.3f;
  f.loop_lag_seconds = 0.0125;
  const std::string page = metrics_page(f);
  const auto read = read_exposition(page);
  ASSERT_EQ(read.fault, "") << page;
  // Help, type and sample of each name, in the table's order; no text after the last line.
  std::vector<std::string> lines;
  std::stringstream in(page);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Nine names with three lines each make 27. getline gives no extra line for the final line feed,
  // so a surplus here is real text.
  ASSERT_EQ(lines.size(), 27u);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(lines[3 * i].rfind("# HELP " + kNames[i] + " ", 0), 0u) << lines[3 * i];
    EXPECT_EQ(lines[3 * i + 1].rfind("# TYPE " + kNames[i] + " ", 0), 0u) << lines[3 * i + 1];
    EXPECT_EQ(lines[3 * i + 2].rfind(kNames[i] + " ", 0), 0u) << lines[3 * i + 2];
  }
  EXPECT_EQ(lines[0],
            "# HELP tavrin_tokens_computed_total Tokens this device's windows computed since the "
            "service started.");
  EXPECT_EQ(lines[1], "# TYPE tavrin_tokens_computed_total counter");
  EXPECT_EQ(lines[4], "# TYPE tavrin_compute_seconds_total counter");
  EXPECT_EQ(lines[5], "tavrin_compute_seconds_total 1.5");
  EXPECT_EQ(lines[13], "# TYPE tavrin_plan_stages gauge");
  EXPECT_EQ(lines[17], "tavrin_memory_offered_bytes 8589934592");
  EXPECT_EQ(lines[23], "tavrin_cpu_load 0.30000001192092896");
  EXPECT_EQ(lines[25], "# TYPE tavrin_loop_lag_max_seconds gauge");
  EXPECT_EQ(lines[26], "tavrin_loop_lag_max_seconds 0.0125");
  // Where promtool is not installed, this check is left out and the strict reader's verdict stands
  // alone.
  if (auto promtool = find_promtool()) {
    EXPECT_EQ(promtool_check(*promtool, page), "");
  }
}

// The loop's lag is the longest of the last minute: older seconds drop out, a second seen again
// starts afresh.
TEST(LoopLagTest, LongestOfTheLastMinute) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  LoopLag lag;
  const auto start = std::chrono::steady_clock::time_point(seconds(1000));
  // Before anything has been noted, the answer is zero.
  EXPECT_EQ(lag.most_in_last_minute(start), microseconds(0));
  lag.note(start, microseconds(40'000));
  lag.note(start + seconds(10), microseconds(5'000));
  // A second note within the same second: the larger value counts, 7 ms, not the later sum of 12.
  lag.note(start + seconds(10), microseconds(7'000));
  EXPECT_EQ(lag.most_in_last_minute(start + seconds(30)), microseconds(40'000));
  // The 40 ms lag is now 65 seconds old and has dropped out, while the pair from second 10 is 55
  // seconds old and still counts.
  EXPECT_EQ(lag.most_in_last_minute(start + seconds(65)), microseconds(7'000));
  EXPECT_EQ(lag.most_in_last_minute(start + seconds(75)), microseconds(0));
  // This note is dated earlier than the last query, which had already asked about second 75;
  // queries must not discard what later checks need.
  lag.note(start + seconds(60), microseconds(1'000));  // the slot of the first second, a minute on
  // The lag from second 10 is 51 seconds old here and still exceeds the new 1 ms. Ten seconds
  // later it is 61 seconds old, and the 1 ms is what remains.
  EXPECT_EQ(lag.most_in_last_minute(start + seconds(61)), microseconds(7'000));
  EXPECT_EQ(lag.most_in_last_minute(start + seconds(71)), microseconds(1'000));
}

TEST(MetricsText, FreshServiceShowsZerosAndTheMemberCountThenItsOwnFigures) {
  Device service;
  auto fresh = read_exposition(metrics_text(service.parts()));
  ASSERT_EQ(fresh.fault, "");
  // The count has to be checked before the values: operator[] on the map inserts a zero for a
  // missing name, so the comparisons with 0 below would also pass for a metric the page lacks.
  EXPECT_EQ(fresh.samples.size(), 9u);
  EXPECT_EQ(fresh.samples["tavrin_members"], 3);
  for (auto name : {"tavrin_plan_version", "tavrin_plan_stages", "tavrin_memory_offered_bytes",
                    "tavrin_memory_used_bytes", "tavrin_cpu_load"})
    EXPECT_EQ(fresh.samples[name], 0) << name;
  // The token counter belongs to the whole process and other tests may have moved it, so the page
  // is compared with its present value and not with zero.
  EXPECT_EQ(fresh.samples["tavrin_tokens_computed_total"],
            static_cast<double>(ring::step_counters().computed_tokens.load()));

  // Only this device's own telemetry counts; a plan that runs shows its version and stages.
  v1::Telemetry own, other;
  own.memory_offered_bytes = 1ull << 33;
  own.memory_used_bytes = 1ull << 30;
  own.cpu_load = 0.25f;
  other.memory_offered_bytes = 7;
  other.cpu_load = 0.9f;
  // The other member's figures differ from this device's, so taking the wrong entry or adding the
  // two would show in the checks below.
  service.telemetry->with([&](auto& t) {
    t[service.self] = own;
    t[network::NodeKey::generate().id()] = other;
  });
  {
    v1::PlacementPlan plan;
    plan.version = 4;
    plan.stages.resize(2);
    *service.plan = plan;
  }
  auto running = read_exposition(metrics_text(service.parts()));
  ASSERT_EQ(running.fault, "");
  EXPECT_EQ(running.samples["tavrin_plan_version"], 4);
  EXPECT_EQ(running.samples["tavrin_plan_stages"], 2);
  // 1 << 33 bytes, which a double holds exactly. The same is true of 1 << 30 and of the load of
  // 0.25, so exact comparison is sound here.
  EXPECT_EQ(running.samples["tavrin_memory_offered_bytes"], 8589934592.0);
  EXPECT_EQ(running.samples["tavrin_memory_used_bytes"], 1073741824.0);
  EXPECT_EQ(running.samples["tavrin_cpu_load"], 0.25);

  // A plan of no stages (the model stopped) shows 0 stages.
  {
    // The plan is present but its stage list is empty, which is a different case from the fresh
    // service above, where there is no plan.
    v1::PlacementPlan stopped;
    stopped.version = 5;
    *service.plan = stopped;
  }
  EXPECT_EQ(read_exposition(metrics_text(service.parts())).samples["tavrin_plan_stages"], 0);
}

// Compares the whole dumped text, so the order of the keys, their spelling and the nulls are all
// checked at once.
TEST(RecentRequest, AbsentFieldsAreNullAndKeysAlphabetical) {
  api::RequestRecord r;
  // 24 × 3600 × 1000 ms below zero: the time has to be kept as a signed number.
  r.at_ms = -86'400'000;  // a day before 1970
  r.endpoint = "/v1/chat/completions";
  r.agent = "curl/8";
  r.status = 200;
  r.tokens_in = 12;
  r.tokens_out = 34;
  r.ms = 560;
  EXPECT_EQ(
      api::recent_request_json(r).dump(),
      R"({"agent":"curl/8","atMs":-86400000,"endpoint":"/v1/chat/completions","firstTokenMs":null,)"
      R"("key":null,"ms":560,"queued":null,"status":200,"tokensIn":12,"tokensOut":34})");

  // The same record is used again with its optional fields filled in, so the two texts differ just
  // in the time and in the three fields that were null.
  r.at_ms = 1'700'000'000'000;
  r.key = "laptop";
  r.first_token_ms = 80;
  r.queued = 0;  // a queue place of 0 is a value, not an absence
  EXPECT_EQ(
      api::recent_request_json(r).dump(),
      R"({"agent":"curl/8","atMs":1700000000000,"endpoint":"/v1/chat/completions","firstTokenMs":80,)"
      R"("key":"laptop","ms":560,"queued":0,"status":200,"tokensIn":12,"tokensOut":34})");
}
