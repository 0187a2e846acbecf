#include "util/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

// Every item is worked on exactly once, whatever the count against the
// number of cores, and the call returns only when all of them are done.
TEST(ForEachOnCores, EveryItemOnceAndAllDoneOnReturn) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
    std::vector<std::atomic<int>> calls(count);
    ForEachOnCores(count, [&](size_t i) { calls[i]++; });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << i << " of " << count;
  }
}

// With more items than cores, the work is spread over several threads: each
// item waits (10 s at most in all) until a second thread has started one, which a
// one-thread loop never does.
TEST(ForEachOnCores, UsesSeveralThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> seen;
  bool gave_up = false;
  ForEachOnCores(64, [&](size_t) {
    std::unique_lock lock(mu);
    seen.insert(std::this_thread::get_id());
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return gave_up || seen.size() >= 2; })) {
      gave_up = true;
    }
  });
  EXPECT_GE(seen.size(), 2u);
}

}  // namespace
}  // namespace kestrel
