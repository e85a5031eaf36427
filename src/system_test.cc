/*
 * Checks zeroing, moves and allocation failure for large memory, and that each task runs once and
 * is finished when the join returns.
 */
#include "system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace {

TEST(LargeArrayTest, ComesZeroedAtEverySize) {
  // Below and above the size from which memory is mapped.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{1} << 18, (size_t{1} << 20) + 3}) {
    LargeArray<uint64_t> array(size);
    ASSERT_EQ(array.size(), size);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(array[i], 0u) << "size " << size << ", entry " << i;
    if (size > 0) {
      array[size - 1] = 7;
      EXPECT_EQ(array[size - 1], 7u);
    }
  }
}

TEST(LargeArrayTest, MovesOwnership) {
  // 1,200,000 bytes, above 1 MiB, so this block is mapped.
  LargeArray<uint32_t> a(300000);
  a[5] = 42;
  LargeArray<uint32_t> b = std::move(a);
  EXPECT_EQ(b[5], 42u);
  EXPECT_EQ(b.size(), 300000u);
  EXPECT_EQ(a.size(), 0u);
  a = std::move(b);
  EXPECT_EQ(a[5], 42u);
}

bool handlerCalled = false;

// Clearing the handler is what ends the retry loop: allocateLarge() calls this once, tries again,
// finds no handler and throws.
void recordAndGiveUp() {
  handlerCalled = true;
  std::set_new_handler(nullptr);
}

TEST(AllocateLargeTest, ExhaustionGoesToTheNewHandler) {
  std::new_handler saved = std::set_new_handler(recordAndGiveUp);
  EXPECT_THROW(allocateLarge(size_t{1} << 60), std::bad_alloc);
  EXPECT_TRUE(handlerCalled);
  std::set_new_handler(saved);
}

TEST(RunParallelTest, RunsEveryTaskOnce) {
  for (unsigned count : {0u, 1u, 2u, 9u}) {
    std::vector<std::atomic<int>> runs(count);
    // Each task adds to its own counter, so a skipped or repeated index shows; count 0 must call
    // nothing.
    runParallel(count, [&](unsigned i) { runs[i].fetch_add(1); });
    for (unsigned i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " tasks, task " << i;
  }
}

TEST(ThreadGroupTest, JoinWaitsForEveryThread) {
  std::atomic<int> done{0};
  // Declared after `done`, so it is destroyed first and joins threads still using the counter if
  // an assertion returns early.
  ThreadGroup group;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(group.start([&] { done.fetch_add(1); }));
  group.joinAll();
  EXPECT_EQ(done.load(), 4);
  EXPECT_GE(processorCount(), 1u);
}

}  // namespace
