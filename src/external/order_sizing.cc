#include "external/order_sizing.h"

#include <algorithm>

#include "external/order_records.h"
#include "external/order_scratch.h"
#include "external/stager.h"

namespace {

constexpr int kMaxBlockLog = 23;  // windows of 2^23 events: 2^24 reads

// Bytes held, beside the buckets, in each phase for a window of T events
// (two values and two sources an event, its links or its messages: a
// little over two an event at most, and a bit a write), a block of S
// slots (about 2S draws fall into it; 16 bytes each, twice, and a 4-byte
// count a slot) and a block of L lines.
uint64_t windowBytes(uint64_t T, size_t placeBytes) {
  return T * (2 * placeBytes + 8) + linkRoom(T) * 8 + T / 4;
}
uint64_t slotBlockBytes(uint64_t S) { return S * 40; }
// A block of lines' places is gathered from records of 8 bytes, and room
// is left for the sink to hold a copy of the last block while the next is
// gathered.
uint64_t lineBlockBytes(uint64_t L, size_t placeBytes) { return L * (2 * placeBytes + 8); }

// The buckets filled at once (those of the blocks of slots, or the
// windows' messages beside the blocks of lines) and the chunks queued for
// the scratch file or being written.
uint64_t bucketsHeld(uint64_t n, const OrderPlan& plan) {
  uint64_t events = 2 * n + 2;
  uint64_t slotBlocks = (n + (uint64_t{1} << plan.slotLog) - 1) >> plan.slotLog;
  uint64_t windows = (events + (uint64_t{1} << plan.windowLog) - 1) >> plan.windowLog;
  uint64_t lineBlocks = (n + (uint64_t{1} << plan.lineLog) - 1) >> plan.lineLog;
  return std::max(slotBlocks, windows + lineBlocks) + Scratch::kQueued + Scratch::kWriters;
}

// The record buffers held at once, plan.bufferRecords records each: one
// for each of bucketsHeld(), and for each thread one full on its way to
// the queue and one that a chunk is read back into.
uint64_t buffersHeld(uint64_t n, const OrderPlan& plan, unsigned threads) {
  return bucketsHeld(n, plan) + 2 * uint64_t{threads};
}

// The memory of the buckets besides their buffers: each one's own, the
// stagers of every thread (two sets at once in the sweep of the windows),
// and the page by which a thread's buffer for reading back a chunk may
// be larger than the others.
uint64_t bucketOverhead(uint64_t n, const OrderPlan& plan, unsigned threads) {
  uint64_t buckets = bucketsHeld(n, plan);
  return buckets * 128 + uint64_t{threads} * (2 * Stager::bytes(buckets, plan.staged) + 4096 + 16);
}

}  // namespace

OrderPlan makePlan(uint64_t n, uint64_t budget, uint64_t delivery, unsigned threads, uint64_t blockLimit,
                   size_t placeBytes) {
  constexpr size_t kLeastBuffer = 256;    // records: 2 KiB
  constexpr size_t kLargeBuffer = 16384;  // 128 KiB
  constexpr size_t kLargestBuffer = 65536;
  OrderPlan best;
  delivery = std::min(delivery, budget);
  if (delivery <= kSpare) return best;
  uint64_t room = budget - kSpare;
  const uint64_t deliveryRoom = delivery - kSpare;
  int capLog = kMaxBlockLog;
  if (blockLimit > 0) capLog = std::min(capLog, floorLog(blockLimit));
  for (size_t staged : {32768, 8192, 2048, 512}) {
    for (int twentieths = 16; twentieths >= 1; --twentieths) {
      uint64_t arrays = room / 20 * twentieths;
      OrderPlan plan;
      plan.staged = staged;
      auto fit = [&](uint64_t perUnit, uint64_t units) {
        int log = std::min({capLog, floorLog(std::max<uint64_t>(arrays / perUnit, 1)), ceilLog(units)});
        return std::max(log, 0);
      };
      plan.windowLog = fit(windowBytes(1, placeBytes), 2 * n + 2);
      plan.slotLog = fit(slotBlockBytes(1), n);
      plan.lineLog = std::min(fit(lineBlockBytes(1, placeBytes), n),
                              floorLog(std::max<uint64_t>(deliveryRoom / lineBlockBytes(1, placeBytes), 1)));
      uint64_t used = std::max({windowBytes(uint64_t{1} << plan.windowLog, placeBytes),
                                slotBlockBytes(uint64_t{1} << plan.slotLog),
                                lineBlockBytes(uint64_t{1} << plan.lineLog, placeBytes)}) +
                      bucketOverhead(n, plan, threads);
      if (used >= room || lineBlockBytes(uint64_t{1} << plan.lineLog, placeBytes) > deliveryRoom) continue;
      uint64_t records = std::min<uint64_t>((room - used) / buffersHeld(n, plan, threads) / 8, kLargestBuffer);
      if (records < kLeastBuffer || records <= best.bufferRecords) continue;
      plan.bufferRecords = records;
      best = plan;
      if (records >= kLargeBuffer) return best;
    }
  }
  return best;
}
