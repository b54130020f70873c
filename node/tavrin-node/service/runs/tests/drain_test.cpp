// The sizes by which a part handed on runs beside the new one.
#include <gtest/gtest.h>

#include "tavrin/service/runs/drain.hpp"

using namespace tavrin;
using namespace tavrin::service::runs;

// A model of 6 layers and its output layer in a file of 7000 bytes: 1000 bytes a layer.
TEST(Drain, WindowsHoldTheirShareOfTheModelFile) {
  struct Case {
    std::vector<LayerWindow> windows;
    std::uint32_t layers;
    std::uint64_t file;
    std::uint64_t bytes;
  } cases[] = {
      {{{0, 3}, {6, 7}}, 6, 7000, 4000},  // a head: its layers and the output layer
      {{{3, 6}}, 6, 7000, 3000},
      {{{0, 7}}, 6, 7000, 7000},
      {{{0, 9}}, 6, 7000, 7000},                  // past the model's end counts as the whole
      {{{4, 2}}, 6, 7000, 0},                     // an empty window holds nothing
      {{{0, 3}}, 0, 7000, 0},                     // a model without layers
      {{{0, 1}}, 1, UINT64_MAX, UINT64_MAX / 2},  // no wrap on a huge file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(windows_bytes(c.windows, c.layers, c.file), c.bytes);
  }
}

// Both engines, with their overheads, within the owner's offer (the allowance less one overhead).
TEST(Drain, TwoEnginesRunSideBySideOnlyWithinTheOffer) {
  constexpr std::uint64_t overhead = 100;
  const std::uint64_t offer = 1000, allowance = offer + overhead;
  EXPECT_TRUE(fits_side_by_side(400, 400, allowance, overhead));  // 400 + 400 + 200 = the offer
  EXPECT_FALSE(fits_side_by_side(401, 400, allowance, overhead));
  EXPECT_FALSE(fits_side_by_side(UINT64_MAX, UINT64_MAX, UINT64_MAX, overhead));
  EXPECT_TRUE(fits_side_by_side(UINT64_MAX, 1, 0, overhead));  // nothing held to an offer
}
