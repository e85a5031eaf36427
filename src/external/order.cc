#include "external/order.h"

#include <algorithm>
#include <new>

#include "external/order_sizing.h"
#include "external/scratch_order.h"
#include "large_memory.h"

namespace {

constexpr uint64_t kMaxCount = uint64_t{1} << 37;

template <typename Place>
FileStatus placesInMemory(uint64_t n, const RandomSource& random, const PlaceSink<Place>& sink) {
  LargeArray<Place> items(n);
  shufflePlaces(std::span<Place>(items.data(), n), random);
  constexpr uint64_t kBlock = uint64_t{1} << 24;
  for (uint64_t first = 0; first < n; first += kBlock) {
    FileStatus status = sink(first, std::span<const Place>(items.data() + first, std::min(kBlock, n - first)));
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace

uint64_t externalOrderMinimumBudget(uint64_t count, unsigned threads, size_t placeBytes) {
  threads = std::max(threads, 1u);
  uint64_t low = kSpare, high = kSpare * 2;
  while (makePlan(count, high, high, threads, 0, placeBytes).bufferRecords == 0) {
    low = high;
    high *= 2;
  }
  while (high - low > 4096) {
    uint64_t middle = low + (high - low) / 2;
    if (makePlan(count, middle, middle, threads, 0, placeBytes).bufferRecords == 0) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

template <typename Place>
FileStatus deliverPlaces(uint64_t count, const RandomSource& random,
                         const ExternalOrderSettings& settings, const PlaceSink<Place>& sink,
                         ExternalOrderStats* stats, const ExternalOrderTuning& tuning) {
  if (stats != nullptr) *stats = {};
  if (count > kMaxCount || (sizeof(Place) < 8 && count > (uint64_t{1} << 32))) {
    return FileStatus::outOfMemory();
  }
  try {
    // The places made in memory are held while they are handed on.
    const uint64_t delivery = settings.deliveryBudget > 0 ? settings.deliveryBudget : settings.memoryBudget;
    if (count < 2 || (!tuning.alwaysScratch && count * sizeof(Place) + count / 8 + kSpare <= delivery)) {
      if (stats != nullptr) stats->inMemory = true;
      return placesInMemory(count, random, sink);
    }
    OrderPlan plan = makePlan(count, settings.memoryBudget, delivery, std::max(settings.threads, 1u),
                              tuning.blockLimit, sizeof(Place));
    if (plan.bufferRecords == 0) return FileStatus::outOfMemory();
    return placesThroughScratch<Place>(count, random, settings, plan, sink, stats);
  } catch (const std::bad_alloc&) {
    return FileStatus::outOfMemory();
  }
}

template FileStatus deliverPlaces(uint64_t, const RandomSource&, const ExternalOrderSettings&,
                                  const PlaceSink<uint32_t>&, ExternalOrderStats*,
                                  const ExternalOrderTuning&);
template FileStatus deliverPlaces(uint64_t, const RandomSource&, const ExternalOrderSettings&,
                                  const PlaceSink<uint64_t>&, ExternalOrderStats*,
                                  const ExternalOrderTuning&);
