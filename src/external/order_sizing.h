// The sizing of the order through scratch: how its work is cut into
// periods of events and blocks of slots and lines, and the buffers it
// holds, in its budget.
#ifndef LINETOSS_EXTERNAL_ORDER_SIZING_H_
#define LINETOSS_EXTERNAL_ORDER_SIZING_H_

#include <cstddef>
#include <cstdint>

// Memory the plan leaves aside for its small allocations, and for each of
// its threads: the stack it touches and its heap's own.
constexpr uint64_t kSpare = uint64_t{512} << 10;
constexpr uint64_t kThreadMemory = uint64_t{64} << 10;

// How the work is cut: periods of 2^periodLog events, blocks of
// 2^slotLog slots, blocks of 2^lineLog lines, the records a bucket
// buffers and those a thread stages, and the memory the next block or
// period is read ahead into while the workers are at one (0: none), for
// `threads` worker threads.
struct OrderPlan {
  int periodLog = 0;
  int slotLog = 0;
  int lineLog = 0;
  size_t bufferRecords = 0;
  size_t staged = 0;
  size_t aheadBytes = 0;
  unsigned threads = 1;
};

// The periods of the 2n + 2 events of `n` lines cut as `plan` says.
inline uint64_t periodCount(uint64_t n, const OrderPlan& plan) {
  return (2 * n + 2 + (uint64_t{1} << plan.periodLog) - 1) >> plan.periodLog;
}

// Records a period of T events holds at once: its links, or the messages
// to its reads (at most one each, two reads an event). A write's value goes
// to one read, or to its final place, but now and then to two reads.
inline uint64_t linkRoom(uint64_t T) { return 2 * T + T / 8; }

// Whether the work for `n` lines cut as `plan` says writes the links the
// sweep implies where they stay within their write's period: where the
// periods are many, and such links so few (about one a period's events
// in all, where the links are about 0.8 an event) that the periods need
// not walk their events for them.
bool writesOwnLinks(uint64_t n, const OrderPlan& plan);

// The most such links (0 where they are not written): counted as two
// periods' events, where from 10M to 100M lines and in periods of 64 to
// 2^19 events there were 0.86 to 1.4.
uint64_t ownLinksMost(uint64_t n, const OrderPlan& plan);

// The bucket buffers that the work for `n` lines cut as `plan` says holds
// at once at most.
uint64_t bucketBuffers(uint64_t n, const OrderPlan& plan);

// The file space of a chunk for `n` lines cut as `plan` says: what a full
// buffer of the widest records packs to, in whole pages.
uint64_t chunkExtentBytes(uint64_t n, const OrderPlan& plan);

// The blocks whose arrays and buckets fit `budget`, or a plan with no
// buffer when none does. Large buffers keep each scratch transfer large;
// large periods and blocks keep their number, and so that of the buckets,
// small, and a thread's large staging keeps the buckets' locks seldom
// taken: of the staging sizes and the splits of the budget between arrays
// and buffers, from the largest down, the first whose buffers are large
// enough is taken, else the one with the largest buffers. The blocks of
// lines are sized to `delivery`, what the work may hold while the sink has
// the places. Besides, the budget holds the threads and a fixed spare
// (externalOrderFixedBytes()).
OrderPlan makePlan(uint64_t n, uint64_t budget, uint64_t delivery, unsigned threads,
                   uint64_t blockLimit, size_t placeBytes);

// The plan of makePlan() for the worker threads, from min(2, `threads`)
// to `threads` (at least 1), that are best at the budget. Each thread
// holds buffers and staging of its own, out of the room the buckets'
// buffers would have: near the least budget, a run on many threads moves
// its records a page at a time, and those small transfers cost more than
// the threads gain. While the buffers are under 16 KiB, the threads are
// halved for as long as that makes them a third larger or more. Where no plan fits `threads`,
// returns that plan, with no buffer: the budget is below the least, and the run is refused.
OrderPlan makeWorkerPlan(uint64_t n, uint64_t budget, uint64_t delivery, unsigned threads,
                         uint64_t blockLimit, size_t placeBytes);

#endif  // LINETOSS_EXTERNAL_ORDER_SIZING_H_
