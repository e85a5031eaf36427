// The staging of records on their way to their buckets: each thread
// gathers a batch and hands it on in bucket order.
#ifndef LINETOSS_EXTERNAL_STAGER_H_
#define LINETOSS_EXTERNAL_STAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "external/record_buckets.h"
#include "file_status.h"
#include "worker_pool.h"

// One thread's records on their way to a BucketSet: a batch of them, put
// in bucket order when full (each bucket's in the order they came), so
// that a bucket's lock is taken once for all of the batch's records in
// it. The batch's size does not grow with the number of buckets.
class Stager {
 public:
  // Gathers `staged` records before it hands them to their buckets, from
  // bucket `first` on, round to the one before; what is not flushed when
  // it goes is dropped.
  Stager(BucketSet& set, size_t staged, size_t first = 0)
      : set_(set),
        first_(set.size() == 0 ? 0 : first % set.size()),
        records_(staged),
        buckets_(staged),
        sorted_(staged),
        starts_(set.size() + 1),
        next_(set.size()) {}

  // Stages `record` for bucket `b`, and hands the batch on once it is
  // full. Fails with what BucketSet::add() fails with.
  FileStatus add(size_t b, uint64_t record) {
    records_[used_] = record;
    buckets_[used_] = static_cast<uint32_t>(b);
    if (++used_ == records_.size()) return flush();
    return {};
  }

  // add() of the `count` records at `records`, record i for bucket
  // buckets[i]: for loops that gather theirs in registers and memory of
  // their own first.
  FileStatus addAll(const uint32_t* buckets, const uint64_t* records, size_t count);

  // Hands the records staged on to their buckets. Fails with what
  // BucketSet::add() fails with.
  FileStatus flush();

  // The memory a Stager of `staged` records holds for a set of `buckets`
  // buckets.
  static uint64_t bytes(uint64_t buckets, size_t staged) { return staged * 20 + buckets * 8 + 256; }

 private:
  BucketSet& set_;
  size_t first_;
  std::vector<uint64_t> records_;
  std::vector<uint32_t> buckets_;
  std::vector<uint64_t> sorted_;
  std::vector<uint32_t> starts_;  // where each bucket's records start in sorted_
  std::vector<uint32_t> next_;    // and where its next one goes
  size_t used_ = 0;
};

// Records on their way to a Stager, held in a small batch of the caller's
// own first: a loop that chooses at random whether to send each record
// holds every one and keeps those it chooses, with no branch on the choice
// (a mispredicted branch would cost more than the rest of its work). What
// is not flushed when it goes is dropped.
class HeldRecords {
 public:
  explicit HeldRecords(Stager& stager) : stager_(stager) {}

  // Holds `record` for bucket `b`, kept where `keep`; there must be room
  // (room()).
  void hold(bool keep, size_t b, uint64_t record) {
    records_[held_] = record;
    buckets_[held_] = static_cast<uint32_t>(b);
    held_ += keep;
  }

  // Makes room for `more` records (at most kRoom), handing those held on
  // when there is not. Fails with what BucketSet::add() fails with.
  FileStatus room(size_t more) { return held_ + more <= kRoom ? FileStatus() : flush(); }

  // Hands the records held on to the stager. Fails with what
  // BucketSet::add() fails with.
  FileStatus flush() {
    const size_t held = held_;
    held_ = 0;
    return stager_.addAll(buckets_, records_, held);
  }

  static constexpr size_t kRoom = 256;

 private:
  Stager& stager_;
  size_t held_ = 0;
  uint64_t records_[kRoom];
  uint32_t buckets_[kRoom];
};

// A Stager for each of the workers, kept for a whole phase.
class Stagers {
 public:
  Stagers(BucketSet& set, const WorkerPool& workers, size_t staged);
  Stager& mine() { return *stagers_[WorkerPool::index()]; }
  // Flushes every one; fails with the first fault.
  FileStatus flush();

 private:
  std::vector<std::unique_ptr<Stager>> stagers_;
};

#endif  // LINETOSS_EXTERNAL_STAGER_H_
