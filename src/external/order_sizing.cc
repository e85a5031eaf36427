#include "external/order_sizing.h"

#include <algorithm>

#include "external/order.h"
#include "external/order_records.h"
#include "external/order_scratch.h"
#include "external/stager.h"

namespace {

constexpr int kMaxBlockLog = 23;  // periods of 2^23 events: 2^24 reads

// The largest period and block of slots worth having for `n` lines. Their
// arrays are touched at random, and those that fit the processor's caches
// cost less a record than those that do not, as long as the buckets stay
// few: each record is staged through a count over every bucket of its set,
// and smaller periods and blocks mean more buckets and smaller buffers.
// On two threads, 100M lines took 10 % less CPU time with periods of 2^19
// events and blocks of 2^20 slots than with the largest that fit, while at
// 400M lines those sizes made 1,500 buckets and cost 13 % more, and
// sizes twice as large cost nothing: hence a few hundred periods and blocks
// at most, with the sizes grown past that.
int mostPeriodLog(uint64_t n) { return std::max(19, ceilLog(2 * n + 2) - 9); }
int mostSlotLog(uint64_t n) { return std::max(20, ceilLog(n) - 8); }

// Bytes held, beside the buckets, in each phase for a period of T events
// (two values and two sources an event, its links or its messages: a
// little over two an event at most, and a byte a write), a block of S
// slots (about 2S draws fall into it; 16 bytes each, twice, and a 4-byte
// count a slot) and a block of L lines.
uint64_t periodBytes(uint64_t T, size_t placeBytes) {
  return T * (2 * placeBytes + 10) + linkRoom(T) * 8;
}
uint64_t slotBlockBytes(uint64_t S) { return S * 40; }
// A block of lines' places is gathered from records of 8 bytes, and room
// is left for the sink to hold a copy of the last block while the next is
// gathered.
uint64_t lineBlockBytes(uint64_t L, size_t placeBytes) { return L * (2 * placeBytes + 8); }

// The buckets filled at once (those of the blocks of slots, or the
// periods' messages beside the blocks of lines) and the chunks queued for
// the scratch file or being written.
uint64_t bucketsHeld(uint64_t n, const OrderPlan& plan) {
  uint64_t slotBlocks = (n + (uint64_t{1} << plan.slotLog) - 1) >> plan.slotLog;
  uint64_t periods = periodCount(n, plan);
  uint64_t lineBlocks = (n + (uint64_t{1} << plan.lineLog) - 1) >> plan.lineLog;
  return std::max(slotBlocks, periods + lineBlocks) + Scratch::kHeld;
}

// The bucket buffers held at once, beside the workers' read buffers: one
// for each of bucketsHeld(), and for each thread one full on its way to
// the queue while its bucket fills a fresh one.
uint64_t buffersHeld(uint64_t n, const OrderPlan& plan, unsigned threads) {
  return bucketsHeld(n, plan) + uint64_t{threads};
}

// The memory of the buckets besides their buffers: each one's own, and the
// stagers of every thread (two sets at once in the sweep of the periods).
uint64_t bucketOverhead(uint64_t n, const OrderPlan& plan, unsigned threads) {
  uint64_t buckets = bucketsHeld(n, plan);
  return buckets * 128 + uint64_t{threads} * 2 * Stager::bytes(buckets, plan.staged);
}

// The memory a bucket buffer of `records` records takes: whole pages.
uint64_t bufferBytes(uint64_t records) { return (records * 8 + 4095) / 4096 * 4096; }

// The memory of a worker's buffer for reading back a chunk of up to
// `records` records: a page more than a bucket buffer at most, since the
// unpacking reads whole words past the chunk's end.
uint64_t readBufferBytes(uint64_t records) { return bufferBytes(records) + 4096; }

// The extents of the scratch file in use at once, at most, with buffers of
// `records` records: every draw is in the file once its phase ends, and
// the links, fewer than half as many, are written as the draws are read;
// a partial chunk besides for each bucket of the two sets being filled,
// and the usual links written within their periods (`ownLinks`).
uint64_t extentsHeld(uint64_t n, uint64_t records, uint64_t buckets, uint64_t ownLinks) {
  return (3 * n + 2 + ownLinks) / records + 1 + 2 * buckets;
}

// What the work holds with buffers of `records` records besides the
// arrays of its phases, the buckets' own memory and its threads: the
// `buffers` bucket buffers (buffersHeld()), one for each worker's reads,
// and for each extent of the file in use its place in a bucket's list of
// chunks or in the list of free extents (8 bytes each, 4 in use, and as many
// spare in a list that has grown).
uint64_t bufferedBytes(uint64_t n, uint64_t records, uint64_t buckets, uint64_t buffers,
                       unsigned threads, uint64_t ownLinks) {
  return buffers * bufferBytes(records) + threads * readBufferBytes(records) +
         24 * extentsHeld(n, records, buckets, ownLinks);
}

// What the work holds while the sink has the places, besides the block of
// lines: the finals' lists of chunks, and the workers' read buffers.
uint64_t deliveredBytes(uint64_t n, uint64_t records, uint64_t lineBlocks, unsigned threads) {
  return 16 * ((n + records - 1) / records + lineBlocks) + threads * readBufferBytes(records);
}

}  // namespace

uint64_t bucketBuffers(uint64_t n, const OrderPlan& plan) {
  return buffersHeld(n, plan, plan.threads);
}

bool writesOwnLinks(uint64_t n, const OrderPlan& plan) {
  // With 64 periods or more, those links are at most 2 periods' events:
  // a thirty-second of the draws.
  return periodCount(n, plan) >= 64;
}

uint64_t ownLinksMost(uint64_t n, const OrderPlan& plan) {
  return writesOwnLinks(n, plan) ? uint64_t{2} << plan.periodLog : 0;
}

uint64_t chunkExtentBytes(uint64_t n, const OrderPlan& plan) {
  const uint64_t events = 2 * n + 2;
  int widest = std::max({plan.slotLog + ceilLog(events), plan.periodLog + 2 + ceilLog(2 * events),
                         plan.periodLog + 1 + ceilLog(n), plan.lineLog + ceilLog(n)});
  uint64_t bits = plan.bufferRecords * static_cast<uint64_t>(widest > 56 ? 64 : widest);
  return (bits / 8 + 1 + 4095) / 4096 * 4096;
}

uint64_t externalOrderFixedBytes(unsigned workers) {
  return kSpare + (uint64_t{std::max(workers, 1u)} + Scratch::kWriters) * kThreadMemory;
}

OrderPlan makePlan(uint64_t n, uint64_t budget, uint64_t delivery, unsigned threads,
                   uint64_t blockLimit, size_t placeBytes) {
  // Buffers are whole pages: 512 records each.
  constexpr size_t kPageRecords = 512;
  constexpr size_t kLeastBuffer = kPageRecords;  // 4 KiB
  constexpr size_t kLargeBuffer = 16384;         // 128 KiB
  constexpr size_t kLargestBuffer = 65536;
  OrderPlan best;
  best.threads = threads;
  delivery = std::min(delivery, budget);
  const uint64_t fixed = externalOrderFixedBytes(threads);
  if (delivery <= fixed) return best;
  uint64_t room = budget - fixed;
  const uint64_t deliveryRoom = delivery - fixed;
  // The next block of slots or period is read while the workers are at
  // one, where the budget is large enough to hold most of one: its reads
  // then cost no wait. The memory goes before the places are handed on.
  const uint64_t ahead = room >= (uint64_t{64} << 20)
                             ? std::min<uint64_t>(room / 8, uint64_t{32} << 20) / 4096 * 4096
                             : 0;
  int capLog = kMaxBlockLog;
  if (blockLimit > 0) capLog = std::min(capLog, floorLog(blockLimit));
  for (size_t staged : {32768, 8192, 2048, 512}) {
    for (int twentieths = 16; twentieths >= 1; --twentieths) {
      uint64_t arrays = room / 20 * twentieths;
      OrderPlan plan;
      plan.threads = threads;
      plan.staged = staged;
      auto fit = [&](uint64_t perUnit, uint64_t units, int most) {
        int log = std::min(
            {capLog, most, floorLog(std::max<uint64_t>(arrays / perUnit, 1)), ceilLog(units)});
        return std::max(log, 0);
      };
      plan.periodLog = fit(periodBytes(1, placeBytes), 2 * n + 2, mostPeriodLog(n));
      plan.slotLog = fit(slotBlockBytes(1), n, mostSlotLog(n));
      plan.lineLog =
          std::min(fit(lineBlockBytes(1, placeBytes), n, kMaxBlockLog),
                   floorLog(std::max<uint64_t>(deliveryRoom / lineBlockBytes(1, placeBytes), 1)));
      uint64_t used = std::max({periodBytes(uint64_t{1} << plan.periodLog, placeBytes),
                                slotBlockBytes(uint64_t{1} << plan.slotLog),
                                lineBlockBytes(uint64_t{1} << plan.lineLog, placeBytes)}) +
                      bucketOverhead(n, plan, threads) + ahead;
      const uint64_t lineBlock = lineBlockBytes(uint64_t{1} << plan.lineLog, placeBytes);
      if (used >= room || lineBlock > deliveryRoom) continue;
      const uint64_t buckets = bucketsHeld(n, plan);
      const uint64_t buffers = buffersHeld(n, plan, threads);
      const uint64_t lineBlocks = (n + (uint64_t{1} << plan.lineLog) - 1) >> plan.lineLog;
      // The largest buffers, in whole pages, whose memory fits what is
      // left.
      uint64_t records = std::min<uint64_t>((room - used) / buffers / 8, kLargestBuffer);
      records = records / kPageRecords * kPageRecords;
      while (records >= kLeastBuffer &&
             (used + bufferedBytes(n, records, buckets, buffers, threads, ownLinksMost(n, plan)) >
                  room ||
              lineBlock + deliveredBytes(n, records, lineBlocks, threads) > deliveryRoom)) {
        records -= kPageRecords;
      }
      if (records < kLeastBuffer || records <= best.bufferRecords) continue;
      plan.bufferRecords = records;
      plan.aheadBytes = ahead;
      best = plan;
      if (records >= kLargeBuffer) return best;
    }
  }
  return best;
}

OrderPlan makeWorkerPlan(uint64_t n, uint64_t budget, uint64_t delivery, unsigned threads,
                         uint64_t blockLimit, size_t placeBytes) {
  // Measured on 10M lines, 15 threads: at 8 MiB, buffers of a page took
  // 7.2 s where 8 threads with buffers of two took 4.0 s, and at 10 MiB
  // the threads halved, with buffers a third larger, took a fifth less
  // time; where the buffers stay as large, more threads are faster, and
  // from buffers of 16 KiB (11 MiB there) all 15 threads were as fast as
  // fewer with larger ones. Keeping to small buffers also keeps the
  // threads, and so the scratch the plan needs, from changing with a
  // small change of the budget anywhere else.
  constexpr size_t kSmallBuffer = 2048;
  OrderPlan plan = makePlan(n, budget, delivery, std::max(threads, 1u), blockLimit, placeBytes);
  // Below the least budget of all the threads the run is refused, as the
  // least budget the callers are told is theirs.
  if (plan.bufferRecords == 0) return plan;
  // Two threads at the least: one would leave a second core idle on work
  // whose buffers are no longer the cost.
  while (plan.threads / 2 >= 2 && plan.bufferRecords < kSmallBuffer) {
    const OrderPlan fewer = makePlan(n, budget, delivery, plan.threads / 2, blockLimit, placeBytes);
    if (3 * fewer.bufferRecords < 4 * plan.bufferRecords) break;
    plan = fewer;
  }
  return plan;
}
