// The buckets of the external plan: the lines bound for one output window,
// gathered in a buffer and appended to a scratch file, and the thread that
// writes the full buffers.
#ifndef LINETOSS_EXTERNAL_BUCKET_WRITER_H_
#define LINETOSS_EXTERNAL_BUCKET_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "external/line_stream.h"
#include "file_status.h"
#include "large_memory.h"
#include "scratch_file.h"
#include "threads.h"

// The lines of one window, in input order, each with its newline: those
// written, where they lie in its scratch file, and those still in its
// buffer.
struct Bucket {
  ScratchFile* file = nullptr;
  // When set, each part of exactly this many bytes that lies at a multiple
  // of it in the file, and comes before any other part, is listed by its
  // number alone, in fullParts: a sixth of the memory of an extent.
  size_t partBytes = 0;
  std::vector<uint32_t> fullParts;
  std::vector<Extent> extents;
  uint64_t bytes = 0;  // written
  char* buffer = nullptr;
  size_t used = 0;
  uint64_t lines = 0;
};

// Where the bytes of `bucket` lie in its file, in order: its full parts,
// then its other extents.
std::vector<Extent> bucketExtents(const Bucket& bucket);

// Appends full bucket buffers to their scratch files on a thread of its
// own, so that splitting goes on while the disk takes them, and hands out
// empty buffers from a pool. Without a thread it writes each buffer at
// once. Several buckets may share one file: each write is then a part of
// its own in the bucket's extents.
class BucketWriter {
 public:
  // A pool of `buffers` buffers of `bytes` each.
  BucketWriter(size_t buffers, size_t bytes);
  ~BucketWriter() { finish(); }

  // An empty buffer, once one is free.
  char* take();

  // Queues the buffer of `bucket` for writing, and gives the bucket an
  // empty one. Fails with what an earlier write failed with (kScratch);
  // the buffer is then dropped.
  FileStatus send(Bucket& bucket);

  // Writes what is queued and stops. Returns the first failure (kScratch).
  FileStatus finish();

 private:
  struct Job {
    Bucket* bucket;
    char* buffer;
    size_t used;
  };

  void run();
  FileStatus write(Bucket& bucket, const char* buffer, size_t used);

  LargeArray<char> owned_;
  std::vector<char*> free_;
  std::deque<Job> queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  FileStatus status_;
  bool done_ = false;
  bool threaded_ = false;
  ThreadGroup thread_;
};

// Copies the first and the last sizeof(Word) of `length` bytes, which
// overlap for fewer than twice as many.
template <typename Word>
inline void copyEnds(char* to, const char* from, size_t length) {
  Word head, tail;
  memcpy(&head, from, sizeof head);
  memcpy(&tail, from + length - sizeof tail, sizeof tail);
  memcpy(to, &head, sizeof head);
  memcpy(to + length - sizeof tail, &tail, sizeof tail);
}

// Copies the `length` bytes of a line from `from` to `to`, neither read
// nor written past their end. Most lines are short: a call of memcpy()
// for each took a third of the scatter's time on lines of 8 bytes, where
// two overlapping loads and stores do.
inline void copyLine(char* to, const char* from, size_t length) {
  if (length > 16) {
    memcpy(to, from, length);
  } else if (length >= 8) {
    copyEnds<uint64_t>(to, from, length);
  } else if (length >= 4) {
    copyEnds<uint32_t>(to, from, length);
  } else if (length > 0) {
    to[0] = from[0];
    to[length / 2] = from[length / 2];
    to[length - 1] = from[length - 1];
  }
}

// Adds a line of `length` bytes and its newline to `bucket`, whose buffer
// holds `capacity` bytes, sending the buffer to `writer` each time it
// fills: a line runs on into the next buffer, so that every part written
// but a bucket's last is exactly `capacity` bytes. Fails with what
// BucketWriter::send() fails with.
inline FileStatus addLine(Bucket& bucket, BucketWriter& writer, size_t capacity, const char* data,
                          size_t length) {
  for (;;) {
    const size_t room = capacity - bucket.used;
    if (length < room) break;
    memcpy(bucket.buffer + bucket.used, data, room);
    bucket.used = capacity;
    data += room;
    length -= room;
    FileStatus status = writer.send(bucket);
    if (!status.ok()) return status;
  }
  copyLine(bucket.buffer + bucket.used, data, length);
  bucket.used += length;
  bucket.buffer[bucket.used++] = '\n';
  return {};
}

// Adds the `size` bytes of `value` to `bucket`, whose buffer holds
// `capacity` bytes (a multiple of `size`), sending the buffer to `writer`
// first when it is full. Fails with what BucketWriter::send() fails with.
inline FileStatus addValue(Bucket& bucket, BucketWriter& writer, size_t capacity, const void* value,
                           size_t size) {
  if (capacity - bucket.used < size) {
    FileStatus status = writer.send(bucket);
    if (!status.ok()) return status;
  }
  memcpy(bucket.buffer + bucket.used, value, size);
  bucket.used += size;
  return {};
}

#endif  // LINETOSS_EXTERNAL_BUCKET_WRITER_H_
