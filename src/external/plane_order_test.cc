#include "external/plane_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "external/order_sizing.h"
#include "shuffle.h"
#include "testing/reference_shuffle.h"
#include "testing/test_folder.h"
#include "write_behind.h"

namespace {

class PlaneOrderTest : public TestFolder {
 protected:
  // The places placesInPlanes() hands on, checking that the blocks come
  // in line order, each of plan.blockLines lines but the last.
  template <typename Place>
  FileStatus collect(uint64_t n, uint32_t seed, const PlanePlan& plan, std::vector<Place>& places,
                     ExternalOrderStats* stats = nullptr) {
    RandomSource random;
    random.seed(seed);
    places.clear();
    PlaceSink<Place> sink = [&](uint64_t first, std::span<const Place> block) {
      EXPECT_EQ(first, places.size()) << "blocks out of order";
      EXPECT_TRUE(block.size() == plan.blockLines || first + block.size() == n)
          << "a block of " << block.size() << " lines at " << first;
      places.insert(places.end(), block.begin(), block.end());
      return FileStatus{};
    };
    ExternalOrderOptions options;
    options.scratchFolder = dir_;
    return placesInPlanes<Place>(n, random, options, plan, sink, stats);
  }
};

TEST_F(PlaneOrderTest, MatchesTheShuffleAtEveryWidth) {
  // Every width, one pass or many at once, fields that end short of a
  // byte and the last one short of its width, blocks from one to several.
  struct Case {
    uint64_t n;
    int width;
    unsigned concurrent;
    uint64_t blockLines;
  } cases[] = {
      {2, 1, 1, 32768},      {3, 2, 1, 32768},      {5, 16, 1, 32768},      {1000, 1, 3, 32768},
      {1000, 4, 2, 32768},   {4097, 8, 1, 32768},   {100003, 1, 4, 32768},  {100003, 2, 3, 65536},
      {100003, 4, 1, 32768}, {100003, 8, 3, 32768}, {100003, 16, 2, 32768}, {262144, 16, 1, 131072},
      {262145, 8, 2, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", width " + std::to_string(c.width) + ", " +
                 std::to_string(c.concurrent) + " at once, blocks of " +
                 std::to_string(c.blockLines));
    const int bits = c.n <= 1 ? 0 : 64 - __builtin_clzll(c.n - 1);
    const PlanePlan plan{c.width, (bits + c.width - 1) / c.width, c.concurrent, c.blockLines};
    for (uint32_t seed : {0u, 0xFFFFFFFFu}) {
      std::vector<uint32_t> got;
      ExternalOrderStats stats;
      ASSERT_TRUE(collect(c.n, seed, plan, got, &stats).ok());
      ASSERT_EQ(got, referencePlaces<uint32_t>(c.n, seed)) << "seed " << seed;
      EXPECT_EQ(stats.scratchWritten, planeScratchBytes(c.n, plan));
      EXPECT_EQ(stats.planePasses, plan.passes);
    }
  }
  EXPECT_TRUE(names().empty()) << "scratch left behind";
}

TEST_F(PlaneOrderTest, WidePlacesMatch) {
  const uint64_t n = 70001;
  std::vector<uint64_t> got;
  ASSERT_TRUE(collect(n, 5, PlanePlan{4, 5, 2, 32768}, got).ok());
  EXPECT_EQ(got, referencePlaces<uint64_t>(n, 5));
}

TEST_F(PlaneOrderTest, PlanesThroughThePageCacheCountInTheBoundOfUnsentBytes) {
  // Planes of 2 MB, two at once: without direct I/O their pages wait to be
  // written, and are counted; with a bound, the disk is set to write them
  // before it is passed.
  const uint64_t n = 1000000;
  const PlanePlan plan{16, 2, 2, 1 << 20};
  for (uint64_t bound : {UINT64_MAX, uint64_t{64} << 10}) {
    WriteBehind::limitUnsent(bound);
    uint64_t most = 0;
    RandomSource random;
    random.seed(9);
    std::vector<uint32_t> got;
    PlaceSink<uint32_t> sink = [&](uint64_t, std::span<const uint32_t> block) {
      most = std::max(most, WriteBehind::unsent());
      got.insert(got.end(), block.begin(), block.end());
      return FileStatus{};
    };
    ExternalOrderOptions options;
    options.scratchFolder = dir_;
    ASSERT_TRUE(placesInPlanes<uint32_t>(n, random, options, plan, sink, nullptr, false).ok());
    EXPECT_EQ(got, referencePlaces<uint32_t>(n, 9));
    if (bound == UINT64_MAX) {
      EXPECT_GT(most, 0u) << "the planes are not counted";
    } else {
      EXPECT_LE(most, bound);
    }
    EXPECT_EQ(WriteBehind::unsent(), 0u) << "counted still";
  }
  WriteBehind::limitUnsent(UINT64_MAX);
}

TEST_F(PlaneOrderTest, PlansFitTheirBudgets) {
  struct Case {
    uint64_t n;
    uint64_t budget;
    uint64_t delivery;
    unsigned threads;
    int width;  // expected; 0: none fits
  } cases[] = {
      // One bit a line and a block: the least.
      {10000000, kSpare + 1250000, kSpare + (1 << 20), 2, 0},
      {10000000, kSpare + (2 << 20), kSpare + (1 << 20), 2, 1},
      // Two passes of 4 bits at once take as long as one of 8 on its own,
      // for twice the CPU: the one is taken.
      {10000000, uint64_t{8} << 20, uint64_t{8} << 20, 2, 4},
      // Two planes of 16 bits at once, one round, before three of 8.
      {10000000, uint64_t{64} << 20, uint64_t{1} << 20, 8, 16},
      // On two threads, four passes of 8 bits one at a time before seven
      // of 4 bits two at once, which are slower a draw; on fifteen,
      // fourteen of 2 bits seven at once, two rounds.
      {100000000, uint64_t{170} << 20, uint64_t{16} << 20, 2, 8},
      {100000000, uint64_t{170} << 20, uint64_t{16} << 20, 15, 2},
      {1000000, uint64_t{64} << 20, uint64_t{1} << 20, 1, 16},
      {100000000, uint64_t{150} << 20, uint64_t{16} << 20, 2, 8},
      // No block fits the delivery.
      {10000000, uint64_t{64} << 20, kSpare + 4096, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", budget " + std::to_string(c.budget) +
                 ", delivery " + std::to_string(c.delivery));
    const PlanePlan plan = makePlanePlan(c.n, c.budget, c.delivery, c.threads, 4);
    EXPECT_EQ(plan.width, c.width);
    if (plan.width == 0) continue;
    const int bits = 64 - __builtin_clzll(c.n - 1);
    EXPECT_GE(plan.passes * plan.width, bits);
    EXPECT_LT((plan.passes - 1) * plan.width, bits);
    EXPECT_GE(plan.concurrent, 1u);
    EXPECT_LE(plan.concurrent, c.threads);
    EXPECT_LE(plan.concurrent * (planeBytes(c.n, plan.width) + kThreadMemory) + kSpare, c.budget);
    // A block's places, the sink's copy and a part of a plane.
    EXPECT_LE(plan.blockLines * (64 + static_cast<uint64_t>(plan.width)) / 8 + kSpare, c.delivery);
    EXPECT_EQ(plan.blockLines % 32768, 0u);
  }
}

}  // namespace
