// The order through scratch itself: the places of the lines of a shuffle
// too large for memory, worked out in the scratch file from the pattern of
// the shuffle's reads and writes.
//
// The shuffle is 2n + 2 events, each made of at most four steps on the
// array, in this order:
//   step 0, "random read":  read the drawn slot d (pass's opening event: the
//                           saved value);
//   step 1, "sweep write":  write the value of step 0 to the slot the sweep
//                           left (absent in the opening event);
//   step 2, "sweep read":   read the slot the sweep is at (absent in the
//                           closing event);
//   step 3, "random write": write the value of step 2 to d (in the closing
//                           event, the saved value).
// Event e is event k = e of the forward pass for e <= n, and event
// k = e - n - 1 of the backward pass after it; the sweep is at slot k going
// forward and at n - 1 - k going back. Every read takes the value of the
// latest write to its slot, or the slot's own line when nothing was written
// there yet. The draws depend on the seed and n alone, so the whole pattern
// of reads and writes is known before any value is:
//  1. every draw is made, and sent to the scratch bucket of its block of
//     slots;
//  2. each block of slots in turn lays its slots' steps out in time, and
//     links each write to the reads that take its value (at most two) or,
//     for a slot's last write, to the slot as the value's final place; the
//     links go to the bucket of the writer's period of events;
//  3. the periods in time order work out their values: each read has its
//     value from a message of an earlier period, from a write of its own
//     period, or is its slot's line; each write's value goes on through its
//     links, as a message to a later period or as a final place, to the
//     bucket of its line's block;
//  4. each block of lines gathers its places and hands them on.
// In memory every record is 64 bits, an offset within a block or period
// (up to 24 bits) above a number of up to 40 bits; in the file it is packed
// to the bits its two fields need for the count of lines at hand.
#ifndef LINETOSS_EXTERNAL_SCRATCH_ORDER_H_
#define LINETOSS_EXTERNAL_SCRATCH_ORDER_H_

#include <cstdint>

#include "external/order.h"
#include "external/order_sizing.h"
#include "file_status.h"
#include "shuffle.h"

// Gives `sink` the places of the `n` lines of LineOrder(n, random), a
// block of 2^plan.lineLog lines at a time, worked out through one scratch
// file, cut as `plan` says (a plan with buffers); the scratch goes to
// options.handBack or to options.scratchFolder, as deliverPlaces() says.
// Fails with kScratch and the errno when the scratch file cannot be made,
// written or read, and with whatever fault `sink` returns.
template <typename Place>
FileStatus placesThroughScratch(uint64_t n, const RandomSource& random,
                                const ExternalOrderOptions& options, const OrderPlan& plan,
                                const PlaceSink<Place>& sink, ExternalOrderStats* stats);

extern template FileStatus placesThroughScratch(uint64_t, const RandomSource&,
                                                const ExternalOrderOptions&, const OrderPlan&,
                                                const PlaceSink<uint32_t>&, ExternalOrderStats*);
extern template FileStatus placesThroughScratch(uint64_t, const RandomSource&,
                                                const ExternalOrderOptions&, const OrderPlan&,
                                                const PlaceSink<uint64_t>&, ExternalOrderStats*);

#endif  // LINETOSS_EXTERNAL_SCRATCH_ORDER_H_
