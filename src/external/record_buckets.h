// The buckets of records of the order through scratch, in its one scratch
// file: records gathered by bucket, packed to the bits they need, and read
// back a bucket at a time.
#ifndef LINETOSS_EXTERNAL_RECORD_BUCKETS_H_
#define LINETOSS_EXTERNAL_RECORD_BUCKETS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "external/order_scratch.h"
#include "file_status.h"
#include "worker_pool.h"

// Memory that the chunks of a bucket are read ahead into, while the
// workers are at the bucket before (BucketSet::readAhead()); used from the
// start again once every bucket read into it has been taken.
struct AheadArea {
  RecordBuffer memory;  // on page boundaries, for direct I/O
  size_t used = 0;

  // Makes the area `bytes` long (0: frees it).
  void resize(size_t bytes) {
    RecordBuffer().swap(memory);
    if (bytes > 0) memory.resize(bytes / 8);
    used = 0;
  }
  size_t bytes() const { return memory.size() * 8; }
  char* at(size_t offset) { return reinterpret_cast<char*>(memory.data()) + offset; }
};

// Buckets of records in the scratch file: each gathers its records in a
// buffer and, when that is full, appends it to the file as a chunk. Taking
// a bucket reads its chunks back and frees their space. Safe for threads.
class BucketSet {
 public:
  // Its records hold a number of `highBits` bits above one of `lowBits`
  // bits (from bit 40); in the file they are packed to highBits + lowBits
  // bits each.
  // Each chunk takes an extent of `extentBytes` bytes of the file, at least what a full buffer
  // packs to; every set of a run has the same, so that one's space read
  // back is another's to write.
  BucketSet(Scratch& scratch, size_t count, size_t bufferRecords, int highBits, int lowBits,
            uint64_t extentBytes);
  // Waits for the reads ahead still under way.
  ~BucketSet();

  size_t size() const { return buckets_.size(); }
  uint64_t count(size_t b) const { return buckets_[b]->count; }

  // Adds the `n` records at `records` to bucket `b`. Fails with what a
  // write to the scratch file failed with (kScratch).
  FileStatus add(size_t b, const uint64_t* records, size_t n);

  // Writes every buffer out and frees it: the buckets wait a whole phase
  // to be read. Fails with kScratch.
  FileStatus writeBuffers();

  // Reads every record of bucket `b` into `out` (count(b) of them, those of
  // each add() call, and those of each thread, in the order they were
  // added) and empties the bucket, each of `workers` reading
  // into its buffer of the scratch file's readBuffers. Fails with kScratch.
  FileStatus take(size_t b, uint64_t* out, WorkerPool& workers);

  // Starts reading the chunks bucket `b` has in the file now into what
  // `area` has left, as many as fit, on the scratch file's threads
  // (nothing without them): take(b) then waits for those and reads the
  // rest itself. `area` outlives the reads, until take(b) or the set's
  // end; the scratch file's disk works while the workers compute.
  void readAhead(size_t b, AheadArea& area);

 private:
  // A chunk takes one extent of the file; its records are fewer than 2^32.
  struct Chunk {
    uint32_t extent;
    uint32_t records;
    uint64_t offset(uint64_t extentBytes) const { return uint64_t{extent} * extentBytes; }
  };

  // Records wider than this stay 64 bits in the file: a record and the
  // bits of the one before it must fit the 128-bit accumulator's top half.
  static constexpr int kWidestPacked = 56;

  size_t packedBytes(size_t records) const {
    if (width_ > kWidestPacked) return records * sizeof(uint64_t);
    return (records * static_cast<size_t>(width_) + 7) / 8;
  }

  // Packs the records in place, each to width_ bits; returns the bytes
  // they then take. Records are read before any of their bytes is written
  // over: a group of eight packs to stores within its own 64 bytes, and
  // a record of the last few never reaches past its own 8.
  size_t pack(uint64_t* records, size_t count) const;

  // The inverse of pack(), from `from` (readable for whole 8-byte words
  // past its end) to `out`: elsewhere, or the same bytes (in place).
  void unpack(const unsigned char* from, size_t count, uint64_t* out) const;
  struct Bucket {
    std::mutex lock;
    RecordBuffer buffer;
    std::vector<Chunk> chunks;
    uint64_t count = 0;
    // The reads ahead of the first of `chunks`, one each.
    std::vector<Scratch::AheadRead> ahead;
  };

  FileStatus writeBuffer(Bucket& bucket);

  Chunk chunkAt(uint64_t offset, size_t records) const {
    return {static_cast<uint32_t>(offset / extentBytes_), static_cast<uint32_t>(records)};
  }

  Scratch& scratch_;
  std::vector<std::unique_ptr<Bucket>> buckets_;
  size_t bufferRecords_;
  int lowBits_;
  int width_;
  uint64_t extentBytes_;  // the file space of a chunk
};

#endif  // LINETOSS_EXTERNAL_RECORD_BUCKETS_H_
