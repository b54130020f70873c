#pragma once
// The median of a benchmark's samples (0 for none), which its reports give beside the ratios.
#include <algorithm>
#include <vector>

namespace tavrin::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace tavrin::bench
