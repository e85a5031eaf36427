#include "external/order.h"

#include <algorithm>
#include <new>

#include "external/order_sizing.h"
#include "external/plane_order.h"
#include "external/scratch_order.h"
#include "large_memory.h"

namespace {

constexpr uint64_t kMaxCount = uint64_t{1} << 37;

// The places made in memory are handed on in blocks of this many.
constexpr uint64_t kInMemoryBlock = uint64_t{1} << 24;

// Whether deliverPlaces() makes the places of `count` lines in memory
// within `delivery`: they are handed on a block at a time, and the sink
// copies a block.
bool placesInMemoryFit(uint64_t count, size_t placeBytes, uint64_t delivery) {
  return (count + std::min(count, kInMemoryBlock)) * placeBytes + kSpare <= delivery;
}

template <typename Place>
FileStatus placesInMemory(uint64_t n, const RandomSource& random, const PlaceSink<Place>& sink) {
  LargeArray<Place> items(n);
  shufflePlaces(std::span<Place>(items.data(), n), random);
  constexpr uint64_t kBlock = kInMemoryBlock;
  for (uint64_t first = 0; first < n; first += kBlock) {
    FileStatus status =
        sink(first, std::span<const Place>(items.data() + first, std::min(kBlock, n - first)));
    if (!status.ok()) return status;
  }
  return {};
}

// The time a line of the way by records takes on one thread, and the
// threads it gains from, as measured on 100 million lines in 170 MiB (81
// ns a line on two threads, 60 on four, 58 on fifteen): past three, its
// buckets' locks and the disk take what more would.
constexpr double kScratchSecondsALine = 160e-9;
constexpr double kScratchThreadsGained = 2.75;
// Below this many records a buffer its transfers are small, and the way by
// records slows in proportion: 40 million lines in 18 MiB (2048 records a
// buffer) took 11.3-13.6 s on four threads, 283-340 ns a line where 58 is
// the rule, and in planes 4.4 s.
constexpr double kScratchFullBuffer = 8192;

// The way deliverPlaces() takes, and its plan.
struct Way {
  enum Kind { kInMemory, kInPlanes, kThroughScratch, kNone } kind = kNone;
  PlanePlan planes;
  OrderPlan scratch;
};

// In memory where the places fit; else in planes or through scratch,
// whichever fits and is expected to be quicker.
Way chooseWay(uint64_t count, const ExternalOrderOptions& options, size_t placeBytes,
              const ExternalOrderTuning& tuning) {
  Way way;
  const uint64_t delivery =
      options.deliveryShare > 0 ? options.deliveryShare : options.memoryBudget;
  const bool fits = placesInMemoryFit(count, placeBytes, delivery);
  if (count < 2 || (fits && !tuning.alwaysScratch && !tuning.alwaysPlanes)) {
    way.kind = Way::kInMemory;
    return way;
  }
  if (!tuning.alwaysScratch) {
    way.planes = makePlanePlan(count, options.memoryBudget, delivery, options.workers, placeBytes);
  }
  if (!tuning.alwaysPlanes) {
    way.scratch = makeWorkerPlan(count, options.memoryBudget, delivery, options.workers,
                                 tuning.blockLimit, placeBytes);
  }
  const bool planes = way.planes.width > 0, scratch = way.scratch.bufferRecords > 0;
  if (planes && scratch) {
    const double scratchSeconds =
        kScratchSecondsALine * static_cast<double>(count) /
        std::min(static_cast<double>(way.scratch.threads), kScratchThreadsGained) *
        std::max(1.0, kScratchFullBuffer / static_cast<double>(way.scratch.bufferRecords));
    way.kind =
        planeSeconds(count, way.planes) <= scratchSeconds ? Way::kInPlanes : Way::kThroughScratch;
  } else if (planes || scratch) {
    way.kind = planes ? Way::kInPlanes : Way::kThroughScratch;
  }
  return way;
}

// The least size in (low, high] for which `works` holds, to 4 KiB, where
// it holds at `high` and, being monotonic, not at `low`.
template <typename Works>
uint64_t leastThatWorks(uint64_t low, uint64_t high, Works works) {
  while (high - low > 4096) {
    const uint64_t middle = low + (high - low) / 2;
    (works(middle) ? high : low) = middle;
  }
  return high;
}

}  // namespace

uint64_t externalOrderMinimumBudget(uint64_t count, unsigned workers, size_t placeBytes,
                                    const ExternalOrderTuning& tuning) {
  workers = std::max(workers, 1u);
  auto byRecords = [&](uint64_t budget) {
    return makePlan(count, budget, budget, workers, 0, placeBytes).bufferRecords > 0;
  };
  uint64_t low = kSpare, high = kSpare * 2;
  while (!byRecords(high)) {
    low = high;
    high *= 2;
  }
  high = leastThatWorks(low, high, byRecords);
  if (tuning.alwaysScratch || count < 2) return high;
  // The planes need one bit a line and a block, far less than the way
  // through scratch at small counts.
  return leastThatWorks(kSpare, high, [&](uint64_t budget) {
    return makePlanePlan(count, budget, budget, workers, placeBytes).width > 0;
  });
}

uint64_t externalOrderLeastShare(uint64_t count, unsigned workers, size_t placeBytes,
                                 uint64_t budget) {
  ExternalOrderOptions options;
  options.memoryBudget = budget;
  options.workers = workers;
  auto works = [&](uint64_t share) {
    options.deliveryShare = share;
    return chooseWay(count, options, placeBytes, {}).kind != Way::kNone;
  };
  return works(budget) ? leastThatWorks(0, budget, works) : 0;
}

// Every chunk takes an extent of the same size, and an extent read back is
// written over: the file is as long as the most chunks held at once. At
// the end of the first step it holds every draw, a record each, in the
// sum over the blocks of slots of ceil(draws of the block / records a
// buffer) chunks: at most draws / records + blocks of slots. The steps after it hold fewer records
// at once (the links are about 0.82 a draw and go into the chunks the draws leave; the periods'
// messages and the final places fewer still: measured, at most about 87% of the first step's
// chunks), but each bucket of links, one a period, may end in a chunk of its own that is not full.
// Space the file takes ahead of its writes is not counted: fallocate() falls back to the extent
// when the folder is short, and the rest is given back before the places are handed on.
uint64_t externalOrderScratchNeed(uint64_t count, const ExternalOrderOptions& options,
                                  size_t placeBytes, const ExternalOrderTuning& tuning) {
  if (count > kMaxCount || (placeBytes < 8 && count > (uint64_t{1} << 32))) return 0;
  const Way way = chooseWay(count, options, placeBytes, tuning);
  if (way.kind == Way::kInPlanes) return planeScratchBytes(count, way.planes);
  if (way.kind != Way::kThroughScratch) return 0;
  const OrderPlan& plan = way.scratch;
  const uint64_t events = 2 * count + 2;
  const uint64_t slotBlocks = (count + (uint64_t{1} << plan.slotLog) - 1) >> plan.slotLog;
  const uint64_t periods = periodCount(count, plan);
  return chunkExtentBytes(count, plan) *
         ((events + ownLinksMost(count, plan)) / plan.bufferRecords +
          std::max(slotBlocks, periods));
}

template <typename Place>
FileStatus deliverPlaces(uint64_t count, const RandomSource& random,
                         const ExternalOrderOptions& options, const PlaceSink<Place>& sink,
                         ExternalOrderStats* stats, const ExternalOrderTuning& tuning) {
  if (stats != nullptr) *stats = {};
  if (count > kMaxCount || (sizeof(Place) < 8 && count > (uint64_t{1} << 32))) {
    return FileStatus::outOfMemory();
  }
  try {
    // The places made in memory are held while they are handed on.
    const Way way = chooseWay(count, options, sizeof(Place), tuning);
    switch (way.kind) {
      case Way::kInMemory:
        if (stats != nullptr) stats->inMemory = true;
        return placesInMemory(count, random, sink);
      case Way::kInPlanes:
        return placesInPlanes<Place>(count, random, options, way.planes, sink, stats);
      case Way::kThroughScratch:
        if (stats != nullptr) stats->workers = way.scratch.threads;
        return placesThroughScratch<Place>(count, random, options, way.scratch, sink, stats);
      case Way::kNone:
        break;
    }
    return FileStatus::outOfMemory();
  } catch (const std::bad_alloc&) {
    return FileStatus::outOfMemory();
  }
}

template FileStatus deliverPlaces(uint64_t, const RandomSource&, const ExternalOrderOptions&,
                                  const PlaceSink<uint32_t>&, ExternalOrderStats*,
                                  const ExternalOrderTuning&);
template FileStatus deliverPlaces(uint64_t, const RandomSource&, const ExternalOrderOptions&,
                                  const PlaceSink<uint64_t>&, ExternalOrderStats*,
                                  const ExternalOrderTuning&);
