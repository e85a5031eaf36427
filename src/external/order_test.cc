#include "external/order.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "external/order_sizing.h"
#include "shuffle.h"
#include "testing/reference_shuffle.h"
#include "testing/test_folder.h"
#include "write_behind.h"

namespace {

class DeliverPlacesTest : public TestFolder {
 protected:
  // The places deliverPlaces() hands out, checking that the blocks come in
  // line order, one after another, and that they cover every line.
  template <typename Place>
  FileStatus collect(uint64_t n, uint32_t seed, const ExternalOrderOptions& options,
                     std::vector<Place>& places, ExternalOrderStats* stats = nullptr,
                     const ExternalOrderTuning& tuning = {}) {
    RandomSource random;
    random.seed(seed);
    places.clear();
    PlaceSink<Place> sink = [&](uint64_t first, std::span<const Place> block) {
      EXPECT_EQ(first, places.size()) << "blocks out of order";
      places.insert(places.end(), block.begin(), block.end());
      return FileStatus{};
    };
    FileStatus status = deliverPlaces<Place>(n, random, options, sink, stats, tuning);
    if (status.ok()) {
      EXPECT_EQ(places.size(), n);
    }
    return status;
  }

  ExternalOrderOptions scratchOptions(unsigned threads = 2) {
    ExternalOrderOptions options;
    options.memoryBudget = uint64_t{64} << 20;
    options.scratchFolder = dir_;
    options.workers = threads;
    return options;
  }

  // The way through scratch, in blocks of at most `blockLimit` (0: as the
  // budget allows).
  static ExternalOrderTuning scratchWay(uint64_t blockLimit) { return {blockLimit, true}; }

  // The ways the places are made outside memory, for the tests that hold
  // for both: by records through scratch (in small blocks, so many
  // chunks), and in planes.
  struct Way {
    const char* name;
    ExternalOrderTuning tuning;
  };
  static constexpr Way kWays[] = {{"through scratch", {1024, true, false}},
                                  {"in planes", {0, false, true}}};
};

const uint32_t kSeeds[] = {0, 1, 0x80000000u, 0xFFFFFFFFu};

TEST_F(DeliverPlacesTest, MatchesInMemoryOrderAtEverySmallSize) {
  // Blocks of one, two and eight: a period of a single event, slots and
  // lines a block each, and a few of each in one.
  for (uint64_t limit : {1u, 2u, 8u}) {
    for (uint32_t seed : kSeeds) {
      for (uint64_t n = 2; n <= 50; ++n) {
        std::vector<uint32_t> got;
        ExternalOrderStats stats;
        FileStatus status = collect(n, seed, scratchOptions(), got, &stats, scratchWay(limit));
        ASSERT_TRUE(status.ok()) << "n " << n << ", seed " << seed << ", blocks of " << limit;
        ASSERT_FALSE(stats.inMemory);
        ASSERT_EQ(got, referencePlaces<uint32_t>(n, seed))
            << "n " << n << ", seed " << seed << ", blocks of " << limit;
      }
    }
  }
  EXPECT_TRUE(names().empty()) << "scratch left behind";
}

TEST_F(DeliverPlacesTest, MatchesInMemoryOrderAtRandomSizes) {
  std::mt19937_64 pick(18);
  struct Case {
    uint64_t n;
    uint64_t blockLimit;
    unsigned threads;
  };
  std::vector<Case> cases = {{1000, 16, 1}, {65537, 1024, 3}, {3000000, 1 << 16, 2}};
  for (int i = 0; i < 6; ++i) {
    uint64_t n = 2 + pick() % 400000;
    cases.push_back({n, uint64_t{1} << (4 + pick() % 12), 1 + static_cast<unsigned>(pick() % 4)});
  }
  size_t row = 0;
  for (const Case& c : cases) {
    uint32_t seed = kSeeds[row++ % 4];
    std::vector<uint32_t> got;
    ExternalOrderStats stats;
    FileStatus status =
        collect(c.n, seed, scratchOptions(c.threads), got, &stats, scratchWay(c.blockLimit));
    std::string what = "n " + std::to_string(c.n) + ", seed " + std::to_string(seed) +
                       ", blocks of " + std::to_string(c.blockLimit) + ", threads " +
                       std::to_string(c.threads);
    ASSERT_TRUE(status.ok()) << what;
    ASSERT_EQ(got, referencePlaces<uint32_t>(c.n, seed)) << what;
    EXPECT_GT(stats.scratchWritten, 0u) << what;
    EXPECT_EQ(stats.scratchRead, stats.scratchWritten) << what << ": every record is read once";
  }
}

// With a budget that holds most of a period beside its work, the next
// block of slots and period are read while the workers are at one: the
// places are the same, and every record is still read once.
TEST_F(DeliverPlacesTest, ReadAheadMatchesInMemoryOrder) {
  struct Case {
    uint64_t n;
    uint64_t blockLimit;
    unsigned threads;
  } cases[] = {{300000, 1 << 12, 1}, {1000000, 1 << 16, 3}, {2000000, 1 << 18, 2}};
  size_t row = 0;
  for (const Case& c : cases) {
    uint32_t seed = kSeeds[row++ % 4];
    ExternalOrderOptions options = scratchOptions(c.threads);
    options.memoryBudget = uint64_t{96} << 20;
    std::vector<uint32_t> got;
    ExternalOrderStats stats;
    FileStatus status = collect(c.n, seed, options, got, &stats, scratchWay(c.blockLimit));
    const std::string what = "n " + std::to_string(c.n) + ", blocks of " +
                             std::to_string(c.blockLimit) + ", threads " +
                             std::to_string(c.threads);
    ASSERT_TRUE(status.ok()) << what;
    ASSERT_EQ(got, referencePlaces<uint32_t>(c.n, seed)) << what;
    EXPECT_GT(stats.scratchReadAhead, 0u) << what << ": nothing was read ahead";
    EXPECT_EQ(stats.scratchRead, stats.scratchWritten) << what << ": every record is read once";
  }
}

TEST_F(DeliverPlacesTest, WidePlacesMatch) {
  for (uint64_t n : {2u, 3u, 17u, 5000u}) {
    std::vector<uint64_t> got;
    ASSERT_TRUE(collect(n, 99, scratchOptions(), got, nullptr, scratchWay(4)).ok()) << "n " << n;
    ASSERT_EQ(got, referencePlaces<uint64_t>(n, 99)) << "n " << n;
  }
}

TEST_F(DeliverPlacesTest, KeptScratchFileComesBackWithItsSpace) {
  for (const Way& way : kWays) {
    for (bool made : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (made ? ", made beforehand" : ""));
      ScratchFile file;
      if (made) {
        ASSERT_TRUE(file.create(dir_).ok());
      }
      ExternalOrderOptions options = scratchOptions();
      options.handBack = &file;
      std::vector<uint32_t> got;
      ASSERT_TRUE(collect(200000, 8, options, got, nullptr, way.tuning).ok());
      EXPECT_EQ(got, referencePlaces<uint32_t>(200000, 8));
      ASSERT_GE(file.descriptor(), 0);
      struct stat st;
      ASSERT_EQ(fstat(file.descriptor(), &st), 0);
      EXPECT_GT(st.st_blocks, 0) << "the space was given up";
      EXPECT_EQ(fcntl(file.descriptor(), F_GETFL) & O_DIRECT, 0) << "still direct";
      // The caller writes over it as over any scratch file.
      file.rewind();
      EXPECT_TRUE(file.append("a few bytes").ok());
    }
  }
  EXPECT_TRUE(names().empty()) << "scratch left behind";
}

TEST_F(DeliverPlacesTest, InMemoryWhenThePlacesFit) {
  struct Case {
    uint64_t n;
    uint64_t budget;
    bool inMemory;
  } cases[] = {
      {0, 0, true},
      {1, 0, true},
      {100000, uint64_t{64} << 20, true},
      {100000, uint64_t{1} << 20, false},
  };
  for (const Case& c : cases) {
    ExternalOrderOptions options;
    options.memoryBudget = c.budget;
    options.scratchFolder = dir_;
    options.workers = 2;
    std::vector<uint32_t> got;
    ExternalOrderStats stats;
    FileStatus status = collect(c.n, 3, options, got, &stats);
    if (c.n >= 2 && !c.inMemory && c.budget < externalOrderMinimumBudget(c.n, 2, 4)) {
      EXPECT_EQ(status.fault, FileStatus::kMemory) << "n " << c.n;
      continue;
    }
    ASSERT_TRUE(status.ok()) << "n " << c.n << ", budget " << c.budget;
    EXPECT_EQ(stats.inMemory, c.inMemory) << "n " << c.n << ", budget " << c.budget;
    EXPECT_EQ(got, referencePlaces<uint32_t>(c.n, 3)) << "n " << c.n;
  }
}

TEST_F(DeliverPlacesTest, BudgetBelowTheBuffersIsMemoryFault) {
  const uint64_t n = 50000000;
  uint64_t least = externalOrderMinimumBudget(n, 4, 4);
  EXPECT_GT(least, uint64_t{2} << 20);
  EXPECT_LT(least, uint64_t{64} << 20) << "the least budget grows out of proportion";
  ExternalOrderOptions options;
  options.memoryBudget = least - 8192;
  options.scratchFolder = dir_ + "/missing";  // nothing may be tried there
  options.workers = 4;
  RandomSource random;
  random.seed(1);
  bool called = false;
  PlaceSink<uint32_t> sink = [&](uint64_t, std::span<const uint32_t>) {
    called = true;
    return FileStatus{};
  };
  FileStatus status = deliverPlaces<uint32_t>(n, random, options, sink);
  EXPECT_EQ(status.fault, FileStatus::kMemory);
  EXPECT_FALSE(called);
}

TEST_F(DeliverPlacesTest, LeastBudgetWorks) {
  const uint64_t n = 500000;
  ExternalOrderOptions options = scratchOptions(2);
  options.memoryBudget = externalOrderMinimumBudget(n, 2, 4, scratchWay(0));
  std::vector<uint32_t> got;
  ExternalOrderStats stats;
  ASSERT_TRUE(collect(n, 0xFFFFFFFFu, options, got, &stats, scratchWay(0)).ok())
      << "budget " << options.memoryBudget;
  EXPECT_FALSE(stats.inMemory);
  EXPECT_EQ(got, referencePlaces<uint32_t>(n, 0xFFFFFFFFu));
  options.memoryBudget -= 8192;
  EXPECT_EQ(collect(n, 0xFFFFFFFFu, options, got, nullptr, scratchWay(0)).fault,
            FileStatus::kMemory);
}

TEST_F(DeliverPlacesTest, FewerWorkersNearTheLeastBudget) {
  // Near the least budget of many threads, each thread's share leaves the
  // buckets buffers of a page or two: the run takes fewer threads, with
  // buffers at least a third larger, and the places are the same. With
  // buffers of 16 KiB or more, or below the least budget (refused), it
  // keeps them all.
  const uint64_t n = 500000;
  const unsigned threads = 8;
  const uint64_t least = externalOrderMinimumBudget(n, threads, 4, scratchWay(0));
  uint64_t fewerAt = 0;
  for (uint64_t budget = least; budget < 2 * least; budget += least / 16) {
    const unsigned workers = makeWorkerPlan(n, budget, budget, threads, 0, 4).threads;
    const uint64_t all = makePlan(n, budget, budget, threads, 0, 4).bufferRecords;
    ASSERT_GT(all, 0u) << "budget " << budget;
    EXPECT_GE(workers, 2u) << "budget " << budget;
    EXPECT_LE(workers, threads) << "budget " << budget;
    if (all >= 2048) {
      EXPECT_EQ(workers, threads) << "budget " << budget << ": buffers of " << all << " records";
    }
    if (workers < threads) {
      EXPECT_GE(3 * makePlan(n, budget, budget, workers, 0, 4).bufferRecords, 4 * all)
          << "budget " << budget;
      if (fewerAt == 0) fewerAt = budget;
    }
  }
  ASSERT_NE(fewerAt, 0u) << "no budget near the least takes fewer threads";
  const uint64_t roomy = uint64_t{256} << 20;
  EXPECT_EQ(makeWorkerPlan(n, roomy, roomy, threads, 0, 4).threads, threads);
  EXPECT_EQ(makeWorkerPlan(n, least - 8192, least - 8192, threads, 0, 4).threads, threads);
  EXPECT_EQ(makeWorkerPlan(n, fewerAt, fewerAt, 1, 0, 4).threads, 1u);
  EXPECT_EQ(makeWorkerPlan(n, fewerAt, fewerAt, 0, 0, 4).threads, 1u);

  ExternalOrderOptions options = scratchOptions(threads);
  for (uint64_t budget : {fewerAt, roomy}) {
    options.memoryBudget = budget;
    std::vector<uint32_t> got;
    ExternalOrderStats stats;
    ASSERT_TRUE(collect(n, 7, options, got, &stats, scratchWay(0)).ok()) << "budget " << budget;
    EXPECT_FALSE(stats.inMemory);
    EXPECT_EQ(stats.workers, makeWorkerPlan(n, budget, budget, threads, 0, 4).threads)
        << "budget " << budget;
    EXPECT_EQ(got, referencePlaces<uint32_t>(n, 7)) << "budget " << budget;
  }
}

TEST_F(DeliverPlacesTest, BlocksHandedOnFitTheDeliveryBudget) {
  // The work has the whole budget until it hands places on; the blocks of
  // lines it then holds fit the smaller share, and the places are the same.
  // Places that fit the whole budget but not the share are not made in
  // memory either: they would all be held while handed on.
  const uint64_t n = 3000000;
  ExternalOrderOptions options = scratchOptions(2);
  options.memoryBudget = uint64_t{48} << 20;
  options.deliveryShare = externalOrderMinimumBudget(n, 2, 4);
  RandomSource random;
  random.seed(5);
  uint64_t largest = 0, next = 0;
  bool inOrder = true;
  std::vector<uint32_t> got(n);
  PlaceSink<uint32_t> sink = [&](uint64_t first, std::span<const uint32_t> block) {
    inOrder = inOrder && first == next;
    next = first + block.size();
    largest = std::max<uint64_t>(largest, block.size());
    std::copy(block.begin(), block.end(), got.begin() + static_cast<ptrdiff_t>(first));
    return FileStatus{};
  };
  ASSERT_TRUE(deliverPlaces<uint32_t>(n, random, options, sink).ok());
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, n);
  // A block's places, the records they are gathered from and a copy.
  EXPECT_LE(largest * (4 + 8 + 4), options.deliveryShare) << "a block of " << largest << " lines";
  EXPECT_EQ(got, referencePlaces<uint32_t>(n, 5));
}

TEST_F(DeliverPlacesTest, LeastShareWorks) {
  // Made in planes in the whole budget before any is handed on, the
  // places then need only their blocks: the least share is far below
  // the budget, works, and a page less does not. None where no way works.
  const uint64_t n = 3000000, budget = uint64_t{16} << 20;
  ExternalOrderOptions options = scratchOptions(2);
  options.memoryBudget = budget;
  options.deliveryShare = externalOrderLeastShare(n, 2, 4, budget);
  EXPECT_GT(options.deliveryShare, 0u);
  EXPECT_LT(options.deliveryShare, budget / 8);
  std::vector<uint32_t> got;
  ASSERT_TRUE(collect(n, 6, options, got).ok()) << "share " << options.deliveryShare;
  EXPECT_EQ(got, referencePlaces<uint32_t>(n, 6));
  options.deliveryShare -= 8192;
  EXPECT_EQ(collect(n, 6, options, got).fault, FileStatus::kMemory);
  EXPECT_EQ(externalOrderLeastShare(10000000, 2, 4, uint64_t{1} << 20), 0u);
}

TEST_F(DeliverPlacesTest, TheWayExpectedQuickerIsTaken) {
  // Which way a run takes shows in the scratch it needs: the planes a few
  // bytes a line, the records some forty. Rows where one way is known to
  // be far quicker: in a small budget the records' buffers are small and
  // they slow by several times (40M lines in 18 MiB: 11-14 s, in planes
  // 4.4 s); at 400M lines the planes would take one or two bits in each
  // of some twenty passes.
  struct Row {
    uint64_t lines;
    uint64_t budgetMiB;
    unsigned workers;
    bool planes;
  };
  const Row rows[] = {{40000000, 18, 8, true},
                      {10000000, 8, 2, true},
                      {100000000, 170, 2, true},
                      {419430400, 180, 2, false},
                      {419430400, 180, 15, false}};
  for (const Row& row : rows) {
    ExternalOrderOptions options = scratchOptions(row.workers);
    options.memoryBudget = row.budgetMiB << 20;
    const uint64_t need = externalOrderScratchNeed(row.lines, options, 4);
    ASSERT_GT(need, 0u) << row.lines << " lines in " << row.budgetMiB << " MiB";
    EXPECT_EQ(need < 8 * row.lines, row.planes)
        << row.lines << " lines in " << row.budgetMiB << " MiB on " << row.workers
        << " workers: " << need / row.lines << " bytes a line";
  }
}

TEST_F(DeliverPlacesTest, ScratchNeedBoundsWhatTheFileTakes) {
  // From few large chunks to many small ones (a least budget, whose
  // chunks are mostly a page of padding), with and without the threads
  // that write through direct I/O and take the file's space ahead of
  // them; and the places of the program's own runs, the blocks of lines
  // sized to half the budget.
  // Over by at most a chunk a bucket: a part of the peak (`over`) that is
  // small where the chunks are many, and larger where they are few (n
  // 70000 at 10 MiB has ten extents at most, three of them partial).
  struct Case {
    uint64_t n;
    uint64_t budget;
    uint64_t delivery;
    unsigned threads;
    uint64_t blockLimit;
    uint64_t over;  // the need is at most the peak and this part of it
  } cases[] = {
      {5000, 64 << 20, 0, 1, 16, 8},          {70000, 10 << 20, 0, 4, 0, 3},
      {200000, 64 << 20, 0, 2, 4096, 8},      {1000000, 9 << 20, 0, 4, 0, 8},
      {1500000, 64 << 20, 32 << 20, 3, 0, 8},
  };
  for (const Case& c : cases) {
    const std::string row = "n " + std::to_string(c.n) + ", budget " + std::to_string(c.budget);
    ExternalOrderOptions options = scratchOptions(c.threads);
    options.memoryBudget = c.budget;
    options.deliveryShare = c.delivery;
    const ExternalOrderTuning tuning = scratchWay(c.blockLimit);
    const uint64_t need = externalOrderScratchNeed(c.n, options, 4, tuning);
    // The file, kept, is looked at while the places are handed on, when
    // nothing more is written to it.
    ScratchFile file;
    ASSERT_TRUE(file.create(dir_).ok());
    const int fd = file.descriptor();
    options.handBack = &file;
    uint64_t held = 0;
    RandomSource random;
    random.seed(11);
    PlaceSink<uint32_t> sink = [&](uint64_t, std::span<const uint32_t>) {
      struct stat st;
      if (fstat(fd, &st) == 0)
        held = std::max<uint64_t>(held, static_cast<uint64_t>(st.st_blocks) * 512);
      return FileStatus{};
    };
    ExternalOrderStats stats;
    ASSERT_TRUE(deliverPlaces<uint32_t>(c.n, random, options, sink, &stats, tuning).ok()) << row;
    ASSERT_FALSE(stats.inMemory) << row;
    EXPECT_LE(stats.scratchPeak, need) << row;
    EXPECT_LE(need, stats.scratchPeak + stats.scratchPeak / c.over)
        << row << ": far above the peak";
    EXPECT_LE(held, need) << row << ": the space taken ahead was kept";
  }
  // Where the places and the sink's copy of a block do not fit, the way
  // through scratch is taken by itself, and its scratch is counted: here
  // the places alone would fit.
  {
    const uint64_t n = 1000000;
    ExternalOrderOptions options = scratchOptions();
    options.memoryBudget = uint64_t{6} << 20;
    const uint64_t need = externalOrderScratchNeed(n, options, 4);
    std::vector<uint32_t> got;
    ExternalOrderStats stats;
    ASSERT_TRUE(collect(n, 3, options, got, &stats).ok());
    ASSERT_FALSE(stats.inMemory);
    EXPECT_GT(stats.scratchPeak, 0u);
    EXPECT_LE(stats.scratchPeak, need);
  }
  // None where the places are made in memory, or cannot be made at all.
  ExternalOrderOptions options;
  options.memoryBudget = uint64_t{64} << 20;
  EXPECT_EQ(externalOrderScratchNeed(100000, options, 4), 0u);
  EXPECT_EQ(externalOrderScratchNeed(1, options, 4), 0u);
  options.memoryBudget = externalOrderMinimumBudget(50000000, 1, 4) - 8192;
  EXPECT_EQ(externalOrderScratchNeed(50000000, options, 4), 0u);
}

TEST_F(DeliverPlacesTest, CountsItsProgress) {
  const uint64_t n = 200000;
  Progress progress;
  ExternalOrderOptions options = scratchOptions();
  options.progress = &progress;
  std::vector<uint32_t> got;
  ASSERT_TRUE(collect(n, 3, options, got, nullptr, scratchWay(4096)).ok());
  Progress::Reading reading = progress.read();
  ASSERT_NE(reading.step, nullptr);
  EXPECT_STREQ(reading.step, "making the order");
  // The draws and the events of the periods (2n + 2 each), and the slots.
  EXPECT_EQ(reading.total, 2 * (2 * n + 2) + n);
  EXPECT_EQ(reading.done, reading.total);
}

TEST_F(DeliverPlacesTest, ScratchWrittenThroughThePageCacheCountsInTheBoundOfUnsentBytes) {
  // A count this small writes its scratch through the page cache.
  const uint64_t n = 50000;
  for (uint64_t bound : {UINT64_MAX, uint64_t{64} << 10}) {
    WriteBehind::limitUnsent(bound);
    uint64_t most = 0;
    RandomSource random;
    random.seed(4);
    PlaceSink<uint32_t> sink = [&](uint64_t, std::span<const uint32_t>) {
      most = std::max(most, WriteBehind::unsent());
      return FileStatus{};
    };
    ASSERT_TRUE(
        deliverPlaces<uint32_t>(n, random, scratchOptions(), sink, nullptr, scratchWay(1024)).ok());
    if (bound == UINT64_MAX) {
      EXPECT_GT(most, 0u) << "the scratch is not counted";
    } else {
      EXPECT_LE(most, bound);
    }
    EXPECT_EQ(WriteBehind::unsent(), 0u) << "counted still";
  }
  WriteBehind::limitUnsent(UINT64_MAX);
}

TEST_F(DeliverPlacesTest, ScratchFaults) {
  for (const Way& way : kWays) {
    RandomSource random;
    random.seed(2);
    PlaceSink<uint32_t> sink = [](uint64_t, std::span<const uint32_t>) { return FileStatus{}; };
    ExternalOrderOptions options = scratchOptions();
    options.scratchFolder = dir_ + "/missing";
    FileStatus status = deliverPlaces<uint32_t>(100000, random, options, sink, nullptr, way.tuning);
    EXPECT_EQ(status.fault, FileStatus::kScratch) << way.name;
    EXPECT_EQ(status.error, ENOENT) << way.name;
  }
}

TEST_F(DeliverPlacesTest, SinkFaultEndsTheRun) {
  for (const Way& way : kWays) {
    // Blocks of 32768 lines at least in planes: three of them.
    const uint64_t n = 80000;
    RandomSource random;
    random.seed(2);
    int blocks = 0;
    PlaceSink<uint32_t> sink = [&](uint64_t, std::span<const uint32_t>) {
      return ++blocks == 2 ? FileStatus::writeError(EPIPE) : FileStatus{};
    };
    ExternalOrderOptions options = scratchOptions();
    if (way.tuning.alwaysPlanes) options.deliveryShare = uint64_t{1} << 20;
    FileStatus status = deliverPlaces<uint32_t>(n, random, options, sink, nullptr, way.tuning);
    EXPECT_EQ(status.fault, FileStatus::kWrite) << way.name;
    EXPECT_EQ(status.error, EPIPE) << way.name;
    EXPECT_EQ(blocks, 2) << way.name;
    EXPECT_TRUE(names().empty()) << way.name << ": scratch left behind";
  }
}

TEST_F(DeliverPlacesTest, FullScratchFolderFailsAndLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  std::string folder = dir_ + "/small";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct statvfs before;
  ASSERT_EQ(statvfs(folder.c_str(), &before), 0);
  // 400000 lines take several MB of scratch through scratch, and 1.6 MB
  // in planes: past the 1 MB there.
  for (const Way& way : kWays) {
    ExternalOrderOptions options = scratchOptions();
    options.scratchFolder = folder;
    RandomSource random;
    random.seed(3);
    bool called = false;
    PlaceSink<uint32_t> sink = [&](uint64_t, std::span<const uint32_t>) {
      called = true;
      return FileStatus{};
    };
    FileStatus status = deliverPlaces<uint32_t>(400000, random, options, sink, nullptr, way.tuning);
    struct statvfs after;
    EXPECT_EQ(statvfs(folder.c_str(), &after), 0);
    EXPECT_EQ(status.fault, FileStatus::kScratch) << way.name;
    EXPECT_EQ(status.error, ENOSPC) << way.name;
    EXPECT_FALSE(called) << way.name;
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << way.name << ": scratch left behind";
    EXPECT_EQ(after.f_bfree, before.f_bfree) << way.name << ": scratch space still held";
  }
  umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace
