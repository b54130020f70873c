// The JSON forms of a device group and of the approval methods, as every writer of the state gives
// them.
#include <gtest/gtest.h>

#include <limits>

#include "tavrin/common/json_io.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/v1/device.hpp"

namespace tavrin::service::people {
namespace {

using consensus::state::Group;
using consensus::state::Methods;

// Compares whole strings, so a change in key order, spacing, number format or a default value
// fails here even if the new text would still parse.
TEST(GroupAndMethodsJson, ExactTexts) {
  const Group paused{v1::Budget{.paused = true}.encode_to_bytes(), {"llama", "qwen"}};
  // The largest 64-bit value is beyond what a double holds exactly, so it shows whether the number
  // passes through floating point on its way to text.
  const Methods largest{.system_lock = false,
                        .phone = true,
                        .tokens_a_day = std::numeric_limits<std::uint64_t>::max()};
  struct Case {
    const char* what;
    std::string json;
    const char* text;
  } cases[] = {
      {"an empty budget", json::to_json(Group{}), R"({"budget":[],"models":[]})"},
      {"a budget with only paused set", json::to_json(paused),
       R"({"budget":[40,1],"models":["llama","qwen"]})"},
      {"the largest tokens a day in full digits", json::to_json(largest),
       R"({"system_lock":false,"phone":true,"tokens_a_day":18446744073709551615})"},
      {"default methods", json::to_json(Methods{}),
       R"({"system_lock":true,"phone":false,"tokens_a_day":5000})"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.json, k.text) << k.what;

  // Reads the same text back and compares it with the group that wrote it, so writer and reader
  // are held to one form.
  auto back = json::from_json<Group>(R"({"budget":[40,1],"models":["llama","qwen"]})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, paused);
  EXPECT_FALSE(json::from_json<Group>(R"({"budget":"KAE=","models":[]})"))
      << "budget bytes are numbers, not base64";
  // 256 is one more than a byte can hold. It must be refused, not cut down to 0.
  EXPECT_FALSE(json::from_json<Group>(R"({"budget":[256],"models":[]})"));
}

}  // namespace
}  // namespace tavrin::service::people
