#include "external/order.h"

#include <algorithm>
#include <new>

#include "external/order_sizing.h"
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

}  // namespace

uint64_t externalOrderMinimumBudget(uint64_t count, unsigned workers, size_t placeBytes) {
  workers = std::max(workers, 1u);
  uint64_t low = kSpare, high = kSpare * 2;
  while (makePlan(count, high, high, workers, 0, placeBytes).bufferRecords == 0) {
    low = high;
    high *= 2;
  }
  while (high - low > 4096) {
    uint64_t middle = low + (high - low) / 2;
    if (makePlan(count, middle, middle, workers, 0, placeBytes).bufferRecords == 0) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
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
  const uint64_t delivery =
      options.deliveryShare > 0 ? options.deliveryShare : options.memoryBudget;
  if (count < 2 || (!tuning.alwaysScratch && placesInMemoryFit(count, placeBytes, delivery)))
    return 0;
  const OrderPlan plan = makeWorkerPlan(count, options.memoryBudget, delivery, options.workers,
                                        tuning.blockLimit, placeBytes);
  if (plan.bufferRecords == 0) return 0;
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
    const uint64_t delivery =
        options.deliveryShare > 0 ? options.deliveryShare : options.memoryBudget;
    if (count < 2 || (!tuning.alwaysScratch && placesInMemoryFit(count, sizeof(Place), delivery))) {
      if (stats != nullptr) stats->inMemory = true;
      return placesInMemory(count, random, sink);
    }
    const OrderPlan plan = makeWorkerPlan(count, options.memoryBudget, delivery, options.workers,
                                          tuning.blockLimit, sizeof(Place));
    if (plan.bufferRecords == 0) return FileStatus::outOfMemory();
    if (stats != nullptr) stats->workers = plan.threads;
    return placesThroughScratch<Place>(count, random, options, plan, sink, stats);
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
