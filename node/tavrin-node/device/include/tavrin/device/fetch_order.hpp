#pragma once
// The order in which the members that hold a model are asked for it: the best measured link
// first. The fetch goes to the first member of the ordered list.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "tavrin/types/node_id.hpp"

namespace tavrin::device {

// A key whose order as a signed integer is the IEEE 754 total order of the float:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int32_t total_order_key(float f) {
  const auto s = std::bit_cast<std::int32_t>(f);
  return s ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(s >> 31) >> 1);
}

// Orders the members by the bandwidth of their link in `links` (a map from member id to a
// measured link with `sample.bandwidth_mbps`), largest first; a member without a link counts as
// +0. Members that compare equal keep their order.
template <class LinkTable>
void sort_fetch_sources(std::vector<NodeId>& members, const LinkTable& links) {
  if (members.size() < 2) return;
  std::vector<std::pair<std::int32_t, NodeId>> keyed;
  keyed.reserve(members.size());
  for (const auto& id : members) {
    auto it = links.find(id);
    keyed.emplace_back(total_order_key(it == links.end() ? 0.0f : it->second.sample.bandwidth_mbps),
                       id);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) members[i] = keyed[i].second;
}

}  // namespace tavrin::device
