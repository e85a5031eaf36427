#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(WorkerPoolTest, RunsEveryPieceOnceOnItsThreads) {
  struct Case {
    unsigned threads;
    uint64_t total;
    uint64_t piece;
  } cases[] = {{1, 10, 3}, {4, 0, 5}, {4, 1, 1}, {4, 100000, 7}, {3, 5000, 0}, {8, 64, 64}};
  for (const Case& c : cases) {
    WorkerPool pool(c.threads);
    EXPECT_EQ(pool.count(), c.threads);
    std::vector<std::atomic<int>> runs(c.total);
    std::atomic<bool> outside{false};
    pool.forRanges(c.total, c.piece, [&](uint64_t from, uint64_t to) {
      if (from >= to || to > c.total || WorkerPool::index() >= pool.count()) outside = true;
      for (uint64_t i = from; i < to; ++i) runs[i].fetch_add(1);
    });
    EXPECT_FALSE(outside) << c.threads << " threads";
    for (uint64_t i = 0; i < c.total; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    EXPECT_EQ(WorkerPool::index(), 0u) << "the caller";
  }
}

TEST(WorkerPoolTest, AFaultEndsTheRoundAndIsReturned) {
  for (unsigned threads : {1u, 4u}) {
    WorkerPool pool(threads);
    std::atomic<uint64_t> ran{0};
    FileStatus status = pool.forRanges(1000, 1, [&](uint64_t from, uint64_t) {
      ran.fetch_add(1);
      if (from == 10) return FileStatus::scratchError(EIO);
      // The whole round would take a second.
      if (from > 10) std::this_thread::sleep_for(std::chrono::milliseconds(threads));
      return FileStatus();
    });
    EXPECT_EQ(status.fault, FileStatus::kScratch) << threads << " threads";
    EXPECT_EQ(status.error, EIO);
    // No piece is begun once the fault is known: one thread stops at it,
    // and the others each finish the one they hold.
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 11u);
    }
    EXPECT_LT(ran.load(), 500u) << threads << " threads";
    // The next round starts afresh.
    EXPECT_TRUE(pool.forRanges(100, 1, [](uint64_t, uint64_t) { return FileStatus(); }).ok());
  }
}

}  // namespace
