// The one scratch file of the order through scratch: chunks of records
// queued by the buckets and written by threads of its own, around direct
// I/O, space taken ahead of the writes, and extents read back used again.
#ifndef LINETOSS_EXTERNAL_ORDER_SCRATCH_H_
#define LINETOSS_EXTERNAL_ORDER_SCRATCH_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "file_status.h"
#include "io_batch.h"
#include "large_memory.h"
#include "scratch_file.h"
#include "threads.h"
#include "write_behind.h"

// A buffer of records, on page boundaries for direct I/O.
using RecordBuffer = std::vector<uint64_t, PageAligned<uint64_t>>;

// The scratch file all buckets share, and what went through it. A few
// threads of its own write the chunks the others queue, so that those go
// on while the disk works; each hands the disk a batch of them at once
// (IoBatch). A write that makes the file longer holds the
// whole file, readers included, and waits for the disk: the file is made
// longer ahead of the writes instead, many chunks at a time.
struct Scratch {
  // Where the bucket buffers come from (holdBuffers()); before every
  // buffer, which it must outlive.
  SlotArena bufferArena;
  ScratchFile file;
  std::mutex lock;
  uint64_t end = 0;        // the end of the file's data
  uint64_t allocated = 0;  // the file's length, past the end when it could be made so
  // Extents read back, to be written again, by their size: each as its
  // offset in extents of that size.
  std::map<uint64_t, std::vector<uint32_t>> freeExtents;
  // A buffer for each worker's reads of chunks (by WorkerPool::index()),
  // kept while buckets are taken.
  std::vector<RecordBuffer> readBuffers;
  uint64_t written = 0;
  uint64_t read = 0;
  uint64_t readAheadBytes = 0;  // of `read`, what was read ahead
  uint64_t live = 0;
  uint64_t peak = 0;

  ~Scratch() { stopWriter(); }

  // Starts the writer threads, and has the file bypass the page cache
  // where it can: its pages would be charged to a memory limit, written
  // out under its pressure, and waited for when the file is closed, though
  // they are read only once, and soon.
  // With no writers, the chunks are written by whoever fills them, through
  // the page cache.
  void startWriter(int writers);

  // The bytes to move for `bytes` of data: whole pages with direct I/O.
  size_t transfer(size_t bytes) const { return direct ? (bytes + 4095) / 4096 * 4096 : bytes; }

  bool direct = false;

  void stopWriter();

  // Queues the first `bytes` of `records` to be written in an extent of
  // `extentBytes` bytes of their own, at `offset`. Fails with kScratch once a
  // write has failed, this one or an earlier one; the records are then
  // dropped.
  FileStatus write(RecordBuffer&& records, size_t bytes, uint64_t extentBytes, uint64_t& offset);

  // Reads the `bytes` (transfer() of what was written) of the chunk at
  // `offset` into `into`. Fails with kScratch.
  FileStatus readChunk(uint64_t offset, char* into, size_t bytes) const;

  // A read of a chunk done ahead by the writer threads: the `bytes`
  // (transfer() of what was written) at `offset`, into `into`.
  struct AheadRead {
    uint64_t offset = 0;
    size_t bytes = 0;
    char* into = nullptr;
    bool done = false;
    FileStatus status;
  };

  // Whether readAhead() can be called: with the writer threads only.
  bool readsAhead() const { return threaded_; }

  // Queues `job` for the writer threads, which take it once no write
  // waits, and goes on. `job` stays where it is until waitRead() returns.
  void readAhead(AheadRead* job);

  // Waits until `job` is done, and returns how it went (kScratch).
  FileStatus waitRead(AheadRead* job);

  // Has room made for `count` bucket buffers of `records` records on huge
  // pages, for the buffers takeBuffer() gives: those beyond it are mapped
  // on their own.
  void holdBuffers(size_t records, size_t count) { bufferArena.hold(records * 8, count); }

  // A bucket buffer for `records` records: buffers are handed round, not
  // freed, so that the memory they take stays that of the most in use at
  // once.
  RecordBuffer takeBuffer(size_t records);

  void giveBuffer(RecordBuffer&& buffer);

  // Frees the buffers handed back, and the list of extents read back; once
  // no bucket fills any more, and nothing more is written.
  void dropBuffers();

  // Gives back the extent of `extentBytes` bytes at `offset`, whose `bytes` were
  // read.
  void release(uint64_t offset, uint64_t bytes, uint64_t extentBytes);

  // Gives back the space the file was made longer by past its extent,
  // whatever allocate() got of it; once nothing more is written.
  void trim();

  // Waits until every queued chunk is in the file. Fails with what a
  // write failed with (kScratch).
  FileStatus drain();

  // Chunks queued or being written at most; each holds a bucket's buffer.
  // With 24, the workers of 400M lines on fifteen cores waited for room a
  // third of their time even with the buffers on huge pages; with 48 the
  // order took 0.8 s less there, and two cores were level.
  static constexpr size_t kHeld = 48;
  // Direct writes each wait for the disk: a few threads, each with a
  // batch of chunks or reads ahead under way, keep it busy.
  static constexpr int kWriters = 4;
  static constexpr size_t kBatch = IoBatch::kMost;

 private:
  // Notes the first failure of a write. Call with the lock held.
  void failLocked(FileStatus status);

  void writeChunks();

  // Makes the file longer, with its space taken, by an eighth of its size
  // and at least 64 chunks of `extentBytes` bytes, or past `end` alone when that
  // does not fit: a full disk is then met by the write. Where the file
  // system cannot, the writes make the file longer.
  void allocate(uint64_t extentBytes);

  FileStatus writeChunk(uint64_t offset, const RecordBuffer& records, size_t bytes);

  struct Queued;
  // Writes the chunks of `batch`, at once where the file bypasses the
  // page cache. Fails with kScratch.
  FileStatus writeBatch(std::vector<Queued>& batch, IoBatch& io);
  // Does the reads ahead of `jobs`, and notes how each went.
  void readBatch(const std::vector<AheadRead*>& jobs, IoBatch& io);

  static constexpr uint64_t kWriteBehind = uint64_t{8} << 20;
  std::condition_variable queued_, room_, drained_;
  // The writes through the page cache, sent to disk as they come, counted
  // in the bound of the bytes not yet sent.
  std::mutex behindLock_;
  WriteBehind behind_{kWriteBehind};
  struct Queued {
    uint64_t offset;
    size_t bytes;
    RecordBuffer records;
  };
  std::deque<Queued> queue_;
  std::deque<AheadRead*> reads_;
  std::condition_variable readDone_;
  std::vector<RecordBuffer> spareBuffers_;
  FileStatus failure_;  // the first write that failed
  bool stop_ = false;
  bool writesDone_ = false;
  size_t writing_ = 0;  // chunks being written
  bool threaded_ = false;
  bool allocates_ = true;
  ThreadGroup writer_;
};

#endif  // LINETOSS_EXTERNAL_ORDER_SCRATCH_H_
