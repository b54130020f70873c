// A budget's decoding: its fields' wire types, the nested hour windows, skipped fields, and the
// (message, field) path that an error names, innermost first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/v1/messages.hpp"

namespace tavrin {
namespace {

using v1::Budget;
using v1::HoursWindow;

// Runs a table of hex inputs through the decoder and compares either the whole decoded budget or
// the description and path of the refusal.
TEST(BudgetDecode, FieldsWindowsAndTheErrorsPath) {
  using Path = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    const char* what;
    const char* hex;
    std::optional<Budget> decoded;  // none: refused
    std::string description = {};
    Path path = {};
  };
  // The first input splits into 08 8010 (tag 1, 0x10 << 7 = 2048), 10 04, 1d 0000003f (0.5f,
  // little-endian), 22 06 with a six-byte window (0x78 = 120, 0x1e = 30, 1), then tags 5, 6 and 7
  // set to 1. In the refusals, a fault in a window's key or length names just the hours field,
  // while one in a window's value names the inner field as well.
  const std::vector<Case> cases{
      {"every field", "08801010041d0000003f22060878101e1801280130013801",
       Budget{.memory_bytes = 2048,
              .cpu_cores = 4,
              .gpu_share = 0.5f,
              .hours = {HoursWindow{120, 30, 1}},
              .paused = true,
              .keep_gpu = true,
              .hold_gpu = true}},
      {"a later field replaces an earlier one", "10041008", Budget{.cpu_cores = 8}},
      {"two windows in order, an empty one of zeros", "220208012200220410021803",
       Budget{.hours = {HoursWindow{1, 0, 0}, HoursWindow{}, HoursWindow{0, 2, 3}}}},
      {"tag 9 inside a window is skipped", "22084809080710081809",
       Budget{.hours = {HoursWindow{7, 8, 9}}}},
      {"tags 8 and above are skipped", "40015201781002", Budget{.cpu_cores = 2}},
      {"gpu_share as a varint", "1801", std::nullopt,
       "invalid wire type: Varint (expected ThirtyTwoBit)", Path{{"Budget", "gpu_share"}}},
      {"gpu_share with three bytes left", "1d000000", std::nullopt, "buffer underflow",
       Path{{"Budget", "gpu_share"}}},
      {"a window's start_minute cut short", "22020880", std::nullopt, "invalid varint",
       Path{{"HoursWindow", "start_minute"}, {"Budget", "hours"}}},
      {"a window longer than what is left", "2205080110", std::nullopt, "buffer underflow",
       Path{{"Budget", "hours"}}},
      {"tag 0 inside a window", "22020001", std::nullopt, "invalid tag value: 0",
       Path{{"Budget", "hours"}}},
  };
  for (const auto& c : cases) {
    auto bytes = from_hex(c.hex);
    // Stops here if the table's own hex is malformed, before the result is dereferenced.
    ASSERT_TRUE(bytes) << c.what;
    auto got = Budget::decode(*bytes);
    if (c.decoded) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.decoded) << c.what;
      // A decoded case has no error to look at, so the checks below are for refusals.
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().description, c.description) << c.what;
    // Compares the whole path, so a missing, extra or swapped level fails too.
    EXPECT_EQ(got.error().stack, c.path) << c.what;
  }
}

}  // namespace
}  // namespace tavrin
