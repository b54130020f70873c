// The JSON form of the generated messages, as protobuf's JSON mapping gives it: the exact texts,
// the lenient reading, and the faults with their paths.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tavrin/v1/messages.hpp"

namespace tavrin::v1 {
namespace {

// Compares exact JSON texts, so member order, camel-case names and the omission of defaults are
// all fixed, then reads most of the values back.
TEST(JsonForm, WrittenAsTheMappingGivesIt) {
  AskRequest ask;
  ask.prompt = "hi \"you\"";
  ask.max_tokens = 8;
  ask.temperature = 0.1f;  // written as the float it is, not as the double it widens to
  // This is 9223372036854775813. A double is exact for whole numbers only up to 2^53, which is why
  // the text below carries the number in quotes.
  ask.seed = (std::uint64_t{1} << 63) + 5;  // past what a JSON number holds exactly
  // The second message is entirely default and still appears as {} in the list, since dropping it
  // would change the list's length.
  ask.messages = {{"user", "x"}, {}};
  ask.stop = {"a"};
  AskResponse done;
  done.set_done();  // a member at its defaults is written: it says which member is set
  WatchClusterResponse left;
  // The three bytes 01 02 ff split into the six-bit groups 0, 16, 11 and 63, which are A, Q, L and
  // / in the standard alphabet.
  left.set_device_left().ed25519_public_key = {1, 2, 0xff};
  RunModelRequest run;
  run.mode = PLAN_MODE_EVERY_DEVICE;
  run.dry_run = true;
  RunModelRequest unlisted;
  // A number without a name is written as a plain number, so it survives a round trip instead of
  // turning into the default.
  unlisted.mode = static_cast<PlanMode>(77);
  ClusterSnapshot cluster;
  cluster.policy_departments = {{"sales", 5}};
  cluster.measured_unix_ms = -3;
  Budget budget;
  // NaN is not a JSON number, so it is written as a text. It is also unequal to itself, so an ==
  // after reading back could not confirm it.
  budget.gpu_share = std::nanf("");

  struct Case {
    const char* what;
    std::string json;
    const char* text;
  } cases[] = {
      {"defaults are left out", AskRequest{}.to_json(), "{}"},
      {"scalars, 64 bits as a text, lists and messages in them", ask.to_json(),
       R"({"prompt":"hi \"you\"","maxTokens":8,"temperature":0.1,"seed":"9223372036854775813",)"
       R"("messages":[{"role":"user","content":"x"},{}],"stop":["a"]})"},
      {"a oneof member at its defaults", done.to_json(), R"({"done":{}})"},
      {"bytes in base64 under a camel-case name", left.to_json(),
       R"({"deviceLeft":{"ed25519PublicKey":"AQL/"}})"},
      {"an enumeration by name", run.to_json(),
       R"({"mode":"PLAN_MODE_EVERY_DEVICE","dryRun":true})"},
      {"a number outside the enumeration", unlisted.to_json(), R"({"mode":77})"},
      {"a map, a negative 64-bit number", cluster.to_json(),
       R"({"measuredUnixMs":"-3","policyDepartments":{"sales":"5"}})"},
      {"NaN", budget.to_json(), R"({"gpuShare":"NaN"})"},
  };
  // The texts were made when the table was built, so a failure here concerns writing alone;
  // reading is checked separately below.
  for (const auto& c : cases) EXPECT_EQ(c.json, c.text) << c.what;
  // Each reads back as it was.
  EXPECT_EQ(AskRequest::from_json(ask.to_json()), ask);
  EXPECT_EQ(WatchClusterResponse::from_json(left.to_json()), left);
  EXPECT_EQ(RunModelRequest::from_json(unlisted.to_json()), unlisted);
  EXPECT_EQ(ClusterSnapshot::from_json(cluster.to_json()), cluster);
  // The empty member has to come back as set, not merely as a response without a step.
  EXPECT_EQ(AskResponse::from_json(done.to_json()), done);
}

// Accepts forms that the writer does not produce. The unknown member "later" holds an array, so
// skipping has to work for nested values too.
TEST(JsonForm, ReadLeniently) {
  // Proto names, numbers for 64-bit fields and enumerations, texts for 32-bit ones, null as the
  // default, the URL-safe alphabet, fields this side does not know.
  auto run = RunModelRequest::from_json(
      R"({"model":"m","mode":4,"dry_run":true,"context":"12","kvCache":null,"later":[1]})");
  // Asserted before the result is dereferenced; on failure the reader's own message is printed.
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->model, "m");
  // The number 4 and the name PLAN_MODE_EVERY_DEVICE stand for the same value.
  EXPECT_EQ(run->mode, PLAN_MODE_EVERY_DEVICE);
  EXPECT_TRUE(run->dry_run);
  EXPECT_EQ(run->context, 12u);
  auto ask = AskRequest::from_json(
      R"({"seed":18446744073709551615,"temperature":"Infinity","maxTokens":3.0})");
  ASSERT_TRUE(ask) << ask.error().message;
  // The largest 64-bit value, given as a bare number. Passing through a double would round it up
  // to 2^64, which no longer fits.
  EXPECT_EQ(ask->seed, 18446744073709551615u);
  EXPECT_TRUE(std::isinf(ask->temperature));
  // 3.0 counts as a whole number because its fraction is zero; 1.5 is refused in the fault cases.
  EXPECT_EQ(ask->max_tokens, 3u);
  auto left = WatchClusterResponse::from_json(R"({"device_left":{"ed25519_public_key":"AQL_"}})");
  ASSERT_TRUE(left) << left.error().message;
  ASSERT_TRUE(left->has_device_left());
  // The underscore is the URL-safe form of the slash, so AQL_ gives the same three bytes as AQL/.
  EXPECT_EQ(left->device_left()->ed25519_public_key, (Bytes{1, 2, 0xff}));
}

// Messages carry a path to the bad value: dots between members, an index in brackets for a list,
// as in messages[1].role, and the key for a map. The names in the path are spelled as in the
// input.
TEST(JsonForm, FaultsSayWhereAndWhy) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"{", "not JSON"},
      {"[]", "not the message's JSON form: not an object"},
      {R"({"maxTokens":"x"})",
       "not the message's JSON form: at maxTokens: not a whole number in range"},
      {R"({"maxTokens":4294967296})", "not the message's JSON form: at maxTokens: out of range"},
      {R"({"maxTokens":1.5})",
       "not the message's JSON form: at maxTokens: not a whole number in range"},
      {R"({"seed":-1})", "not the message's JSON form: at seed: out of range"},
      {R"({"messages":[{"role":"user"},{"role":5}]})",
       "not the message's JSON form: at messages[1].role: not a text"},
      {R"({"messages":{}})", "not the message's JSON form: at messages: not an array"},
      {R"({"reserve":1})", "not the message's JSON form: at reserve: not true or false"},
      {R"({"temperature":1e300})",
       "not the message's JSON form: at temperature: out of the range of a float"},
  };
  // 4294967296 is 2^32, one past the largest 32-bit value, and is reported as out of range, while
  // 1.5 and "x" are reported as not being whole numbers.
  for (const auto& c : cases) {
    auto read = AskRequest::from_json(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message, c.message) << c.json;
    // Broken JSON and a well-formed text with a bad member share one error kind; the message is
    // what tells them apart.
    EXPECT_EQ(read.error().kind, ErrorKind::Invalid);
  }
  EXPECT_EQ(RunModelRequest::from_json(R"({"mode":"PLAN_MODE_NONE"})").error().message,
            "not the message's JSON form: at mode: not a value of the enumeration");
  EXPECT_EQ(
      WatchClusterResponse::from_json(R"({"deviceLeft":{"ed25519PublicKey":"*"}})").error().message,
      "not the message's JSON form: at deviceLeft.ed25519PublicKey: not base64");
  EXPECT_EQ(ClusterSnapshot::from_json(R"({"policyDepartments":{"sales":"many"}})").error().message,
            "not the message's JSON form: at policyDepartments.sales: not a whole number in range");
}

}  // namespace
}  // namespace tavrin::v1
