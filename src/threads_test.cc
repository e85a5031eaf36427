/*
 * Checks that runParallel() runs each index exactly once, and that joinAll() returns only after
 * the started tasks have done their work.
 */
#include "threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

TEST(RunParallelTest, RunsEveryTaskOnce) {
  // 0 must run nothing, and 1 runs on the caller without starting a thread.
  for (unsigned count : {0u, 1u, 2u, 9u}) {
    std::vector<std::atomic<int>> runs(count);
    runParallel(count, [&](unsigned i) { runs[i].fetch_add(1); });
    for (unsigned i = 0; i < count; ++i)
      EXPECT_EQ(runs[i].load(), 1) << count << " tasks, task " << i;
  }
}

TEST(ThreadGroupTest, JoinWaitsForEveryThread) {
  std::atomic<int> done{0};
  ThreadGroup group;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(group.start([&] { done.fetch_add(1); }));
  group.joinAll();
  EXPECT_EQ(done.load(), 4);
  EXPECT_GE(processorCount(), 1u);
}

}  // namespace
