#include "external_order.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <vector>

#include "large_memory.h"
#include "scratch_file.h"
#include "threads.h"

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
//     links go to the bucket of the writer's window of events;
//  3. the windows in time order work out their values: each read has its
//     value from a message of an earlier window, from a write of its own
//     window, or is its slot's line; each write's value goes on through its
//     links, as a message to a later window or as a final place, to the
//     bucket of its line's block;
//  4. each block of lines gathers its places and hands them on.
// In memory every record is 64 bits, an offset within a block or window
// (up to 24 bits) above a number of up to 40 bits; in the file it is packed
// to the bits its two fields need for the count of lines at hand.

namespace {

constexpr int kOffsetShift = 40;
constexpr uint64_t kLowMask = (uint64_t{1} << kOffsetShift) - 1;
constexpr int kMaxBlockLog = 23;  // windows of 2^23 events: 2^24 reads
constexpr uint64_t kMaxCount = uint64_t{1} << 37;

int floorLog(uint64_t x) { return x == 0 ? 0 : 63 - std::countl_zero(x); }
int ceilLog(uint64_t x) { return x <= 1 ? 0 : 64 - std::countl_zero(x - 1); }

// Memory the plan leaves aside for its small allocations, and for each of
// its threads: the stack it touches and its heap's own.
constexpr uint64_t kSpare = uint64_t{512} << 10;
constexpr uint64_t kThreadMemory = uint64_t{64} << 10;
// The places made in memory are handed on in blocks of this many.
constexpr uint64_t kInMemoryBlock = uint64_t{1} << 24;

// Threads kept for the many short parallel steps of a run, rather than
// started anew for each.
class Workers {
 public:
  explicit Workers(unsigned count) {
    for (unsigned i = 1; i < count; ++i) {
      if (!group_.start([this, i] {
            index_ = i;
            serve();
          })) {
        break;
      }
      ++helpers_;
    }
  }

  unsigned count() const { return helpers_ + 1; }
  // The number of the calling thread among them: 0 for the caller of
  // forRanges().
  static unsigned index() { return index_; }
  ~Workers() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    group_.joinAll();
  }

  // Runs body(from, to) over [0, total) in pieces of about `piece`, on
  // every thread, the caller's too; returns when all are done.
  void forRanges(uint64_t total, uint64_t piece, const std::function<void(uint64_t, uint64_t)>& body) {
    if (total == 0) return;
    piece = std::max<uint64_t>(piece, 1);
    if (total <= piece || helpers_ == 0) {
      // Not worth waking anyone.
      for (uint64_t from = 0; from < total; from += piece) body(from, std::min(total, from + piece));
      return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    body_ = &body;
    total_ = total;
    piece_ = piece;
    next_.store(0);
    busy_ = helpers_;
    ++round_;
    hold.unlock();
    wake_.notify_all();
    work();
    hold.lock();
    done_.wait(hold, [this] { return busy_ == 0; });
    body_ = nullptr;
  }

 private:
  void work() {
    for (uint64_t from; (from = next_.fetch_add(piece_)) < total_;) {
      (*body_)(from, std::min(total_, from + piece_));
    }
  }

  void serve() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      hold.unlock();
      work();
      hold.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  static thread_local unsigned index_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  const std::function<void(uint64_t, uint64_t)>* body_ = nullptr;
  uint64_t total_ = 0;
  uint64_t piece_ = 1;
  std::atomic<uint64_t> next_{0};
  unsigned helpers_ = 0;
  unsigned busy_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
  ThreadGroup group_;
};

thread_local unsigned Workers::index_ = 0;

// Memory on page boundaries, in whole pages, as direct I/O wants of its
// buffers, mapped on its own: from the heap, each buffer would take a page
// more for its alignment, and the heap of each thread that freed one would
// keep the memory for its next allocations.
template <typename T>
struct PageAligned {
  using value_type = T;
  static constexpr size_t kPage = 4096;
  PageAligned() = default;
  template <typename U>
  PageAligned(const PageAligned<U>&) {}
  static size_t mapped(size_t n) { return std::max((n * sizeof(T) + kPage - 1) / kPage * kPage, kPage); }
  T* allocate(size_t n) {
    // As operator new does: the new handler is asked, and only without
    // one is bad_alloc thrown, which a worker thread could not catch.
    for (;;) {
      void* memory = mmap(nullptr, mapped(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory != MAP_FAILED) return static_cast<T*>(memory);
      std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) throw std::bad_alloc();
      handler();
    }
  }
  void deallocate(T* memory, size_t n) { munmap(memory, mapped(n)); }
  bool operator==(const PageAligned&) const { return true; }
};

using Buffer = std::vector<uint64_t, PageAligned<uint64_t>>;

// The scratch file all buckets share, and what went through it. A few
// threads of its own write the chunks the others queue, so that those go
// on while the disk works. A write that makes the file longer holds the
// whole file, readers included, and waits for the disk: the file is made
// longer ahead of the writes instead, many chunks at a time.
struct Scratch {
  ScratchFile file;
  std::mutex lock;
  FileStatus failure;
  std::atomic<bool> failed{false};
  uint64_t end = 0;  // the file's extent
  uint64_t allocated = 0;  // the file's length, past the extent when it could be made so
  // Slots read back, to be written again, by their size: each as its
  // offset in slots of that size.
  std::map<uint64_t, std::vector<uint32_t>> freeSlots;
  // A buffer for each worker's reads of chunks, kept while buckets are
  // taken.
  std::vector<Buffer> readBuffers;
  uint64_t written = 0;
  uint64_t read = 0;
  uint64_t live = 0;
  uint64_t peak = 0;

  ~Scratch() { stopWriter(); }

  void fail(FileStatus status) {
    std::lock_guard<std::mutex> hold(lock);
    failLocked(status);
  }

  // Starts the writer threads, and has the file bypass the page cache
  // where it can: its pages would be charged to a memory limit, written
  // out under its pressure, and waited for when the file is closed, though
  // they are read only once, and soon.
  // With no writers, the chunks are written by whoever fills them, through
  // the page cache.
  void startWriter(int writers) {
    int flags = fcntl(file.descriptor(), F_GETFL);
    if (writers > 0 && flags >= 0 && fcntl(file.descriptor(), F_SETFL, flags | O_DIRECT) == 0) {
      direct = true;
    }
    for (int i = 0; i < writers; ++i) {
      if (writer_.start([this] { writeChunks(); })) threaded_ = true;
    }
  }

  // The bytes to move for `bytes` of data: whole pages with direct I/O.
  size_t transfer(size_t bytes) const { return direct ? (bytes + 4095) / 4096 * 4096 : bytes; }

  bool direct = false;

  void stopWriter() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop_ = true;
    }
    queued_.notify_all();
    writer_.joinAll();
    threaded_ = false;
  }

  // Queues the first `bytes` of `records` to be written in a slot of
  // `slot` bytes of their own; returns its offset, or UINT64_MAX once a
  // write has failed.
  uint64_t write(Buffer&& records, size_t bytes, uint64_t slot) {
    std::unique_lock<std::mutex> hold(lock);
    room_.wait(hold, [this] { return queue_.size() < kQueued || failed.load(); });
    if (failed.load()) return UINT64_MAX;
    // Space read back is written over rather than freed and taken anew.
    uint64_t offset;
    std::vector<uint32_t>& free = freeSlots[slot];
    if (free.empty()) {
      offset = end;
      end += slot;
      if (direct && end > allocated) allocate(slot);
    } else {
      offset = uint64_t{free.back()} * slot;
      free.pop_back();
    }
    written += bytes;
    live += bytes;
    peak = std::max(peak, end);
    if (!threaded_) {
      hold.unlock();
      writeChunk(offset, records, bytes);
      giveBuffer(std::move(records));
      return failed.load() ? UINT64_MAX : offset;
    }
    queue_.push_back({offset, bytes, std::move(records)});
    hold.unlock();
    queued_.notify_one();
    return offset;
  }

  // A bucket buffer for `records` records: buffers are handed round, not
  // freed, so that the memory they take stays that of the most in use at
  // once.
  Buffer takeBuffer(size_t records) {
    std::lock_guard<std::mutex> hold(lock);
    if (spareBuffers_.empty()) {
      Buffer buffer;
      buffer.reserve(records);
      return buffer;
    }
    Buffer buffer = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    return buffer;
  }

  void giveBuffer(Buffer&& buffer) {
    if (buffer.capacity() == 0) return;
    buffer.clear();
    std::lock_guard<std::mutex> hold(lock);
    spareBuffers_.push_back(std::move(buffer));
  }

  // Frees the buffers handed back; once no bucket fills any more.
  void dropBuffers() {
    std::lock_guard<std::mutex> hold(lock);
    spareBuffers_.clear();
    spareBuffers_.shrink_to_fit();
    // Nothing is written any more: slots read back need not be kept.
    freeSlots.clear();
    writesDone_ = true;
    // The allocator keeps memory freed by many threads for their next
    // allocations, resident: it goes back to the system here, for the
    // sink to have.
    malloc_trim(0);
  }

  // Gives back the slot of `slot` bytes at `offset`, whose `bytes` were
  // read.
  void release(uint64_t offset, uint64_t bytes, uint64_t slot) {
    std::lock_guard<std::mutex> hold(lock);
    if (!writesDone_) freeSlots[slot].push_back(static_cast<uint32_t>(offset / slot));
    read += bytes;
    live -= bytes;
  }

  // Gives back the space the file was made longer by past its extent,
  // whatever allocate() got of it; once nothing more is written.
  void trim() {
    std::lock_guard<std::mutex> hold(lock);
    struct stat st;
    if (fstat(file.descriptor(), &st) == 0 && static_cast<uint64_t>(st.st_size) > end &&
        ftruncate(file.descriptor(), static_cast<off_t>(end)) == 0) {
      allocated = end;
    }
  }

  // Waits until every queued chunk is in the file.
  void drain() {
    std::unique_lock<std::mutex> hold(lock);
    drained_.wait(hold, [this] { return (queue_.empty() && writing_ == 0) || failed.load(); });
  }

  // Chunks queued at most; each holds a bucket's buffer.
  static constexpr size_t kQueued = 16;
  // Direct writes each wait for the disk: a few at once keep it busy.
  static constexpr int kWriters = 8;

 private:
  void failLocked(FileStatus status) {
    if (!failed.load()) failure = status;
    failed.store(true);
    room_.notify_all();
    drained_.notify_all();
  }

  void writeChunks() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      queued_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Queued chunk = std::move(queue_.front());
      queue_.pop_front();
      ++writing_;
      room_.notify_one();
      hold.unlock();
      writeChunk(chunk.offset, chunk.records, chunk.bytes);
      Buffer records = std::move(chunk.records);
      records.clear();
      hold.lock();
      spareBuffers_.push_back(std::move(records));
      --writing_;
      drained_.notify_all();
    }
  }

  // Makes the file longer, with its space taken, by an eighth of its size
  // and at least 64 chunks of `slot` bytes, or past `end` alone when that
  // does not fit: a full disk is then met by the write. Where the file
  // system cannot, the writes make the file longer.
  void allocate(uint64_t slot) {
    if (!allocates_) return;
    uint64_t step = std::max(end - allocated, std::max(allocated / 8, slot * 64));
    int fd = file.descriptor();
    if (fallocate(fd, 0, static_cast<off_t>(allocated), static_cast<off_t>(step)) == 0) {
      allocated += step;
    } else if (errno == ENOSPC &&
               fallocate(fd, 0, static_cast<off_t>(allocated), static_cast<off_t>(end - allocated)) == 0) {
      allocated = end;
    } else if (errno != ENOSPC) {
      allocates_ = false;
    }
  }

  void writeChunk(uint64_t offset, const Buffer& records, size_t bytes) {
    const char* from = reinterpret_cast<const char*>(records.data());
    bytes = transfer(bytes);
    size_t done = 0;
    while (done < bytes && !failed.load()) {
      ssize_t wrote = pwrite(file.descriptor(), from + done, bytes - done, static_cast<off_t>(offset + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        fail(FileStatus::scratchError(wrote < 0 ? errno : ENOSPC));
        return;
      }
      done += static_cast<size_t>(wrote);
    }
    // Without direct I/O, pages waiting to be written would fill a memory
    // limit: the disk is set to write them every few MiB, without waiting.
    if (direct) return;
    sinceDisk_ += bytes;
    if (sinceDisk_ >= kWriteBehind) {
      sinceDisk_ = 0;
      sync_file_range(file.descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }

  static constexpr uint64_t kWriteBehind = uint64_t{8} << 20;
  std::condition_variable queued_, room_, drained_;
  struct Queued {
    uint64_t offset;
    size_t bytes;
    Buffer records;
  };
  std::deque<Queued> queue_;
  std::vector<Buffer> spareBuffers_;
  bool stop_ = false;
  bool writesDone_ = false;
  int writing_ = 0;  // chunks being written
  bool threaded_ = false;
  std::atomic<uint64_t> sinceDisk_{0};
  bool allocates_ = true;
  ThreadGroup writer_;
};

// Buckets of records in the scratch file: each gathers its records in a
// buffer and, when that is full, appends it to the file as a chunk. Taking
// a bucket reads its chunks back and frees their space. Safe for threads.
class BucketSet {
 public:
  // Its records hold a number of `highBits` bits above one of `lowBits`
  // bits (from bit 40); in the file they are packed to highBits + lowBits
  // bits each.
  // Each chunk takes `slot` bytes of the file, at least what a full buffer
  // packs to; every set of a run has the same, so that one's space read
  // back is another's to write.
  BucketSet(Scratch& scratch, size_t count, size_t bufferRecords, int highBits, int lowBits,
            uint64_t slot)
      : scratch_(scratch),
        buckets_(count),
        bufferRecords_(bufferRecords),
        lowBits_(lowBits),
        width_(std::max(highBits, 0) + lowBits),
        slot_(std::max<uint64_t>(slot, (packedBytes(bufferRecords) + 4095) / 4096 * 4096)) {
    for (auto& bucket : buckets_) bucket = std::make_unique<Bucket>();
  }

  size_t size() const { return buckets_.size(); }
  uint64_t count(size_t b) const { return buckets_[b]->count; }

  void add(size_t b, const uint64_t* records, size_t n) {
    Bucket& bucket = *buckets_[b];
    std::unique_lock<std::mutex> hold(bucket.lock);
    bucket.count += n;
    while (n > 0) {
      if (bucket.buffer.capacity() == 0) bucket.buffer = scratch_.takeBuffer(bufferRecords_);
      size_t room = bufferRecords_ - bucket.buffer.size();
      size_t now = std::min(room, n);
      bucket.buffer.insert(bucket.buffer.end(), records, records + now);
      records += now;
      n -= now;
      if (bucket.buffer.size() == bufferRecords_) {
        // The full buffer is written without the lock, while other threads
        // fill a fresh one.
        size_t filled = bucket.buffer.size();
        Buffer full;
        full.swap(bucket.buffer);
        hold.unlock();
        size_t bytes = pack(full.data(), filled);
        uint64_t offset = scratch_.write(std::move(full), bytes, slot_);
        hold.lock();
        if (offset != UINT64_MAX) bucket.chunks.push_back(chunkAt(offset, filled));
      }
    }
  }

  // Writes every buffer out and frees it: the buckets wait a whole phase
  // to be read.
  void spillAll() {
    for (auto& bucket : buckets_) {
      spill(*bucket);
      scratch_.giveBuffer(std::move(bucket->buffer));
      bucket->buffer = {};
    }
  }

  // Reads every record of bucket `b` into `out` (count(b) of them, in no
  // particular order) and empties the bucket.
  void take(size_t b, uint64_t* out, Workers& workers) {
    scratch_.drain();
    Bucket& bucket = *buckets_[b];
    std::vector<uint64_t> at(bucket.chunks.size() + 1, 0);
    for (size_t i = 0; i < bucket.chunks.size(); ++i) at[i + 1] = at[i] + bucket.chunks[i].records;
    workers.forRanges(bucket.chunks.size(), 1, [&](uint64_t i, uint64_t) {
      const Chunk& chunk = bucket.chunks[i];
      if (scratch_.failed.load()) return;
      size_t bytes = packedBytes(chunk.records);
      size_t moved = scratch_.transfer(bytes);
      // Unpacking reads whole 8-byte words past the end.
      Buffer& packed = scratch_.readBuffers[Workers::index()];
      packed.resize(moved / 8 + 2);
      char* to = reinterpret_cast<char*>(packed.data());
      size_t done = 0;
      while (done < moved) {
        ssize_t got = pread(scratch_.file.descriptor(), to + done, moved - done,
                            static_cast<off_t>(chunk.offset(slot_) + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          scratch_.fail(FileStatus::scratchError(got < 0 ? errno : EIO));
          return;
        }
        done += static_cast<size_t>(got);
      }
      unpack(reinterpret_cast<const unsigned char*>(to), chunk.records, out + at[i]);
      scratch_.release(chunk.offset(slot_), bytes, slot_);
    });
    std::copy(bucket.buffer.begin(), bucket.buffer.end(), out + at.back());
    scratch_.giveBuffer(std::move(bucket.buffer));
    bucket.buffer = {};
    std::vector<Chunk>().swap(bucket.chunks);
    bucket.count = 0;
  }

 private:
  // A chunk takes one slot of the file; its records are fewer than 2^32.
  struct Chunk {
    uint32_t slot;
    uint32_t records;
    uint64_t offset(uint64_t slotBytes) const { return uint64_t{slot} * slotBytes; }
  };

  // Records wider than this stay 64 bits in the file: a record and the
  // bits of the one before it must fit the 128-bit accumulator's top half.
  static constexpr int kWidestPacked = 56;

  size_t packedBytes(size_t records) const {
    if (width_ > kWidestPacked) return records * sizeof(uint64_t);
    return (records * static_cast<size_t>(width_) + 7) / 8;
  }

  // Packs the records in place, each to width_ bits; returns the bytes
  // they then take. A record is read before any of its bytes is written
  // over, since its packed bits never reach past its own 8 bytes.
  size_t pack(uint64_t* records, size_t count) const {
    if (width_ > kWidestPacked) return count * sizeof(uint64_t);
    __extension__ using Wide = unsigned __int128;
    const uint64_t lowMask = (uint64_t{1} << lowBits_) - 1;
    char* to = reinterpret_cast<char*>(records);
    Wide bits = 0;
    int held = 0;
    size_t put = 0;
    for (size_t i = 0; i < count; ++i) {
      uint64_t record = records[i];
      uint64_t packed = (record >> kOffsetShift) << lowBits_ | (record & lowMask);
      bits |= static_cast<Wide>(packed) << held;
      held += width_;
      if (held >= 64) {
        uint64_t word = static_cast<uint64_t>(bits);
        std::memcpy(to + put, &word, 8);
        put += 8;
        bits >>= 64;
        held -= 64;
      }
    }
    while (held > 0) {
      to[put++] = static_cast<char>(static_cast<uint64_t>(bits) & 0xFF);
      bits >>= 8;
      held -= 8;
    }
    return put;
  }

  // The inverse of pack(), from `from` (readable for whole 8-byte words
  // past its end) to `out`.
  void unpack(const unsigned char* from, size_t count, uint64_t* out) const {
    if (width_ > kWidestPacked) {
      std::memcpy(out, from, count * sizeof(uint64_t));
      return;
    }
    __extension__ using Wide = unsigned __int128;
    const uint64_t mask = (uint64_t{1} << width_) - 1;
    const uint64_t lowMask = (uint64_t{1} << lowBits_) - 1;
    Wide bits = 0;
    int held = 0;
    for (size_t i = 0; i < count; ++i) {
      if (held < width_) {
        uint64_t word;
        std::memcpy(&word, from, 8);
        from += 8;
        bits |= static_cast<Wide>(word) << held;
        held += 64;
      }
      uint64_t packed = static_cast<uint64_t>(bits) & mask;
      bits >>= width_;
      held -= width_;
      out[i] = (packed >> lowBits_) << kOffsetShift | (packed & lowMask);
    }
  }
  struct Bucket {
    std::mutex lock;
    Buffer buffer;
    std::vector<Chunk> chunks;
    uint64_t count = 0;
  };

  void spill(Bucket& bucket) {
    if (bucket.buffer.empty()) return;
    size_t records = bucket.buffer.size();
    size_t bytes = pack(bucket.buffer.data(), records);
    uint64_t offset = scratch_.write(std::move(bucket.buffer), bytes, slot_);
    if (offset != UINT64_MAX) bucket.chunks.push_back(chunkAt(offset, records));
    bucket.buffer = {};
  }

  Chunk chunkAt(uint64_t offset, size_t records) const {
    return {static_cast<uint32_t>(offset / slot_), static_cast<uint32_t>(records)};
  }

  Scratch& scratch_;
  std::vector<std::unique_ptr<Bucket>> buckets_;
  size_t bufferRecords_;
  int lowBits_;
  int width_;
  uint64_t slot_;  // the file space of a chunk
};

// One thread's records on their way to a BucketSet: a batch of them, put
// in bucket order when full, so that a bucket's lock is taken once for
// all of the batch's records in it. The batch's size does not grow with
// the number of buckets.
class Stager {
 public:
  // Gathers `staged` records before it hands them to their buckets.
  Stager(BucketSet& set, size_t staged)
      : set_(set),
        records_(staged),
        buckets_(staged),
        sorted_(staged),
        starts_(set.size() + 1),
        next_(set.size()) {}
  ~Stager() { flush(); }

  void add(size_t b, uint64_t record) {
    records_[used_] = record;
    buckets_[used_] = static_cast<uint32_t>(b);
    if (++used_ == records_.size()) flush();
  }

  void flush() {
    if (used_ == 0) return;
    std::fill(starts_.begin(), starts_.end(), 0);
    for (size_t i = 0; i < used_; ++i) ++starts_[buckets_[i] + 1];
    for (size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    std::copy(starts_.begin(), starts_.end() - 1, next_.begin());
    for (size_t i = 0; i < used_; ++i) sorted_[next_[buckets_[i]]++] = records_[i];
    for (size_t b = 0; b + 1 < starts_.size(); ++b) {
      if (starts_[b + 1] > starts_[b]) set_.add(b, &sorted_[starts_[b]], starts_[b + 1] - starts_[b]);
    }
    used_ = 0;
  }

  // The memory a Stager of `staged` records holds for a set of `buckets`
  // buckets.
  static uint64_t bytes(uint64_t buckets, size_t staged) { return staged * 20 + buckets * 8 + 256; }

 private:
  BucketSet& set_;
  std::vector<uint64_t> records_;
  std::vector<uint32_t> buckets_;
  std::vector<uint64_t> sorted_;
  std::vector<uint32_t> starts_;  // where each bucket's records start in sorted_
  std::vector<uint32_t> next_;    // and where its next one goes
  size_t used_ = 0;
};


// A Stager for each of the workers, kept for a whole phase.
class Stagers {
 public:
  Stagers(BucketSet& set, const Workers& workers, size_t staged) {
    for (unsigned i = 0; i < workers.count(); ++i) stagers_.push_back(std::make_unique<Stager>(set, staged));
  }
  Stager& mine() { return *stagers_[Workers::index()]; }
  void flush() {
    for (auto& stager : stagers_) stager->flush();
  }

 private:
  std::vector<std::unique_ptr<Stager>> stagers_;
};

// Records a window of T events holds at once: its links, or the messages
// to its reads (at most one each, two reads an event). A write's value goes
// to one read, or to its final place, but now and then to two reads.
uint64_t linkRoom(uint64_t T) { return 2 * T + T / 8; }

// How the work is cut: windows of 2^windowLog events, blocks of
// 2^slotLog slots, blocks of 2^lineLog lines, the records a bucket
// buffers and those a thread stages.
struct Plan {
  int windowLog = 0;
  int slotLog = 0;
  int lineLog = 0;
  size_t bufferRecords = 0;
  size_t staged = 0;
};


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

uint64_t bucketsHeld(uint64_t n, const Plan& plan) {
  uint64_t events = 2 * n + 2;
  uint64_t slotBlocks = (n + (uint64_t{1} << plan.slotLog) - 1) >> plan.slotLog;
  uint64_t windows = (events + (uint64_t{1} << plan.windowLog) - 1) >> plan.windowLog;
  uint64_t lineBlocks = (n + (uint64_t{1} << plan.lineLog) - 1) >> plan.lineLog;
  return std::max(slotBlocks, windows + lineBlocks) + Scratch::kQueued + Scratch::kWriters;
}

// The file space of a chunk: what a full buffer of the widest records
// packs to, in whole pages.
uint64_t chunkSlotBytes(uint64_t n, const Plan& plan) {
  const uint64_t events = 2 * n + 2;
  int widest = std::max({plan.slotLog + ceilLog(events), plan.windowLog + 2 + ceilLog(2 * events),
                         plan.windowLog + 1 + ceilLog(n), plan.lineLog + ceilLog(n)});
  uint64_t bits = plan.bufferRecords * static_cast<uint64_t>(widest > 56 ? 64 : widest);
  return (bits / 8 + 1 + 4095) / 4096 * 4096;
}

// The memory of the buckets besides their buffers: each one's own, and the
// stagers of every thread (two sets at once in the sweep of the windows).
uint64_t bucketOverhead(uint64_t n, const Plan& plan, unsigned threads) {
  uint64_t buckets = bucketsHeld(n, plan);
  return buckets * 128 + uint64_t{threads} * 2 * Stager::bytes(buckets, plan.staged);
}

// The memory a bucket buffer of `records` records takes: whole pages.
uint64_t bufferBytes(uint64_t records) { return (records * 8 + 4095) / 4096 * 4096; }

// The slots of the scratch file in use at once, at most, with buffers of
// `records` records: every draw is in the file once its phase ends, and
// the links, fewer than half as many, are written as the draws are read;
// a partial chunk besides for each bucket of the two sets being filled.
uint64_t slotsHeld(uint64_t n, uint64_t records, uint64_t buckets) {
  return (3 * n + 2) / records + 1 + 2 * buckets;
}

// What the work holds with buffers of `records` records besides the
// arrays of its phases, the buckets' own memory and its threads: the
// buckets' buffers, one for each worker's reads, and for each slot of the
// file in use its place in a bucket's list of chunks or in the list of
// free slots (8 bytes each, 4 in use, and as many spare in a list that
// has grown).
uint64_t bufferedBytes(uint64_t n, uint64_t records, uint64_t buckets, unsigned threads) {
  return buckets * bufferBytes(records) + threads * (bufferBytes(records) + 4096) +
         24 * slotsHeld(n, records, buckets);
}

// What the work holds while the sink has the places, besides the block of
// lines: the finals' lists of chunks, and the workers' read buffers.
uint64_t deliveredBytes(uint64_t n, uint64_t records, uint64_t lineBlocks, unsigned threads) {
  return 16 * ((n + records - 1) / records + lineBlocks) + threads * (bufferBytes(records) + 4096);
}

}  // namespace

uint64_t externalOrderFixedBytes(unsigned threads) {
  return kSpare + (uint64_t{std::max(threads, 1u)} + Scratch::kWriters) * kThreadMemory;
}

namespace {

// The blocks whose arrays and buckets fit `budget`, or a plan with no
// buffer when none does. Large buffers keep each scratch transfer large;
// large windows and blocks keep their number, and so that of the buckets,
// small, and a thread's large staging keeps the buckets' locks seldom
// taken: of the staging sizes and the splits of the budget between arrays
// and buffers, from the largest down, the first whose buffers are large
// enough is taken, else the one with the largest buffers. The blocks of
// lines are sized to `delivery`, what the work may hold while the sink has
// the places. Besides, the budget holds the threads and a fixed spare
// (externalOrderFixedBytes()).
Plan makePlan(uint64_t n, uint64_t budget, uint64_t delivery, unsigned threads, uint64_t blockLimit,
              size_t placeBytes) {
  // Buffers are whole pages: 512 records each.
  constexpr size_t kPageRecords = 512;
  constexpr size_t kLeastBuffer = kPageRecords;  // 4 KiB
  constexpr size_t kLargeBuffer = 16384;         // 128 KiB
  constexpr size_t kLargestBuffer = 65536;
  Plan best;
  delivery = std::min(delivery, budget);
  const uint64_t fixed = externalOrderFixedBytes(threads);
  if (delivery <= fixed) return best;
  uint64_t room = budget - fixed;
  const uint64_t deliveryRoom = delivery - fixed;
  int capLog = kMaxBlockLog;
  if (blockLimit > 0) capLog = std::min(capLog, floorLog(blockLimit));
  for (size_t staged : {32768, 8192, 2048, 512}) {
    for (int twentieths = 16; twentieths >= 1; --twentieths) {
      uint64_t arrays = room / 20 * twentieths;
      Plan plan;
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
      const uint64_t lineBlock = lineBlockBytes(uint64_t{1} << plan.lineLog, placeBytes);
      if (used >= room || lineBlock > deliveryRoom) continue;
      const uint64_t buckets = bucketsHeld(n, plan);
      const uint64_t lineBlocks = (n + (uint64_t{1} << plan.lineLog) - 1) >> plan.lineLog;
      // The largest buffers, in whole pages, whose memory fits what is
      // left.
      uint64_t records = std::min<uint64_t>((room - used) / buckets / 8, kLargestBuffer);
      records = records / kPageRecords * kPageRecords;
      while (records >= kLeastBuffer &&
             (used + bufferedBytes(n, records, buckets, threads) > room ||
              lineBlock + deliveredBytes(n, records, lineBlocks, threads) > deliveryRoom)) {
        records -= kPageRecords;
      }
      if (records < kLeastBuffer || records <= best.bufferRecords) continue;
      plan.bufferRecords = records;
      best = plan;
      if (records >= kLargeBuffer) return best;
    }
  }
  return best;
}

// The slot the sweep reads in event k of pass `pass`.
inline uint64_t sweepSlot(uint64_t n, int pass, uint64_t k) { return pass == 0 ? k : n - 1 - k; }

template <typename Place>
class ScratchOrder {
 public:
  ScratchOrder(uint64_t n, const RandomSource& random, const ExternalOrderSettings& settings,
               const Plan& plan)
      : n_(n),
        events_(2 * n + 2),
        random_(random),
        threads_(std::max(settings.threads, 1u)),
        progress_(settings.progress),
        plan_(plan),
        finalFlag_(uint64_t{1} << ceilLog(2 * events_)),
        noTarget_(finalFlag_ | n),
        workers_(threads_) {
    scratch_.readBuffers.resize(workers_.count());
  }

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
      stats->closeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return status;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kSaved0 = UINT32_MAX - 2;  // the saved value of pass 0
  static constexpr uint32_t kSaved1 = UINT32_MAX - 1;

  uint64_t slotBlocks() const { return (n_ + (uint64_t{1} << plan_.slotLog) - 1) >> plan_.slotLog; }
  uint64_t windows() const { return (events_ + (uint64_t{1} << plan_.windowLog) - 1) >> plan_.windowLog; }
  uint64_t lineBlocks() const { return (n_ + (uint64_t{1} << plan_.lineLog) - 1) >> plan_.lineLog; }

  uint64_t slotBytes() const { return chunkSlotBytes(n_, plan_); }

  FileStatus failure() const { return scratch_.failed.load() ? scratch_.failure : FileStatus{}; }

  FileStatus run(const PlaceSink<Place>& sink, ExternalOrderStats* stats) {
    // The draws, the slots and the events of the windows.
    if (progress_ != nullptr) progress_->begin("making the order", 2 * events_ + n_);
    auto start = std::chrono::steady_clock::now();
    auto lap = [&](int phase) {
      auto now = std::chrono::steady_clock::now();
      if (stats != nullptr) stats->phaseSeconds[phase] = std::chrono::duration<double>(now - start).count();
      start = now;
    };
    BucketSet links(scratch_, windows(), plan_.bufferRecords, plan_.windowLog + 1, ceilLog(2 * events_) + 1, slotBytes());
    {
      BucketSet hits(scratch_, slotBlocks(), plan_.bufferRecords, plan_.slotLog, ceilLog(events_), slotBytes());
      drawHits(hits);
      hits.spillAll();
      lap(0);
      if (scratch_.failed.load()) return failure();
      linkSteps(hits, links);
      links.spillAll();
      lap(1);
      if (scratch_.failed.load()) return failure();
    }
    BucketSet finals(scratch_, lineBlocks(), plan_.bufferRecords, plan_.lineLog, ceilLog(n_), slotBytes());
    sweepWindows(links, finals);
    finals.spillAll();
    scratch_.drain();
    // Nothing more is written: the space taken ahead of the writes goes
    // back, for the sink's own scratch files.
    scratch_.trim();
    // The sink has what the buckets' buffers took.
    scratch_.dropBuffers();
    lap(2);
    if (scratch_.failed.load()) return failure();
    FileStatus status = gatherPlaces(finals, sink);
    lap(3);
    return status;
  }

  // Phase 1: every draw, as (offset in its slot block, event), to the
  // bucket of its slot block.
  void drawHits(BucketSet& hits) {
    const int slotLog = plan_.slotLog;
    Stagers stagers(hits, workers_, plan_.staged);
    workers_.forRanges(events_, std::max<uint64_t>(events_ / (threads_ * 4), 4096),
              [&](uint64_t from, uint64_t to) {
                Stager& stager = stagers.mine();
                RandomSource random = random_;
                random.advance(from);
                Drawer drawer(random, n_);
                for (uint64_t e = from; e < to; ++e) {
                  uint64_t slot = drawer.draw();
                  uint64_t offset = slot & ((uint64_t{1} << slotLog) - 1);
                  stager.add(slot >> slotLog, offset << kOffsetShift | e);
                }
                advance(progress_, to - from);
              });
    stagers.flush();
  }

  // Phase 2: the links of each block of slots.
  void linkSteps(BucketSet& hits, BucketSet& links) {
    const uint64_t blockSize = uint64_t{1} << plan_.slotLog;
    uint64_t largest = 0;
    for (size_t b = 0; b < hits.size(); ++b) largest = std::max(largest, hits.count(b));
    LargeArray<uint64_t> taken(std::max<uint64_t>(largest, 1));
    LargeArray<uint64_t> sorted(std::max<uint64_t>(largest, 1));
    LargeArray<uint32_t> starts(blockSize + 1);
    Stagers stagers(links, workers_, plan_.staged);
    for (size_t b = 0; b < hits.size() && !scratch_.failed.load(); ++b) {
      uint64_t count = hits.count(b);
      hits.take(b, taken.data(), workers_);
      if (scratch_.failed.load()) return;
      uint64_t first = uint64_t{b} << plan_.slotLog;
      uint64_t slots = std::min(blockSize, n_ - first);
      sortHits(taken.data(), count, sorted.data(), starts.data(), slots);
      const uint64_t* events = taken.data();
      workers_.forRanges(slots, std::max<uint64_t>(slots / (threads_ * 4), 1024),
                [&](uint64_t from, uint64_t to) {
                  Stager& stager = stagers.mine();
                  std::vector<uint64_t> steps;
                  for (uint64_t offset = from; offset < to; ++offset) {
                    linkSlot(first + offset, events + starts[offset],
                             starts[offset + 1] - starts[offset], steps, stager);
                  }
                });
      advance(progress_, slots);
    }
    stagers.flush();
  }

  // Sorts the hits of a block (as drawn: offset in the block above the
  // event) by slot, in two counting passes, each on all threads: first
  // into pieces of slots, into `spare`, then within each piece back into
  // `hits`, as bare event numbers, each slot's in time order. Slot i's
  // are then at starts[i] .. starts[i + 1] - 1.
  void sortHits(uint64_t* hits, uint64_t count, uint64_t* spare, uint32_t* starts, uint64_t slots) {
    const uint64_t pieces = std::min<uint64_t>(threads_ * 4, slots);
    const uint64_t pieceSlots = (slots + pieces - 1) / pieces;
    const uint64_t chunks = threads_ * 4;
    const uint64_t chunkSize = (count + chunks - 1) / chunks;
    std::vector<uint64_t> counts(chunks * pieces, 0);
    workers_.forRanges(chunks, 1, [&](uint64_t c, uint64_t) {
      uint64_t* mine = &counts[c * pieces];
      for (uint64_t i = c * chunkSize; i < std::min(count, (c + 1) * chunkSize); ++i) {
        ++mine[(hits[i] >> kOffsetShift) / pieceSlots];
      }
    });
    // Where each chunk's share of each piece goes, and where each piece
    // starts.
    std::vector<uint64_t> pieceStart(pieces + 1, 0);
    uint64_t at = 0;
    for (uint64_t p = 0; p < pieces; ++p) {
      pieceStart[p] = at;
      for (uint64_t c = 0; c < chunks; ++c) {
        uint64_t n = counts[c * pieces + p];
        counts[c * pieces + p] = at;
        at += n;
      }
    }
    pieceStart[pieces] = at;
    workers_.forRanges(chunks, 1, [&](uint64_t c, uint64_t) {
      uint64_t* next = &counts[c * pieces];
      for (uint64_t i = c * chunkSize; i < std::min(count, (c + 1) * chunkSize); ++i) {
        spare[next[(hits[i] >> kOffsetShift) / pieceSlots]++] = hits[i];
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
        hits[mine[offset]++] = spare[i] & kLowMask;
      }
      // Back to the starts: each slot's end is the next slot's start.
      for (uint64_t s = last - first; s-- > 1;) mine[s] = mine[s - 1];
      mine[0] = static_cast<uint32_t>(pieceStart[p]);
      // Threads sent their draws in pieces of time, in no order: a slot's
      // few hits are put in time order here.
      for (uint64_t s = first; s < last; ++s) {
        uint64_t end = s + 1 < last ? starts[s + 1] : pieceStart[p + 1];
        std::sort(hits + starts[s], hits + end);
      }
    });
    starts[slots] = static_cast<uint32_t>(count);
  }

  // The link a write on `slot` at `writeStep` (4 * event + step) has when
  // its value is taken by the next sweep read of the slot, or, with none
  // left, stays there: the window works it out for itself, and such a
  // link is not written.
  uint64_t usualTarget(uint64_t slot, uint64_t writeStep) const {
    const uint64_t forwardRead = 4 * slot + 2;
    const uint64_t backwardRead = 4 * (2 * n_ - slot) + 2;
    if (writeStep < forwardRead) return 2 * (forwardRead >> 2) + 1;
    if (writeStep < backwardRead) return 2 * (backwardRead >> 2) + 1;
    return finalFlag_ | slot;
  }

  // The steps on `slot`, in time order: its hits (random read and write)
  // and the four sweep steps, each as 4 * event + step. Every write's
  // value goes to the reads after it, up to the next write, or for the
  // slot's last write, stays as its final place. Those links are sent
  // for the writes whose links are other than the usual one; a write
  // whose value no one reads, not the last, has the link noTarget_.
  void linkSlot(uint64_t slot, const uint64_t* hitEvents, uint64_t hitCount,
                std::vector<uint64_t>& steps, Stager& stager) {
    steps.clear();
    for (uint64_t i = 0; i < hitCount; ++i) {
      steps.push_back(4 * hitEvents[i]);
      steps.push_back(4 * hitEvents[i] + 3);
    }
    // Forward pass: read at event slot, written at slot + 1; backward pass:
    // read at k = n - 1 - slot, written at k = n - slot.
    steps.push_back(4 * slot + 2);
    steps.push_back(4 * (slot + 1) + 1);
    steps.push_back(4 * (2 * n_ - slot) + 2);
    steps.push_back(4 * (2 * n_ + 1 - slot) + 1);
    std::sort(steps.begin(), steps.end());
    uint64_t write = UINT64_MAX;
    // A read is followed by a write on its slot in the same or the next
    // event, so a write has at most two reads before the next.
    uint64_t targets[4];
    size_t count = 0;
    bool sent = false;  // some of the write's links went already
    auto close = [&](bool last) {
      if (write == UINT64_MAX) return;
      if (last) targets[count++] = finalFlag_ | slot;
      if (!sent && count == 1 && targets[0] == usualTarget(slot, write)) return;
      if (!sent && count == 0) link(write, noTarget_, stager);
      for (size_t i = 0; i < count; ++i) link(write, targets[i], stager);
    };
    for (uint64_t step : steps) {
      uint64_t kind = step & 3;
      if (kind == 1 || kind == 3) {
        close(false);
        write = step;
        count = 0;
        sent = false;
      } else if (write != UINT64_MAX) {
        if (count == 3) {
          // Not seen: the links so far go as they are.
          for (size_t i = 0; i < count; ++i) link(write, targets[i], stager);
          count = 0;
          sent = true;
        }
        targets[count++] = 2 * (step >> 2) + (kind == 2);
      }
    }
    close(true);
  }

  void link(uint64_t writeStep, uint64_t target, Stager& stager) {
    uint64_t event = writeStep >> 2;
    uint64_t window = event >> plan_.windowLog;
    uint64_t writer = 2 * (event - (window << plan_.windowLog)) + ((writeStep & 3) == 3);
    stager.add(window, writer << kOffsetShift | target);
  }

  // Phase 3: the windows of events in time order.
  void sweepWindows(BucketSet& links, BucketSet& finals) {
    const uint64_t size = uint64_t{1} << plan_.windowLog;
    LargeArray<Place> values(2 * size);
    LargeArray<uint32_t> sources(2 * size);
    uint64_t most = linkRoom(size) + 64;
    for (uint64_t w = 0; w < windows(); ++w) most = std::max(most, links.count(w));
    LargeArray<uint64_t> records(most);
    // A bit a write: set where the write has links of its own.
    LargeArray<uint64_t> linked(2 * size / 64 + 1);
    BucketSet messages(scratch_, windows(), plan_.bufferRecords, plan_.windowLog + 1, ceilLog(n_), slotBytes());
    Stagers toWindowsAll(messages, workers_, plan_.staged);
    Stagers toLinesAll(finals, workers_, plan_.staged);
    Place saved[2] = {0, 0};
    const uint64_t starts[2] = {0, n_ + 1};
    for (uint64_t w = 0; w < windows() && !scratch_.failed.load(); ++w) {
      const uint64_t e0 = w << plan_.windowLog;
      const uint64_t e1 = std::min(events_, e0 + size);
      const uint64_t piece = std::max<uint64_t>((e1 - e0) / (threads_ * 4), 4096);
      // Every read's value is first its slot's line.
      workers_.forRanges(e1 - e0, piece, [&](uint64_t from, uint64_t to) {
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
      // Reads written in earlier windows.
      uint64_t count = messages.count(w);
      messages.take(w, records.data(), workers_);
      if (scratch_.failed.load()) return;
      workers_.forRanges(count, std::max<uint64_t>(count / (threads_ * 4), 4096),
                [&](uint64_t from, uint64_t to) {
                  for (uint64_t i = from; i < to; ++i) {
                    values[records[i] >> kOffsetShift] = static_cast<Place>(records[i] & kLowMask);
                  }
                });
      count = links.count(w);
      links.take(w, records.data(), workers_);
      if (scratch_.failed.load()) return;
      auto sourceOf = [&](uint64_t writer) -> uint32_t {
        uint64_t e = e0 + writer / 2;
        if ((writer & 1) == 0) return static_cast<uint32_t>(writer);  // step 0's value
        int pass = e > n_;
        if (e - starts[pass] < n_) return static_cast<uint32_t>(writer);  // step 2's value
        if (starts[pass] >= e0) return static_cast<uint32_t>(2 * (starts[pass] - e0));
        return pass ? kSaved1 : kSaved0;
      };
      // Reads written in this window take their writer's source. The
      // writers with links of their own are marked: the others have the
      // usual one.
      std::fill(linked.data(), linked.data() + (2 * (e1 - e0) + 63) / 64, 0);
      workers_.forRanges(count, std::max<uint64_t>(count / (threads_ * 4), 4096),
                [&](uint64_t from, uint64_t to) {
                  for (uint64_t i = from; i < to; ++i) {
                    uint64_t writer = records[i] >> kOffsetShift;
                    std::atomic_ref<uint64_t>(linked[writer / 64]).fetch_or(uint64_t{1} << (writer % 64),
                                                                           std::memory_order_relaxed);
                    uint64_t target = records[i] & kLowMask;
                    if (target & finalFlag_) continue;
                    if (target >= 2 * e1) continue;
                    sources[target - 2 * e0] = sourceOf(writer);
                  }
                });
      // Calls f(writer, target) for each write of events e0 + from .. e0 +
      // to - 1 that has the usual link.
      auto eachUsual = [&](uint64_t from, uint64_t to, auto&& f) {
        RandomSource random = random_;
        random.advance(e0 + from);
        Drawer drawer(random, n_);
        for (uint64_t i = from; i < to; ++i) {
          const uint64_t e = e0 + i;
          const uint64_t drawn = drawer.draw();
          const int pass = e > n_;
          const uint64_t k = e - starts[pass];
          const uint64_t bits = linked[i / 32] >> (2 * i % 64);
          if (k > 0 && (bits & 1) == 0) f(2 * i, usualTarget(sweepSlot(n_, pass, k - 1), 4 * e + 1));
          if ((bits & 2) == 0) f(2 * i + 1, usualTarget(drawn, 4 * e + 3));
        }
      };
      workers_.forRanges(e1 - e0, piece, [&](uint64_t from, uint64_t to) {
        eachUsual(from, to, [&](uint64_t writer, uint64_t target) {
          if (!(target & finalFlag_) && target < 2 * e1) sources[target - 2 * e0] = sourceOf(writer);
        });
      });
      auto valueOf = [&](uint32_t source) {
        if (source == kSaved0) return saved[0];
        if (source == kSaved1) return saved[1];
        return values[source];
      };
      // Sources point back in time, to a read with its own value at the end.
      workers_.forRanges(2 * (e1 - e0), 2 * piece, [&](uint64_t from, uint64_t to) {
        for (uint64_t r = from; r < to; ++r) {
          uint32_t source = sources[r];
          if (source == kNone) continue;
          while (source < kSaved0 && sources[source] != kNone) source = sources[source];
          values[r] = valueOf(source);
        }
      });
      for (int pass = 0; pass < 2; ++pass) {
        if (starts[pass] >= e0 && starts[pass] < e1) saved[pass] = values[2 * (starts[pass] - e0)];
      }
      // Every write's value on to its later reads and final places.
      const int windowLog = plan_.windowLog;
      const int lineLog = plan_.lineLog;
      auto send = [&](uint64_t writer, uint64_t target) {
        if (!(target & finalFlag_) && target < 2 * e1) return;
        if (target == noTarget_) return;
        uint64_t value = valueOf(sourceOf(writer));
        if (target & finalFlag_) {
          uint64_t slot = target & ~finalFlag_;
          uint64_t block = value >> lineLog;
          toLinesAll.mine().add(block, (value - (block << lineLog)) << kOffsetShift | slot);
        } else {
          uint64_t window = target >> (windowLog + 1);
          uint64_t offset = target - (window << (windowLog + 1));
          toWindowsAll.mine().add(window, offset << kOffsetShift | value);
        }
      };
      workers_.forRanges(count, std::max<uint64_t>(count / (threads_ * 4), 4096),
                [&](uint64_t from, uint64_t to) {
                  for (uint64_t i = from; i < to; ++i) {
                    send(records[i] >> kOffsetShift, records[i] & kLowMask);
                  }
                });
      workers_.forRanges(e1 - e0, piece, [&](uint64_t from, uint64_t to) { eachUsual(from, to, send); });
      // The next window reads its messages at once.
      toWindowsAll.flush();
      advance(progress_, e1 - e0);
    }
    toLinesAll.flush();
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
      finals.take(b, records.data(), workers_);
      if (scratch_.failed.load()) return failure();
      workers_.forRanges(count, std::max<uint64_t>(count / (threads_ * 4), 4096),
                [&](uint64_t from, uint64_t to) {
                  for (uint64_t i = from; i < to; ++i) {
                    places[records[i] >> kOffsetShift] = static_cast<Place>(records[i] & kLowMask);
                  }
                });
      FileStatus status = sink(first, std::span<const Place>(places.data(), lines));
      if (!status.ok()) return status;
    }
    return {};
  }

  uint64_t n_;
  uint64_t events_;
  RandomSource random_;
  unsigned threads_;
  Progress* progress_;
  Plan plan_;
  // Marks a link's target as the final place of its value, not a read.
  uint64_t finalFlag_;
  // The target of a write whose value is not read.
  uint64_t noTarget_;
  Scratch scratch_;
  Workers workers_;
};

template <typename Place>
FileStatus placesInMemory(uint64_t n, const RandomSource& random, const PlaceSink<Place>& sink) {
  LargeArray<Place> items(n);
  shufflePlaces(std::span<Place>(items.data(), n), random);
  constexpr uint64_t kBlock = kInMemoryBlock;
  for (uint64_t first = 0; first < n; first += kBlock) {
    FileStatus status = sink(first, std::span<const Place>(items.data() + first, std::min(kBlock, n - first)));
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace

uint64_t externalOrderMinimumBudget(uint64_t count, unsigned threads, size_t placeBytes) {
  threads = std::max(threads, 1u);
  uint64_t low = kSpare, high = kSpare * 2;
  while (makePlan(count, high, high, threads, 0, placeBytes).bufferRecords == 0) {
    low = high;
    high *= 2;
  }
  while (high - low > 4096) {
    uint64_t middle = low + (high - low) / 2;
    if (makePlan(count, middle, middle, threads, 0, placeBytes).bufferRecords == 0) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

// Every chunk takes a slot of the same size, and a slot read back is
// written over: the file is as long as the most chunks held at once. At
// the end of the first step it holds every draw, a record each, in the
// sum over the blocks of slots of ceil(draws of the block / records a
// buffer) chunks: at most draws / records + blocks of slots. The steps after it hold fewer records at
// once (the links are about 0.82 a draw and go into the chunks the draws
// leave; the windows' messages and the final places fewer still: measured,
// at most about 87% of the first step's chunks), but each bucket of links,
// one a window, may end in a chunk of its own that is not full. Space the
// file takes ahead of its writes is not counted: fallocate() falls back to
// the extent when the folder is short, and the rest is given back before
// the places are handed on.
uint64_t externalOrderScratchNeed(uint64_t count, const ExternalOrderSettings& settings,
                                  size_t placeBytes) {
  if (count > kMaxCount || (placeBytes < 8 && count > (uint64_t{1} << 32))) return 0;
  const uint64_t delivery = settings.deliveryBudget > 0 ? settings.deliveryBudget : settings.memoryBudget;
  if (count < 2 || (!settings.alwaysScratch && count * placeBytes + count / 8 + kSpare <= delivery)) return 0;
  const Plan plan = makePlan(count, settings.memoryBudget, delivery, std::max(settings.threads, 1u),
                             settings.blockLimit, placeBytes);
  if (plan.bufferRecords == 0) return 0;
  const uint64_t events = 2 * count + 2;
  const uint64_t slotBlocks = (count + (uint64_t{1} << plan.slotLog) - 1) >> plan.slotLog;
  const uint64_t windows = (events + (uint64_t{1} << plan.windowLog) - 1) >> plan.windowLog;
  return chunkSlotBytes(count, plan) * (events / plan.bufferRecords + std::max(slotBlocks, windows));
}

template <typename Place>
FileStatus deliverPlaces(uint64_t count, const RandomSource& random,
                         const ExternalOrderSettings& settings, const PlaceSink<Place>& sink,
                         ExternalOrderStats* stats) {
  if (stats != nullptr) *stats = {};
  if (count > kMaxCount || (sizeof(Place) < 8 && count > (uint64_t{1} << 32))) {
    return FileStatus::outOfMemory();
  }
  try {
    // The places made in memory are held while they are handed on.
    const uint64_t delivery = settings.deliveryBudget > 0 ? settings.deliveryBudget : settings.memoryBudget;
    // The places made in memory are handed on a block at a time, and the
    // sink copies a block.
    const uint64_t inMemory = (count + std::min(count, kInMemoryBlock)) * sizeof(Place) + kSpare;
    if (count < 2 || (!settings.alwaysScratch && inMemory <= delivery)) {
      if (stats != nullptr) stats->inMemory = true;
      return placesInMemory(count, random, sink);
    }
    Plan plan = makePlan(count, settings.memoryBudget, delivery, std::max(settings.threads, 1u),
                         settings.blockLimit, sizeof(Place));
    if (plan.bufferRecords == 0) return FileStatus::outOfMemory();
    ScratchOrder<Place> order(count, random, settings, plan);
    return order.run(settings.scratchFolder, settings.keep, sink, stats);
  } catch (const std::bad_alloc&) {
    return FileStatus::outOfMemory();
  }
}

template FileStatus deliverPlaces(uint64_t, const RandomSource&, const ExternalOrderSettings&,
                                  const PlaceSink<uint32_t>&, ExternalOrderStats*);
template FileStatus deliverPlaces(uint64_t, const RandomSource&, const ExternalOrderSettings&,
                                  const PlaceSink<uint64_t>&, ExternalOrderStats*);
