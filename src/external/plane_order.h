// The places of the lines worked out a few bits at a time, for more lines
// than memory holds the places of: each pass runs the shuffle's inverse
// on one field of every place's bits (a plane: 1 to 16 bits a line,
// packed), and writes the plane to scratch; the places are then put
// together from the planes, a block of lines at a time. Each pass makes
// the 2n + 2 draws again, so the passes cost n times their number, but
// while the planes are wide they are few, and the scratch holds only the
// places' own bits: 3 to 5 bytes a line each way.
#ifndef LINETOSS_EXTERNAL_PLANE_ORDER_H_
#define LINETOSS_EXTERNAL_PLANE_ORDER_H_

#include <cstddef>
#include <cstdint>

#include "external/order.h"
#include "file_status.h"
#include "shuffle.h"

// How the places of n lines are cut into planes.
struct PlanePlan {
  int width = 0;            // bits of each place in a plane: 1, 2, 4, 8 or 16 (0: none fits)
  int passes = 0;           // planes, one a pass
  unsigned concurrent = 0;  // passes at once, each on a thread and a plane of its own
  uint64_t blockLines = 0;  // lines of each block handed on (the last may have fewer)
};

// The bytes of a plane of `n` lines of `width` bits, in whole pages.
uint64_t planeBytes(uint64_t n, int width);

// The plan for `n` lines (at least 2) that is quickest by planeSeconds()
// with its passes within `budget` and its blocks handed on, with a copy
// of each held by the sink, within `delivery`, on up to `threads`
// threads; a plan of width 0 when none fits.
PlanePlan makePlanePlan(uint64_t n, uint64_t budget, uint64_t delivery, unsigned threads,
                        size_t placeBytes);

// The seconds the passes of `plan` take for `n` lines, and the putting
// together of the places, as measured on planes in and out of the
// processor's caches.
double planeSeconds(uint64_t n, const PlanePlan& plan);

// The scratch space the planes take: every plane, whole.
inline uint64_t planeScratchBytes(uint64_t n, const PlanePlan& plan) {
  return planeBytes(n, plan.width) * static_cast<uint64_t>(plan.passes);
}

// Gives `sink` the places of the `n` lines of LineOrder(n, random), a
// block of plan.blockLines lines at a time, made as `plan` says, through
// one scratch file: options.handBack when set (made there when it is not
// open, and handed back open, holding its space, out of direct I/O), else
// a file of its own in options.scratchFolder, gone when the call returns.
// The planes go around the page cache where the file system allows and
// `tryDirect` is set; through it, the disk is set to write them every few
// MiB (WriteBehind). Fails with kScratch and the errno when the file
// cannot be made, written or read, and with whatever fault `sink` returns.
template <typename Place>
FileStatus placesInPlanes(uint64_t n, const RandomSource& random,
                          const ExternalOrderOptions& options, const PlanePlan& plan,
                          const PlaceSink<Place>& sink, ExternalOrderStats* stats,
                          bool tryDirect = true);

extern template FileStatus placesInPlanes(uint64_t, const RandomSource&,
                                          const ExternalOrderOptions&, const PlanePlan&,
                                          const PlaceSink<uint32_t>&, ExternalOrderStats*, bool);
extern template FileStatus placesInPlanes(uint64_t, const RandomSource&,
                                          const ExternalOrderOptions&, const PlanePlan&,
                                          const PlaceSink<uint64_t>&, ExternalOrderStats*, bool);

#endif  // LINETOSS_EXTERNAL_PLANE_ORDER_H_
