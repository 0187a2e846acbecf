// Work on every core at once, for independent items that only read shared
// data and write their own result.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace kestrel {

// Calls `work(i)` once for every i in [0, count), on up to one thread per
// core (the caller's thread among them), and returns when every call has
// returned. The calls may run in any order and at the same time: `work` must
// not throw, and must touch nothing that another call writes.
template <typename Work>
void ForEachOnCores(size_t count, const Work& work) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  const size_t threads = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  drain();
}

}  // namespace kestrel
