// The order in which the members that hold a model are asked for it.
#include "tavrin/device/fetch_order.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

using namespace tavrin;
using namespace tavrin::device;

namespace {

struct Sample {
  float bandwidth_mbps = 0;
};
struct Link {
  Sample sample;
};

NodeId member(std::uint8_t n) {
  NodeId id{};
  id.bytes[0] = n;
  return id;
}

TEST(FetchOrder, BestLinkFirstByTotalOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<std::optional<float>> bandwidths;  // none: no link to that member
    std::vector<std::uint8_t> order;               // members by their index
  } cases[] = {
      {{10.5f, std::nullopt, 80.0f, -0.0f}, {2, 0, 1, 3}},
      {{inf, nan}, {1, 0}},
      {{-nan, -inf, -1.0f}, {2, 1, 0}},
      {{std::nullopt, std::nullopt, 0.0f}, {0, 1, 2}},  // equal keys keep their order
  };
  for (const auto& c : cases) {
    std::map<NodeId, Link> links;
    std::vector<NodeId> members;
    for (std::uint8_t i = 0; i < c.bandwidths.size(); ++i) {
      members.push_back(member(i));
      if (c.bandwidths[i]) links[member(i)] = Link{Sample{*c.bandwidths[i]}};
    }
    sort_fetch_sources(members, links);
    std::vector<std::uint8_t> got;
    for (const auto& m : members) got.push_back(m.bytes[0]);
    EXPECT_EQ(got, c.order);
  }
}

}  // namespace
