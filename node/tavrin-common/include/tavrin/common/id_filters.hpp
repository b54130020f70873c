#pragma once
// Filters of node ids (any ordered id type): quiet for a while, outside a set, neither of two.
#include <chrono>
#include <map>
#include <optional>
#include <set>

namespace tavrin {

template <class Id>
bool quiet_for_15_s(const std::map<Id, std::chrono::steady_clock::time_point>& last_seen,
                    const Id& id,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  auto it = last_seen.find(id);
  return it == last_seen.end() || now - it->second > std::chrono::seconds(15);
}
template <class Id>
bool not_in_set(const std::set<Id>& set, const Id& id) {
  return !set.contains(id);
}
template <class Id>
bool none_of_two(const Id& id, const Id& first, const std::optional<Id>& second = std::nullopt) {
  return id != first && (!second || id != *second);
}

}  // namespace tavrin
