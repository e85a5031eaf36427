#include "external/scratch_order.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "external/order_records.h"
#include "external/order_scratch.h"
#include "external/order_sizing.h"
#include "external/record_buckets.h"
#include "external/stager.h"
#include "large_memory.h"
#include "scratch_file.h"
#include "worker_pool.h"

namespace {

// How many records ahead the loops that touch a period's or a block's
// arrays at random ask for the memory they will touch: those arrays are far
// larger than the caches, and a miss waited for one at a time would cost
// more than all the rest of a record's work.
constexpr uint64_t kAhead = 16;

// The most slots, as a power of two, that the sort of a block's hits puts
// in one piece.
constexpr int kPieceLog = 12;

// The most counts the sort of a block's hits keeps for its first pass (4
// bytes each).
constexpr uint64_t kMostCounts = uint64_t{1} << 16;

// Asks for the cache line of `p` ahead of its use (for writing when
// `write`); never faults.
template <bool write = false>
inline void prefetch(const void* p) {
  __builtin_prefetch(p, write ? 1 : 0, 3);
}

// The slot the sweep reads in event k of pass `pass`.
inline uint64_t sweepSlot(uint64_t n, int pass, uint64_t k) { return pass == 0 ? k : n - 1 - k; }

// The work of placesThroughScratch() for `n` lines: the four phases that
// scratch_order.h lays out, in order, each reading back the buckets the
// one before filled. Its buckets share one scratch file (scratch_), and
// its parallel steps one pool of threads (workers_), both kept for the
// whole run. `Place` is the type of the places handed to the sink.
template <typename Place>
class ScratchOrder {
 public:
  ScratchOrder(uint64_t n, const RandomSource& random, const ExternalOrderOptions& options,
               const OrderPlan& plan)
      : n_(n),
        events_(2 * n + 2),
        random_(random),
        threads_(plan.threads),
        progress_(options.progress),
        plan_(plan),
        finalFlag_(uint64_t{1} << ceilLog(2 * events_)),
        noTarget_(finalFlag_ | n),
        ownLinks_(writesOwnLinks(n, plan)),
        drawLog_(std::max(12, floorLog(events_ / (2 * threads_)))),
        workers_(threads_) {}

  // Works in `kept` when given, an open scratch file, and hands it back
  // with its space (its descriptor out of direct I/O); otherwise in a file
  // of its own in `folder`, closed at the end.
  FileStatus run(const std::string& folder, ScratchFile* kept, const PlaceSink<Place>& sink,
                 ExternalOrderStats* stats) {
    FileStatus status;
    if (kept != nullptr && kept->descriptor() >= 0) {
      scratch_.file = std::move(*kept);
    } else {
      status = scratch_.file.create(folder);
    }
    if (status.ok()) {
      // A small count has a few small chunks: not worth threads, nor a wait
      // for the disk each.
      scratch_.startWriter(n_ < (uint64_t{1} << 16) ? 0 : Scratch::kWriters);
      status = run(sink, stats);
      scratch_.stopWriter();
    }
    if (stats != nullptr) {
      stats->scratchWritten = scratch_.written;
      stats->scratchRead = scratch_.read;
      stats->scratchReadAhead = scratch_.readAheadBytes;
      stats->scratchPeak = scratch_.peak;
    }
    if (kept != nullptr && status.ok()) {
      int flags = fcntl(scratch_.file.descriptor(), F_GETFL);
      if (flags >= 0) fcntl(scratch_.file.descriptor(), F_SETFL, flags & ~O_DIRECT);
      *kept = std::move(scratch_.file);
    }
    auto start = std::chrono::steady_clock::now();
    scratch_.file.discard();
    if (stats != nullptr) {
      stats->closeSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return status;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kSaved0 = UINT32_MAX - 2;  // the saved value of pass 0
  static constexpr uint32_t kSaved1 = UINT32_MAX - 1;

  uint64_t slotBlocks() const { return (n_ + (uint64_t{1} << plan_.slotLog) - 1) >> plan_.slotLog; }
  uint64_t periods() const { return periodCount(n_, plan_); }
  uint64_t lineBlocks() const { return (n_ + (uint64_t{1} << plan_.lineLog) - 1) >> plan_.lineLog; }

  uint64_t extentBytes() const { return chunkExtentBytes(n_, plan_); }

  FileStatus run(const PlaceSink<Place>& sink, ExternalOrderStats* stats) {
    // The draws, the slots and the events of the periods.
    if (progress_ != nullptr) progress_->begin("making the order", 2 * events_ + n_);
    auto start = std::chrono::steady_clock::now();
    auto lap = [&](int phase) {
      auto now = std::chrono::steady_clock::now();
      if (stats != nullptr)
        stats->phaseSeconds[phase] = std::chrono::duration<double>(now - start).count();
      start = now;
    };
    scratch_.holdBuffers(plan_.bufferRecords, bucketBuffers(n_, plan_));
    // Before the buckets: their reads ahead go into it.
    AheadArea ahead;
    ahead.resize(plan_.aheadBytes);
    BucketSet links(scratch_, periods(), plan_.bufferRecords, plan_.periodLog + 1,
                    ceilLog(2 * events_) + 1, extentBytes());
    {
      BucketSet hits(scratch_, slotBlocks(), plan_.bufferRecords, plan_.slotLog, ceilLog(events_),
                     extentBytes());
      FileStatus status = drawHits(hits);
      if (status.ok()) status = hits.writeBuffers();
      lap(0);
      if (status.ok()) status = linkSteps(hits, links, ahead);
      if (status.ok()) status = links.writeBuffers();
      lap(1);
      if (!status.ok()) return status;
    }
    BucketSet finals(scratch_, lineBlocks(), plan_.bufferRecords, plan_.lineLog, ceilLog(n_),
                     extentBytes());
    FileStatus status = sweepPeriods(links, finals, ahead);
    // Every read ahead was taken: its memory is the sink's.
    if (status.ok()) ahead.resize(0);
    if (status.ok()) status = finals.writeBuffers();
    if (status.ok()) status = scratch_.drain();
    // Nothing more is written: the space taken ahead of the writes goes
    // back, for the sink's own scratch files.
    if (status.ok()) scratch_.trim();
    // The sink has what the buckets' buffers took.
    scratch_.dropBuffers();
    lap(2);
    if (status.ok()) status = gatherPlaces(finals, sink);
    lap(3);
    return status;
  }

  // Phase 1: every draw, as (offset in its slot block, event), to the
  // bucket of its slot block.
  FileStatus drawHits(BucketSet& hits) {
    const int slotLog = plan_.slotLog;
    Stagers stagers(hits, workers_, plan_.staged);
    FileStatus status =
        workers_.forRanges(events_, uint64_t{1} << drawLog_, [&](uint64_t from, uint64_t to) {
          Stager& stager = stagers.mine();
          RandomSource random = random_;
          random.advance(from);
          Drawer drawer(random, n_);
          for (uint64_t e = from; e < to; ++e) {
            uint64_t slot = drawer.draw();
            uint64_t offset = slot & ((uint64_t{1} << slotLog) - 1);
            FileStatus added = stager.add(slot >> slotLog, offset << kOffsetShift | e);
            if (!added.ok()) return added;
          }
          countDone(progress_, to - from);
          return FileStatus();
        });
    return status.ok() ? stagers.flush() : status;
  }

  // Phase 2: the links of each block of slots.
  FileStatus linkSteps(BucketSet& hits, BucketSet& links, AheadArea& ahead) {
    const uint64_t blockSize = uint64_t{1} << plan_.slotLog;
    uint64_t largest = 0;
    for (size_t b = 0; b < hits.size(); ++b) largest = std::max(largest, hits.count(b));
    LargeArray<uint64_t> taken(std::max<uint64_t>(largest, 1));
    LargeArray<uint64_t> sorted(std::max<uint64_t>(largest, 1));
    LargeArray<uint32_t> starts(blockSize + 1);
    Stagers stagers(links, workers_, plan_.staged);
    for (size_t b = 0; b < hits.size(); ++b) {
      uint64_t count = hits.count(b);
      FileStatus status = hits.take(b, taken.data(), workers_);
      if (!status.ok()) return status;
      ahead.used = 0;
      hits.readAhead(b + 1, ahead);

      uint64_t first = uint64_t{b} << plan_.slotLog;
      uint64_t slots = std::min(blockSize, n_ - first);
      std::vector<uint64_t> walked =
          sortHits(taken.data(), count, sorted.data(), starts.data(), first, slots);
      status = linkBlock(taken.data(), count, starts.data(), first, slots, walked, stagers);
      if (!status.ok()) return status;

      countDone(progress_, slots);
    }
    return stagers.flush();
  }

  // Sorts the hits of the block of `slots` slots from `first` (as drawn:
  // offset in the block above the event) by slot, in two counting passes,
  // each on all threads: first into pieces of slots, into `spare`, then
  // within each piece back into `hits`, each slot's in time order. Slot
  // i's are then at starts[i] .. starts[i + 1] - 1. Returns the offsets,
  // in order, of the slots that a hit shares an event of the sweep's with
  // (not clearOfSweep()).
  std::vector<uint64_t> sortHits(uint64_t* hits, uint64_t count, uint64_t* spare, uint32_t* starts,
                                 uint64_t firstSlot, uint64_t slots) {
    // Pieces of a power of two of slots: a record's piece is a shift of
    // its offset, where a division would cost more than all the rest of
    // its two passes. A piece's counts and hits (about 80 KiB) stay in
    // the core's own cache while it is sorted: pieces of a quarter of a
    // thread's share of the block (128K slots at 100M lines on two
    // threads) took a third more time to sort.
    int pieceLog = std::min(kPieceLog, ceilLog((slots + threads_ * 4 - 1) / (threads_ * 4)));
    // The first pass sorts by piece and, within it, by run of draws
    // (drawHits()): each run's hits are in time order in the bucket, and
    // stay so through the two passes, so each slot's come out in time
    // order, with no sort of their own. Its counts, a part's for each
    // piece and run, stay small: on many threads, the pieces are larger.
    const uint64_t runs = (events_ + (uint64_t{1} << drawLog_) - 1) >> drawLog_;
    const uint64_t parts = threads_;
    while (pieceLog < ceilLog(slots) && parts * runs * ((slots >> pieceLog) + 1) > kMostCounts) {
      ++pieceLog;
    }
    const uint64_t pieceSlots = uint64_t{1} << pieceLog;
    const uint64_t pieces = (slots + pieceSlots - 1) >> pieceLog;
    const uint64_t keys = pieces * runs;
    auto keyOf = [&](uint64_t hit) {
      return (hit >> (kOffsetShift + pieceLog)) * runs + ((hit & kLowMask) >> drawLog_);
    };
    const uint64_t partSize = (count + parts - 1) / parts;
    std::vector<uint32_t> counts(parts * keys, 0);
    std::vector<std::vector<uint64_t>> walked(workers_.count());
    workers_.forRanges(parts, 1, [&](uint64_t c, uint64_t) {
      uint32_t* mine = &counts[c * keys];
      for (uint64_t i = c * partSize; i < std::min(count, (c + 1) * partSize); ++i) {
        ++mine[keyOf(hits[i])];
      }
    });
    // Where each part's hits of each key go, and where each piece starts.
    std::vector<uint64_t> pieceStart(pieces + 1, 0);
    uint64_t at = 0;
    for (uint64_t k = 0; k < keys; ++k) {
      if (k % runs == 0) pieceStart[k / runs] = at;
      for (uint64_t c = 0; c < parts; ++c) {
        uint64_t n = counts[c * keys + k];
        counts[c * keys + k] = static_cast<uint32_t>(at);
        at += n;
      }
    }
    pieceStart[pieces] = at;
    workers_.forRanges(parts, 1, [&](uint64_t c, uint64_t) {
      uint32_t* next = &counts[c * keys];
      for (uint64_t i = c * partSize; i < std::min(count, (c + 1) * partSize); ++i) {
        spare[next[keyOf(hits[i])]++] = hits[i];
      }
    });
    workers_.forRanges(pieces, 1, [&](uint64_t p, uint64_t) {
      uint64_t first = p * pieceSlots;
      uint64_t last = std::min(slots, first + pieceSlots);
      if (first >= last) return;
      uint32_t* mine = starts + first;
      std::fill(mine, mine + (last - first), 0);
      for (uint64_t i = pieceStart[p]; i < pieceStart[p + 1]; ++i) {
        ++mine[(spare[i] >> kOffsetShift) - first];
      }
      uint64_t place = pieceStart[p];
      for (uint64_t s = 0; s < last - first; ++s) {
        uint64_t n = mine[s];
        mine[s] = static_cast<uint32_t>(place);
        place += n;
      }
      // The counts become each slot's next free place, and then its end.
      for (uint64_t i = pieceStart[p]; i < pieceStart[p + 1]; ++i) {
        uint64_t offset = (spare[i] >> kOffsetShift) - first;
        hits[mine[offset]++] = spare[i];
        if (!clearOfSweep(firstSlot + (spare[i] >> kOffsetShift), spare[i] & kLowMask))
          walked[WorkerPool::index()].push_back(spare[i] >> kOffsetShift);
      }
      // Back to the starts: each slot's end is the next slot's start.
      for (uint64_t s = last - first; s-- > 1;) mine[s] = mine[s - 1];
      mine[0] = static_cast<uint32_t>(pieceStart[p]);
    });
    starts[slots] = static_cast<uint32_t>(count);
    std::vector<uint64_t> all;
    for (const auto& some : walked) all.insert(all.end(), some.begin(), some.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }

  // Whether a hit on `slot` at `event` falls in an event of the sweep's on
  // the slot: its forward or backward read, or the write after either.
  bool clearOfSweep(uint64_t slot, uint64_t event) const {
    return event - slot >= 2 && event - (2 * n_ - slot) >= 2;
  }

  // Sends the links of the block of `slots` slots from `first`, its hits
  // sorted (sortHits()): those of the slots in `walked` and, where usual
  // links within their periods are written, of the slots whose forward
  // write may have one, by linkSlot(); those of every other slot by a walk
  // of all their hits at once. Such a slot's steps fall in a simple shape:
  // the hits before the forward read, the forward read and write, the hits
  // between, the backward read and write, the hits after. Each write then
  // has one read after it, the next hit's (a link to send) or the sweep's
  // (the usual link), and a hit's link depends only on the hit before it:
  // no walk of a slot's steps, whose varied lengths cost more in the
  // processor's mispredicted branches than the rest of the links' work.
  FileStatus linkBlock(const uint64_t* hits, uint64_t count, const uint32_t* starts, uint64_t first,
                       uint64_t slots, std::vector<uint64_t> walked, Stagers& stagers) {
    // A forward write with no hit before the backward read has the usual
    // link, written where the two are in one period: only in the period
    // of event n, on the slots from its start - 1 to n - 1, the middle.
    uint64_t middleFrom = 0, middleTo = 0;  // offsets in the block
    if (ownLinks_) {
      const uint64_t start = (n_ >> plan_.periodLog) << plan_.periodLog;
      const uint64_t from = std::max(first, start == 0 ? 0 : start - 1);
      const uint64_t to = std::min(first + slots, n_);
      if (from < to) {
        middleFrom = from - first;
        middleTo = to - first;
        std::erase_if(walked,
                      [&](uint64_t offset) { return offset >= middleFrom && offset < middleTo; });
      }
    }
    // The hits of the walked slots and of the middle, as runs of hits
    // [begin, end) in order.
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    auto skip = [&](uint64_t begin, uint64_t end) {
      if (begin == end) return;
      if (!skipped.empty() && skipped.back().second == begin) {
        skipped.back().second = end;
      } else {
        skipped.push_back({begin, end});
      }
    };
    bool middleSkipped = false;
    for (uint64_t offset : walked) {
      if (!middleSkipped && offset >= middleTo) {
        skip(starts[middleFrom], starts[middleTo]);
        middleSkipped = true;
      }
      skip(starts[offset], starts[offset + 1]);
    }
    if (!middleSkipped) skip(starts[middleFrom], starts[middleTo]);
    const uint64_t walks = walked.size() + (middleTo - middleFrom);
    FileStatus status = workers_.forRanges(
        walks, std::max<uint64_t>(walks / (threads_ * 4), 256), [&](uint64_t from, uint64_t to) {
          Stager& stager = stagers.mine();
          for (uint64_t i = from; i < to; ++i) {
            const uint64_t offset =
                i < walked.size() ? walked[i] : middleFrom + (i - walked.size());
            FileStatus linked = linkSlot(first + offset, hits + starts[offset],
                                         starts[offset + 1] - starts[offset], stager);
            if (!linked.ok()) return linked;
          }
          return FileStatus();
        });
    if (!status.ok()) return status;
    return workers_.forRanges(
        count, std::max<uint64_t>(count / (threads_ * 4), 4096), [&](uint64_t from, uint64_t to) {
          Stager& stager = stagers.mine();
          auto next = std::lower_bound(skipped.begin(), skipped.end(), from,
                                       [](const std::pair<uint64_t, uint64_t>& run, uint64_t at) {
                                         return run.second <= at;
                                       });
          uint64_t at = from;
          while (at < to) {
            uint64_t end = to;
            if (next != skipped.end() && next->first < to) end = std::max(at, next->first);
            FileStatus linked = linkClearHits(hits, count, at, end, first, stager);
            if (!linked.ok()) return linked;
            if (next == skipped.end() || next->first >= to) break;
            at = next->second;
            ++next;
          }
          return FileStatus();
        });
  }

  // The links of hits[from] .. hits[to - 1] (sorted hits of `count` in the
  // block from slot `first`, each offset above event), all of slots clear
  // of the sweep. Written with no branch on the hits: each choice is at
  // random, and a mispredicted branch costs more than the rest of a hit's
  // work.
  FileStatus linkClearHits(const uint64_t* hits, uint64_t count, uint64_t from, uint64_t to,
                           uint64_t first, Stager& stager) {
    // Offsets are under 2^23: none is this one's.
    constexpr uint64_t kNoHit = UINT64_MAX;
    HeldRecords held(stager);
    const uint64_t lastEvent = 2 * n_;
    const int periodLog = plan_.periodLog;
    // Whether a slot has passed its forward and its backward read before
    // `event`, as bits 0 and 1.
    auto passed = [&](uint64_t slot, uint64_t event) __attribute__((always_inline)) {
      return uint64_t{event > slot} | uint64_t{event > lastEvent - slot} << 1;
    };
    auto hold = [&](bool keep, uint64_t writeStep, uint64_t target) __attribute__((always_inline)) {
      const uint64_t event = writeStep >> 2;
      const uint64_t period = event >> periodLog;
      const uint64_t writer = 2 * (event - (period << periodLog)) + ((writeStep & 3) == 3);
      held.hold(keep, period, writer << kOffsetShift | target);
    };
    for (uint64_t i = from; i < to; ++i) {
      const uint64_t hit = hits[i];
      const uint64_t offset = hit >> kOffsetShift;
      const uint64_t event = hit & kLowMask;
      const uint64_t slot = first + offset;
      const uint64_t reads = passed(slot, event);
      const uint64_t before = i > 0 ? hits[i - 1] : kNoHit;
      const uint64_t beforeEvent = before & kLowMask;
      // The write this hit's read takes: the hit's before it, or the
      // write after the last sweep read passed; none for a first hit
      // before the forward read (the slot's line).
      const bool afterHit =
          ((before >> kOffsetShift) == offset) & (passed(slot, beforeEvent) == reads);
      const uint64_t backward = uint64_t{0} - (reads >> 1);
      const uint64_t sweepRead = (slot & ~backward) | ((lastEvent - slot) & backward);
      const uint64_t chosen = uint64_t{0} - uint64_t{afterHit};
      const uint64_t write = ((4 * beforeEvent + 3) & chosen) | ((4 * sweepRead + 5) & ~chosen);
      FileStatus sent = held.room(1);
      if (!sent.ok()) return sent;
      hold(afterHit | (reads != 0), write, 2 * event);
      if (ownLinks_ && reads != 3) {
        // The hit's write goes to the next sweep read, unless a hit is
        // next: a usual link, written where it stays within the period.
        const uint64_t read = reads == 0 ? slot : lastEvent - slot;
        if ((read >> periodLog) == (event >> periodLog)) {
          const uint64_t after = i + 1 < count ? hits[i + 1] : kNoHit;
          if ((after >> kOffsetShift) != offset || passed(slot, after & kLowMask) != reads) {
            sent = link(4 * event + 3, 2 * read + 1, stager);
            if (!sent.ok()) return sent;
          }
        }
      }
    }
    return held.flush();
  }

  // The link a write on `slot` at `writeStep` (4 * event + step) has when
  // its value is taken by the next sweep read of the slot, or, with none
  // left, stays there: the period works it out for itself, and such a
  // link is not written, unless it stays within the write's period
  // where such links are written (isOwn()).
  uint64_t usualTarget(uint64_t slot, uint64_t writeStep) const {
    const uint64_t forwardRead = 4 * slot + 2;
    const uint64_t backwardRead = 4 * (2 * n_ - slot) + 2;
    if (writeStep < forwardRead) return 2 * (forwardRead >> 2) + 1;
    if (writeStep < backwardRead) return 2 * (backwardRead >> 2) + 1;
    return finalFlag_ | slot;
  }

  // Whether `target`, a read, is in the period of the write at
  // `writeStep`. Where the periods are many (writesOwnLinks()), such a
  // usual link is written all the same: few are (about one a period's
  // events in all), and the period then learns every link that stays
  // within it from its records, with no walk of its events for the usual
  // ones.
  bool isOwn(uint64_t writeStep, uint64_t target) const {
    if (target & finalFlag_) return false;
    return (target >> 1 >> plan_.periodLog) == (writeStep >> 2 >> plan_.periodLog);
  }

  // The steps on `slot`, in time order: its hits (random read and write)
  // and the four sweep steps, each as 4 * event + step. Every write's
  // value goes to the reads after it, up to the next write, or for the
  // slot's last write, stays as its final place. Those links are sent
  // for the writes whose links are other than the usual one, or whose
  // usual one stays within their period where such are written; a write
  // whose value no one reads, not the last, has the link noTarget_.
  // `hits` (each its offset in the block above its event) are in time
  // order, as are the sweep's steps, so the two are merged as they are
  // walked, with nothing to sort or hold.
  FileStatus linkSlot(uint64_t slot, const uint64_t* hits, uint64_t hitCount, Stager& stager) {
    // Forward pass: read at event slot, written at slot + 1; backward pass:
    // read at k = n - 1 - slot, written at k = n - slot.
    const uint64_t sweepSteps[4] = {4 * slot + 2, 4 * (slot + 1) + 1, 4 * (2 * n_ - slot) + 2,
                                    4 * (2 * n_ + 1 - slot) + 1};
    uint64_t write = UINT64_MAX;
    // A read is followed by a write on its slot in the same or the next
    // event, so a write has at most two reads before the next.
    uint64_t targets[4];
    size_t count = 0;
    bool sent = false;  // some of the write's links went already
    FileStatus status;  // the first link that could not be sent
    // The walk's state stays in registers only where these are inlined.
    auto send = [&](uint64_t target) __attribute__((always_inline)) {
      if (status.ok()) status = link(write, target, stager);
    };
    auto close = [&](bool last) __attribute__((always_inline)) {
      if (write == UINT64_MAX) return;
      if (last) targets[count++] = finalFlag_ | slot;
      if (!sent && count == 1 && targets[0] == usualTarget(slot, write) &&
          !(ownLinks_ && isOwn(write, targets[0])))
        return;
      if (!sent && count == 0) send(noTarget_);
      for (size_t i = 0; i < count; ++i) send(targets[i]);
    };
    auto step = [&](uint64_t at) __attribute__((always_inline)) {
      uint64_t kind = at & 3;
      if (kind == 1 || kind == 3) {
        close(false);
        write = at;
        count = 0;
        sent = false;
      } else if (write != UINT64_MAX) {
        if (count == 3) {
          // Not seen: the links so far go as they are.
          for (size_t i = 0; i < count; ++i) send(targets[i]);
          count = 0;
          sent = true;
        }
        targets[count++] = 2 * (at >> 2) + (kind == 2);
      }
    };
    // Each hit is two steps, 4e and 4e + 3, with no other hit between
    // them; a sweep step of the same event falls between the two.
    size_t next = 0;
    for (uint64_t i = 0; i < hitCount; ++i) {
      const uint64_t read = 4 * (hits[i] & kLowMask);
      while (next < 4 && sweepSteps[next] < read) step(sweepSteps[next++]);
      step(read);
      while (next < 4 && sweepSteps[next] < read + 3) step(sweepSteps[next++]);
      step(read + 3);
    }
    while (next < 4) step(sweepSteps[next++]);
    close(true);
    return status;
  }

  FileStatus link(uint64_t writeStep, uint64_t target, Stager& stager) {
    uint64_t event = writeStep >> 2;
    uint64_t period = event >> plan_.periodLog;
    uint64_t writer = 2 * (event - (period << plan_.periodLog)) + ((writeStep & 3) == 3);
    return stager.add(period, writer << kOffsetShift | target);
  }

  // Phase 3: the periods of events in time order, each in the steps that
  // follow.
  FileStatus sweepPeriods(BucketSet& links, BucketSet& finals, AheadArea& ahead) {
    Sweep sweep(*this, links, finals);
    for (uint64_t w = 0; w < periods(); ++w) {
      const Period period = periodAt(w);
      lineValues(sweep, period);
      FileStatus status = takeMessages(sweep, w);
      const uint64_t count = links.count(w);
      if (status.ok()) status = links.take(w, sweep.records.data(), workers_);
      if (!status.ok()) return status;
      // The next period's links are all written; its messages so far.
      ahead.used = 0;
      links.readAhead(w + 1, ahead);
      sweep.messages.readAhead(w + 1, ahead);
      followLinks(sweep, period, count);
      if (!ownLinks_) followUsualLinks(sweep, period);
      resolveSources(sweep, period);
      keepSavedValues(sweep, period);
      status = sendValues(sweep, period, count);
      // The next period reads its messages at once.
      if (status.ok()) status = sweep.toPeriods.flush();
      if (!status.ok()) return status;
      countDone(progress_, period.e1 - period.e0);
    }
    return sweep.toLines.flush();
  }

  // What the sweep holds from one period to the next: each read's value
  // and where it comes from (two reads an event), the period's records,
  // the writes that have links of their own, the messages to later
  // periods, the stagers of the messages and of the final places, and the
  // values each pass saved.
  struct Sweep {
    Sweep(ScratchOrder& order, const BucketSet& links, BucketSet& finals)
        : values(2 * order.periodSize()),
          sources(2 * order.periodSize()),
          records(mostRecords(order, links)),
          linked(2 * order.periodSize()),
          messages(order.scratch_, order.periods(), order.plan_.bufferRecords,
                   order.plan_.periodLog + 1, ceilLog(order.n_), order.extentBytes()),
          toPeriods(messages, order.workers_, order.plan_.staged),
          toLines(finals, order.workers_, order.plan_.staged) {}

    // A period's messages or its links, whichever are more.
    static uint64_t mostRecords(const ScratchOrder& order, const BucketSet& links) {
      uint64_t most = linkRoom(order.periodSize()) + 64;
      for (uint64_t w = 0; w < order.periods(); ++w) most = std::max(most, links.count(w));
      return most;
    }

    LargeArray<Place> values;
    LargeArray<uint32_t> sources;
    LargeArray<uint64_t> records;
    // A byte a write: set where the write has links of its own. Bits
    // would need atomic updates, which wait for every store before them.
    LargeArray<uint8_t> linked;
    BucketSet messages;
    Stagers toPeriods;
    Stagers toLines;
    Place saved[2] = {0, 0};
  };

  // The events e0 .. e1 - 1 of a period, and the piece of them a thread
  // takes at a time.
  struct Period {
    uint64_t e0;
    uint64_t e1;
    uint64_t piece;
  };

  uint64_t periodSize() const { return uint64_t{1} << plan_.periodLog; }

  Period periodAt(uint64_t w) const {
    const uint64_t e0 = w << plan_.periodLog;
    const uint64_t e1 = std::min(events_, e0 + periodSize());
    return {e0, e1, std::max<uint64_t>((e1 - e0) / (threads_ * 4), 4096)};
  }

  // The first event of pass `pass`.
  uint64_t passStart(int pass) const { return pass == 0 ? 0 : n_ + 1; }

  // Every read's value is first its slot's line, and none has a source.
  void lineValues(Sweep& sweep, const Period& period) {
    Place* values = sweep.values.data();
    uint32_t* sources = sweep.sources.data();
    const uint64_t e0 = period.e0;
    workers_.forRanges(period.e1 - e0, period.piece, [&](uint64_t from, uint64_t to) {
      RandomSource random = random_;
      random.advance(e0 + from);
      Drawer drawer(random, n_);
      for (uint64_t i = from; i < to; ++i) {
        uint64_t e = e0 + i;
        int pass = e > n_;
        uint64_t k = e - (pass ? n_ + 1 : 0);
        values[2 * i] = static_cast<Place>(drawer.draw());
        values[2 * i + 1] = static_cast<Place>(k < n_ ? sweepSlot(n_, pass, k) : 0);
        sources[2 * i] = kNone;
        sources[2 * i + 1] = kNone;
      }
    });
  }

  // The reads of period `w` written in earlier periods take the values of
  // their messages. Fails with kScratch.
  FileStatus takeMessages(Sweep& sweep, uint64_t w) {
    const uint64_t count = sweep.messages.count(w);
    FileStatus status = sweep.messages.take(w, sweep.records.data(), workers_);
    if (!status.ok()) return status;
    Place* values = sweep.values.data();
    const uint64_t* records = sweep.records.data();
    workers_.forRanges(
        count, std::max<uint64_t>(count / (threads_ * 4), 4096), [&](uint64_t from, uint64_t to) {
          for (uint64_t i = from; i < to; ++i) {
            if (i + kAhead < to) prefetch<true>(&values[records[i + kAhead] >> kOffsetShift]);
            values[records[i] >> kOffsetShift] = static_cast<Place>(records[i] & kLowMask);
          }
        });
    return {};
  }

  // Where the value of `writer` (2 * its event's offset in the period +
  // its step being 3) comes from: a read of the period, or a saved value.
  uint32_t sourceOf(const Period& period, uint64_t writer) const {
    uint64_t e = period.e0 + writer / 2;
    if ((writer & 1) == 0) return static_cast<uint32_t>(writer);  // step 0's value
    int pass = e > n_;
    if (e - passStart(pass) < n_) return static_cast<uint32_t>(writer);  // step 2's value
    if (passStart(pass) >= period.e0)
      return static_cast<uint32_t>(2 * (passStart(pass) - period.e0));
    return pass ? kSaved1 : kSaved0;
  }

  // Reads written in this period take their writer's source, from the
  // `count` links in sweep.records: where writesOwnLinks(), every link
  // that stays within the period is one of them. The writers with links
  // of their own are marked: the others have the usual one.
  void followLinks(Sweep& sweep, const Period& period, uint64_t count) {
    uint32_t* sources = sweep.sources.data();
    uint8_t* linked = sweep.linked.data();
    const uint64_t* records = sweep.records.data();
    const uint64_t e0 = period.e0;
    const uint64_t e1 = period.e1;
    std::fill(linked, linked + 2 * (e1 - e0), 0);
    workers_.forRanges(
        count, std::max<uint64_t>(count / (threads_ * 4), 4096), [&](uint64_t from, uint64_t to) {
          for (uint64_t i = from; i < to; ++i) {
            if (i + kAhead < to) {
              uint64_t ahead = records[i + kAhead];
              prefetch<true>(&linked[ahead >> kOffsetShift]);
              uint64_t target = ahead & kLowMask;
              if (target >= 2 * e0 && target < 2 * e1) prefetch<true>(&sources[target - 2 * e0]);
            }
            uint64_t writer = records[i] >> kOffsetShift;
            // A writer's links may be in two threads' records.
            std::atomic_ref<uint8_t>(linked[writer]).store(1, std::memory_order_relaxed);
            uint64_t target = records[i] & kLowMask;
            if (target & finalFlag_) continue;
            if (target >= 2 * e1) continue;
            sources[target - 2 * e0] = sourceOf(period, writer);
          }
        });
  }

  // Calls f(writer, target) for each write of events e0 + from .. e0 +
  // to - 1 that has the usual link, up to the first fault f returns.
  template <typename F>
  FileStatus eachUsual(const Sweep& sweep, const Period& period, uint64_t from, uint64_t to,
                       F&& f) const {
    const uint8_t* linked = sweep.linked.data();
    const uint64_t e0 = period.e0;
    RandomSource random = random_;
    random.advance(e0 + from);
    Drawer drawer(random, n_);
    for (uint64_t i = from; i < to; ++i) {
      const uint64_t e = e0 + i;
      const uint64_t drawn = drawer.draw();
      const int pass = e > n_;
      const uint64_t k = e - passStart(pass);
      if (k > 0 && linked[2 * i] == 0) {
        FileStatus done = f(2 * i, usualTarget(sweepSlot(n_, pass, k - 1), 4 * e + 1));
        if (!done.ok()) return done;
      }
      if (linked[2 * i + 1] == 0) {
        FileStatus done = f(2 * i + 1, usualTarget(drawn, 4 * e + 3));
        if (!done.ok()) return done;
      }
    }
    return {};
  }

  // Reads written in this period through the usual link take their
  // writer's source; where the usual links within a period are not
  // written (writesOwnLinks()).
  void followUsualLinks(Sweep& sweep, const Period& period) {
    uint32_t* sources = sweep.sources.data();
    const uint64_t e0 = period.e0;
    const uint64_t e1 = period.e1;
    workers_.forRanges(e1 - e0, period.piece, [&](uint64_t from, uint64_t to) {
      eachUsual(sweep, period, from, to, [&](uint64_t writer, uint64_t target) {
        if (!(target & finalFlag_) && target < 2 * e1)
          sources[target - 2 * e0] = sourceOf(period, writer);
        return FileStatus();
      });
    });
  }

  Place valueOf(const Sweep& sweep, uint32_t source) const {
    if (source == kSaved0) return sweep.saved[0];
    if (source == kSaved1) return sweep.saved[1];
    return sweep.values[source];
  }

  // Sources point back in time, to a read with its own value at the end:
  // each read with a source takes that read's value.
  void resolveSources(Sweep& sweep, const Period& period) {
    Place* values = sweep.values.data();
    const uint32_t* sources = sweep.sources.data();
    workers_.forRanges(2 * (period.e1 - period.e0), 2 * period.piece,
                       [&](uint64_t from, uint64_t to) {
                         for (uint64_t r = from; r < to; ++r) {
                           if (r + kAhead < to) {
                             uint32_t ahead = sources[r + kAhead];
                             if (ahead < kSaved0) prefetch(&sources[ahead]);
                           }
                           uint32_t source = sources[r];
                           if (source == kNone) continue;
                           while (source < kSaved0 && sources[source] != kNone)
                             source = sources[source];
                           values[r] = valueOf(sweep, source);
                         }
                       });
  }

  // The value each pass saves in its opening event, for the closing one.
  void keepSavedValues(Sweep& sweep, const Period& period) {
    for (int pass = 0; pass < 2; ++pass) {
      const uint64_t start = passStart(pass);
      if (start >= period.e0 && start < period.e1)
        sweep.saved[pass] = sweep.values[2 * (start - period.e0)];
    }
  }

  // Every write's value on to its later reads, as messages to their
  // periods, and to its final place, to the block of its line: through
  // the `count` links in sweep.records and the usual links. Fails with
  // kScratch.
  FileStatus sendValues(Sweep& sweep, const Period& period, uint64_t count) {
    const uint64_t* records = sweep.records.data();
    const uint64_t e1 = period.e1;
    const int periodLog = plan_.periodLog;
    const int lineLog = plan_.lineLog;
    auto send = [&](uint64_t writer, uint64_t target) {
      if (!(target & finalFlag_) && target < 2 * e1) return FileStatus();
      if (target == noTarget_) return FileStatus();
      uint64_t value = valueOf(sweep, sourceOf(period, writer));
      if (target & finalFlag_) {
        uint64_t slot = target & ~finalFlag_;
        uint64_t block = value >> lineLog;
        return sweep.toLines.mine().add(block, (value - (block << lineLog)) << kOffsetShift | slot);
      }
      uint64_t w = target >> (periodLog + 1);
      uint64_t offset = target - (w << (periodLog + 1));
      return sweep.toPeriods.mine().add(w, offset << kOffsetShift | value);
    };
    FileStatus status = workers_.forRanges(
        count, std::max<uint64_t>(count / (threads_ * 4), 4096), [&](uint64_t from, uint64_t to) {
          for (uint64_t i = from; i < to; ++i) {
            if (i + kAhead < to) {
              uint32_t source = sourceOf(period, records[i + kAhead] >> kOffsetShift);
              if (source < kSaved0) prefetch(&sweep.values[source]);
            }
            FileStatus sent = send(records[i] >> kOffsetShift, records[i] & kLowMask);
            if (!sent.ok()) return sent;
          }
          return FileStatus();
        });
    if (!status.ok()) return status;
    return workers_.forRanges(period.e1 - period.e0, period.piece, [&](uint64_t from, uint64_t to) {
      // The opening and closing events of each pass by eachUsual(), the
      // others, most, by sendUsualValues().
      const uint64_t e0 = period.e0;
      const uint64_t plain[2][2] = {{1, n_}, {n_ + 2, 2 * n_ + 1}};
      uint64_t at = e0 + from;
      const uint64_t end = e0 + to;
      for (int pass = 0; pass < 2 && at < end; ++pass) {
        const uint64_t stop = std::min(end, plain[pass][0]);
        if (at < stop) {
          FileStatus sent = eachUsual(sweep, period, at - e0, stop - e0, send);
          if (!sent.ok()) return sent;
          at = stop;
        }
        const uint64_t last = std::min(end, plain[pass][1]);
        if (at < last) {
          FileStatus sent = pass == 0 ? sendUsualValues<0>(sweep, period, at - e0, last - e0)
                                      : sendUsualValues<1>(sweep, period, at - e0, last - e0);
          if (!sent.ok()) return sent;
          at = last;
        }
      }
      return at < end ? eachUsual(sweep, period, at - e0, end - e0, send) : FileStatus();
    });
  }

  // The part of sendValues() that eachUsual() would do for events e0 +
  // from .. e0 + to - 1, all of pass `pass` and neither its first event
  // nor its last, with no branch on the draws or on the links: the usual
  // link of each write that has no links of its own. Where the sweep
  // leaves slot k - 1 going forward (event k), the slot's value goes to
  // the backward read of it; going back, it stays. A drawn slot's value
  // goes to the slot's next sweep read, or, after the backward one,
  // stays. Fails with kScratch.
  template <int pass>
  FileStatus sendUsualValues(Sweep& sweep, const Period& period, uint64_t from, uint64_t to) {
    const Place* values = sweep.values.data();
    const uint8_t* linked = sweep.linked.data();
    const uint64_t e0 = period.e0;
    const uint64_t reads = 2 * period.e1;  // the first target read past the period
    const uint64_t lastEvent = 2 * n_;
    const int periodLog = plan_.periodLog;
    const int lineLog = plan_.lineLog;
    HeldRecords toPeriods(sweep.toPeriods.mine());
    HeldRecords toLines(sweep.toLines.mine());
    auto message = [&](bool keep, uint64_t target, uint64_t value) __attribute__((always_inline)) {
      const uint64_t w = target >> (periodLog + 1);
      const uint64_t offset = target - (w << (periodLog + 1));
      toPeriods.hold(keep && target >= reads, w, offset << kOffsetShift | value);
    };
    auto place = [&](bool keep, uint64_t slot, uint64_t value) __attribute__((always_inline)) {
      const uint64_t block = value >> lineLog;
      toLines.hold(keep, block, (value - (block << lineLog)) << kOffsetShift | slot);
    };
    RandomSource random = random_;
    random.advance(e0 + from);
    Drawer drawer(random, n_);
    for (uint64_t i = from; i < to; ++i) {
      const uint64_t e = e0 + i;
      const uint64_t drawn = drawer.draw();
      FileStatus room = toPeriods.room(2);
      if (room.ok()) room = toLines.room(2);
      if (!room.ok()) return room;
      const bool sweepUsual = linked[2 * i] == 0;
      const bool drawnUsual = linked[2 * i + 1] == 0;
      const uint64_t sweepValue = values[2 * i];
      const uint64_t drawnValue = values[2 * i + 1];
      if constexpr (pass == 0) {
        message(sweepUsual, 2 * (lastEvent - e + 1) + 1, sweepValue);
        const uint64_t read = e < drawn ? drawn : lastEvent - drawn;
        message(drawnUsual, 2 * read + 1, drawnValue);
      } else {
        place(sweepUsual, lastEvent + 1 - e, sweepValue);
        const bool stays = e >= lastEvent - drawn;
        message(drawnUsual && !stays, 2 * (lastEvent - drawn) + 1, drawnValue);
        place(drawnUsual && stays, drawn, drawnValue);
      }
    }
    FileStatus status = toPeriods.flush();
    FileStatus lines = toLines.flush();
    return status.ok() ? lines : status;
  }

  // Phase 4: each block of lines' places, to the sink.
  FileStatus gatherPlaces(BucketSet& finals, const PlaceSink<Place>& sink) {
    const uint64_t size = uint64_t{1} << plan_.lineLog;
    LargeArray<Place> places(size);
    LargeArray<uint64_t> records(size);
    for (uint64_t b = 0; b < lineBlocks(); ++b) {
      uint64_t first = b << plan_.lineLog;
      uint64_t lines = std::min(size, n_ - first);
      uint64_t count = finals.count(b);
      if (count != lines) return FileStatus::scratchError(EIO);
      FileStatus status = finals.take(b, records.data(), workers_);
      if (!status.ok()) return status;
      workers_.forRanges(
          count, std::max<uint64_t>(count / (threads_ * 4), 4096), [&](uint64_t from, uint64_t to) {
            for (uint64_t i = from; i < to; ++i) {
              if (i + kAhead < to) prefetch<true>(&places[records[i + kAhead] >> kOffsetShift]);
              places[records[i] >> kOffsetShift] = static_cast<Place>(records[i] & kLowMask);
            }
          });
      status = sink(first, std::span<const Place>(places.data(), lines));
      if (!status.ok()) return status;
    }
    return {};
  }

  uint64_t n_;
  uint64_t events_;
  RandomSource random_;
  unsigned threads_;
  Progress* progress_;
  OrderPlan plan_;
  // Marks a link's target as the final place of its value, not a read.
  uint64_t finalFlag_;
  // The target of a write whose value is not read.
  uint64_t noTarget_;
  // Whether a usual link within its write's period is written.
  bool ownLinks_;
  // The draws are made in runs of 2^drawLog_ events, each on one thread,
  // in order: a bucket of hits holds each run's in time order.
  int drawLog_;
  Scratch scratch_;
  WorkerPool workers_;
};

}  // namespace

template <typename Place>
FileStatus placesThroughScratch(uint64_t n, const RandomSource& random,
                                const ExternalOrderOptions& options, const OrderPlan& plan,
                                const PlaceSink<Place>& sink, ExternalOrderStats* stats) {
  ScratchOrder<Place> order(n, random, options, plan);
  return order.run(options.scratchFolder, options.handBack, sink, stats);
}

template FileStatus placesThroughScratch(uint64_t, const RandomSource&, const ExternalOrderOptions&,
                                         const OrderPlan&, const PlaceSink<uint32_t>&,
                                         ExternalOrderStats*);
template FileStatus placesThroughScratch(uint64_t, const RandomSource&, const ExternalOrderOptions&,
                                         const OrderPlan&, const PlaceSink<uint64_t>&,
                                         ExternalOrderStats*);
