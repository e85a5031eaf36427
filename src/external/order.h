// The places of the lines (where each line goes in the output), for more
// lines than memory holds: the order is worked out through one scratch
// file, and comes out the same as LineOrder's. The entry point of the
// order's parts: order_sizing, order_scratch, record_buckets, stager and
// scratch_order.
#ifndef LINETOSS_EXTERNAL_ORDER_H_
#define LINETOSS_EXTERNAL_ORDER_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "file_status.h"
#include "progress.h"
#include "scratch_file.h"
#include "shuffle.h"

struct ExternalOrderOptions {
  // The most memory the work may hold at once, its threads' buffers
  // included.
  uint64_t memoryBudget = 0;
  // The most it may hold once it hands places to the sink, which then has
  // the rest of memoryBudget for its own (0: all of memoryBudget); a copy
  // of one block of places, held by the sink, is counted in it.
  uint64_t deliveryShare = 0;
  // Where the scratch file goes.
  std::string scratchFolder = "/tmp";
  // The most worker threads to divide the work among (at least one is
  // used; near the least budget, fewer than this go faster).
  unsigned workers = 1;
  // When set, the scratch goes to this file rather than to a new one in
  // scratchFolder: created beforehand when open, else created by the run;
  // on success it is handed back open, holding its space, for the caller
  // to write over (ScratchFile::rewind()); on failure it is closed.
  // Freeing the space of a large file costs time on file systems that
  // discard freed blocks at once.
  ScratchFile* handBack = nullptr;
  // When set, the work through scratch counts on it as the step "making
  // the order", up to the first places it hands on.
  Progress* progress = nullptr;
};

// What tests and measurements of the way through scratch turn, on small
// counts; a run of the tool leaves them as they are.
struct ExternalOrderTuning {
  // Caps the events, slots and lines handled at once (0: no cap).
  uint64_t blockLimit = 0;
  // Takes the way through scratch even where the places would fit in
  // memory.
  bool alwaysScratch = false;
  // Takes the way of planes where it fits, even where the places would fit
  // in memory or the way through scratch would be quicker.
  bool alwaysPlanes = false;
};

// What a run of deliverPlaces() cost.
struct ExternalOrderStats {
  bool inMemory = false;
  // For places made in planes, the bits of each plane and their number
  // (0 otherwise).
  int planeWidth = 0;
  int planePasses = 0;
  // The worker threads the work through scratch had (in planes: the
  // passes at once).
  unsigned workers = 0;
  uint64_t scratchWritten = 0;  // bytes
  uint64_t scratchRead = 0;     // bytes
  // Bytes moved by reads ahead, done while the workers were at other work.
  uint64_t scratchReadAhead = 0;
  uint64_t scratchPeak = 0;  // the most bytes the scratch file took on disk
  // Seconds of each step through scratch: the draws to their slot blocks,
  // the links of each slot block, the periods of events, the places of
  // each block of lines (the sink's time included). In planes: the passes
  // (first) and the blocks (last).
  double phaseSeconds[4] = {0, 0, 0, 0};
  double closeSeconds = 0;  // the scratch file's closing, freeing its space
};

// Called with the places of lines first .. first + places.size() - 1, in
// line order; a fault it returns ends the run with that fault.
template <typename Place>
using PlaceSink = std::function<FileStatus(uint64_t first, std::span<const Place> places)>;

// The least memoryBudget (and deliveryShare) with which deliverPlaces()
// can work through scratch or in planes (only through scratch with
// tuning.alwaysScratch) for `count` lines on `workers` worker threads:
// below it, the fixed buffers alone do not fit.
uint64_t externalOrderMinimumBudget(uint64_t count, unsigned workers, size_t placeBytes,
                                    const ExternalOrderTuning& tuning = {});

// The least deliveryShare with which deliverPlaces() works for `count`
// lines on `workers` worker threads where memoryBudget is `budget`: the
// planes are made in all of the budget and then need only a block at a
// time. 0 when no share would do.
uint64_t externalOrderLeastShare(uint64_t count, unsigned workers, size_t placeBytes,
                                 uint64_t budget);

// The part of any budget of deliverPlaces() on `workers` worker threads
// that no plan has for its arrays and buffers: its threads' stacks and
// heaps, and its small allocations.
uint64_t externalOrderFixedBytes(unsigned workers);
// The most scratch space deliverPlaces() takes at once for `count` lines
// with `options` (and `tuning`) and places of `placeBytes` bytes: no less than its
// stats' scratchPeak, and little more. 0 where it makes the places in
// memory or fails before any scratch is made.
uint64_t externalOrderScratchNeed(uint64_t count, const ExternalOrderOptions& options,
                                  size_t placeBytes, const ExternalOrderTuning& tuning = {});

// Gives `sink` the places of the lines of LineOrder(count, random) (with
// `random` as it is now): place[line] = the output place of that line,
// every line once, in line order, a block of lines at a time. Where the
// places fit the budget they are made in memory; otherwise in planes or
// through the way of records in scratch, whichever is expected to be
// quicker (see plane_order.h and scratch_order.h), through one scratch
// file in options.scratchFolder, unnamed and gone when the call returns,
// however it ends (or options.handBack, handed back). `tuning` is for
// tests and measurements. Place is uint32_t (for up to 2^32 lines) or
// uint64_t (up to 2^37 lines).
// Fails with kMemory when the budget is below the fixed buffers (see
// externalOrderMinimumBudget(), before any scratch is made) or the count
// is beyond 2^37 (2^32 for 32-bit places), with kScratch and the errno when
// the scratch file cannot be made, written or read, and with whatever fault
// `sink` returns.
template <typename Place>
FileStatus deliverPlaces(uint64_t count, const RandomSource& random,
                         const ExternalOrderOptions& options, const PlaceSink<Place>& sink,
                         ExternalOrderStats* stats = nullptr,
                         const ExternalOrderTuning& tuning = {});

extern template FileStatus deliverPlaces(uint64_t, const RandomSource&, const ExternalOrderOptions&,
                                         const PlaceSink<uint32_t>&, ExternalOrderStats*,
                                         const ExternalOrderTuning&);
extern template FileStatus deliverPlaces(uint64_t, const RandomSource&, const ExternalOrderOptions&,
                                         const PlaceSink<uint64_t>&, ExternalOrderStats*,
                                         const ExternalOrderTuning&);

#endif  // LINETOSS_EXTERNAL_ORDER_H_
