#include "external/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

TEST(ExternalLayoutTest, StaysWithinTheBudgetInBothPasses) {
  struct Case {
    uint64_t budget;
    uint64_t lines;
    uint64_t bytes;
    unsigned workers;
    bool split;
  } cases[] = {
      {512 * kKiB, 30000, 3 * kMiB, 1, false},
      {512 * kKiB, 30000, 3 * kMiB, 8, false},
      {184 * kMiB, 10000000, 910 * kMiB, 8, false},
      {64 * kMiB, 100, 900 * kMiB, 2, false},
      {336 * kKiB, 10000, 10 * kMiB, 4, false},
      {40 * kKiB, 1000, 200 * kKiB, 8, true},
      {1 * kMiB, 0, 0, 1, false},
      {1 * kMiB, 1, 5 * kMiB, 1, false},
      {256 * kMiB, 40000000, 360 * kMiB, 2, false},
  };
  bool sawLarge = false;
  for (const Case& c : cases) {
    std::string row = std::to_string(c.budget) + " bytes, " + std::to_string(c.lines) + " lines";
    std::optional<ExternalLayout> layout =
        externalLayout(c.budget, c.lines, c.bytes, c.workers, c.split);
    ASSERT_TRUE(layout.has_value()) << row << " " << c.workers;
    const uint64_t order = 4 * c.lines;
    EXPECT_GE(layout->windows * layout->windowLines, c.lines) << row;
    EXPECT_LT((layout->windows - 1) * layout->windowLines, std::max<uint64_t>(c.lines, 1)) << row;
    EXPECT_LE(layout->windows, 512u) << row;
    // Scattering: the places, the reads, the buckets' lines and offsets.
    EXPECT_LE(
        order + 3 * layout->readBytes +
            (layout->windows + layout->spareBuckets) * (layout->bucketBytes + layout->offsetBytes),
        c.budget)
        << row;
    // Gathering: the writer's batches, a read, and two windows.
    EXPECT_LE(layout->workers * layout->batchBytes + layout->readBytes + 2 * layout->windowMemory,
              c.budget)
        << row;
    EXPECT_EQ(layout->placeBytes, 4u) << row;
    EXPECT_GE(layout->offsetBytes, 2 * layout->placeBytes) << row;
    EXPECT_EQ(layout->offsetBytes % layout->placeBytes, 0u) << row;
    EXPECT_LE(layout->largeLine, layout->windowMemory / 4) << row;
    EXPECT_LE(layout->largeLine, layout->readBytes / 2) << row;
    // A line that is not large goes into a bucket's buffer with its newline.
    EXPECT_LE(layout->largeLine, layout->bucketBytes) << row;
    EXPECT_GE(layout->bucketBytes, 2 * kKiB) << row;
    // Large buffers are whole blocks, to be written and read around the
    // page cache.
    const bool large = layout->bucketBytes >= 64 * kKiB && layout->offsetBytes >= 64 * kKiB;
    EXPECT_EQ(layout->wholeBlocks, large) << row;
    if (large) {
      sawLarge = true;
      EXPECT_EQ(layout->bucketBytes % 4096, 0u) << row;
      EXPECT_EQ(layout->offsetBytes % 4096, 0u) << row;
    }
    if (c.split && c.lines >= 2) {
      EXPECT_GE(layout->windows, 2u) << row;
    }
  }
  EXPECT_TRUE(sawLarge) << "no row has buffers large enough to be whole blocks";
}

TEST(ExternalLayoutTest, RefusesABudgetTooSmallForTheOrderAndItsPlaces) {
  struct Case {
    uint64_t budget;
    uint64_t lines;
  } cases[] = {
      {0, 0},
      {100 * kKiB, 10},
      {4 * 1000000 + 200 * kKiB, 1000000},
      {4 * 1000000, 1000000},
      {1 * kMiB, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(externalLayout(c.budget, c.lines, 100 * c.lines, 4).has_value())
        << c.budget << " bytes, " << c.lines << " lines";
  }
  // The places, 4 bytes a line, and the least buffers besides, with the
  // lists of where the buckets' parts lie.
  EXPECT_TRUE(externalLayout(4 * 1000000 + 800 * kKiB, 1000000, 100000000, 4).has_value());
}

TEST(ExternalScratchNeedTest, WhatIsHeldAtOnce) {
  // A megabyte of 100000 lines in 10 buckets, on 4 KiB blocks: the
  // buckets (every line with its newline, one more than the input's bytes
  // at most), the offsets, a last block for each file; a copy kept beside
  // the buckets, or taken by them; the places' scratch.
  struct Case {
    const char* what;
    ScratchShape shape;
    uint64_t need;
  } cases[] = {
      {"from the file",
       {1000000, 100000, 4, 10, InputCopy::kNone, 0, 4096},
       1000001 + 400000 + 4096 + 10 * 4096},
      {"a copy kept",
       {1000000, 100000, 4, 10, InputCopy::kHeld, 0, 4096},
       1000000 + 4096 + 1000001 + 400000 + 4096 + 10 * 4096},
      {"buckets over the copy",
       {1000000, 100000, 4, 10, InputCopy::kWrittenOver, 0, 4096},
       1000001 + 4096 + 400000 + 4096},
      {"places made beside",
       {1000000, 100000, 4, 10, InputCopy::kNone, 1400000, 4096},
       1000001 + 400000 + 4096 + 10 * 4096 + 1400000},
      {"all at once",
       {1000000, 100000, 4, 10, InputCopy::kHeld, 1400000, 4096},
       1000000 + 4096 + 1000001 + 400000 + 4096 + 10 * 4096 + 1400000},
      {"past 2^32 lines, large blocks",
       {60000000000, 5000000000, 8, 512, InputCopy::kNone, 0, 65536},
       60000000001 + 40000000000 + 65536 + 512 * 65536},
      {"empty", {0, 0, 4, 1, InputCopy::kNone, 0, 4096}, 1 + 4096 + 4096},
  };
  for (const Case& c : cases) EXPECT_EQ(externalScratchNeed(c.shape), c.need) << c.what;
}

}  // namespace
