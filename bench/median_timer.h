// Shared by the in-process benchmarks: the median wall time of an operation
// over many runs (a busy machine skews medians less than means).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

inline double median_us(int iterations, const std::function<void()>& op) {
  std::vector<double> t;
  for (int i = 0; i < iterations; ++i) {
    auto a = std::chrono::steady_clock::now();
    op();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::micro>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}
