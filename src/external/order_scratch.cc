/*
 * Moves chunks of records to and from the scratch file, with file space, buffers and queues shared
 * under `lock`. write() fixes a chunk's offset at once and queues the chunk; each writer thread
 * runs writeChunks(), which takes a batch, writes it with the lock free and puts the buffers back
 * among the spares for takeBuffer(). An offset is thus known before its bytes are in the file, so
 * drain() goes between writing chunks and reading them back. release() then offers their extents
 * to later writes, until dropBuffers() ends that.
 */
#include "external/order_scratch.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file_io.h"

void Scratch::startWriter(int writers) {
  int flags = fcntl(file.descriptor(), F_GETFL);
  if (writers > 0 && flags >= 0 && fcntl(file.descriptor(), F_SETFL, flags | O_DIRECT) == 0) {
    // Set before the threads below start, because transfer() and the writes read it without the
    // lock.
    direct = true;
  }
  for (int i = 0; i < writers; ++i) {
    if (writer_.start([this] { writeChunks(); })) threaded_ = true;
  }
}

// Chunks and reads still queued are finished first: a writer returns only when it finds both
// queues empty.
void Scratch::stopWriter() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stop_ = true;
  }
  queued_.notify_all();
  writer_.joinAll();
  threaded_ = false;
}

FileStatus Scratch::write(RecordBuffer&& records, size_t bytes, uint64_t extentBytes,
                          uint64_t& offset) {
  std::unique_lock<std::mutex> hold(lock);
  // Chunks in writing_ have left the queue but still hold their buffers, so both count towards
  // kHeld. A failure also ends the wait, as room might not come.
  room_.wait(hold, [this] { return queue_.size() + writing_ < kHeld || !failure_.ok(); });
  if (!failure_.ok()) return failure_;
  // Space read back is written over rather than freed and taken anew.
  std::vector<uint32_t>& free = freeExtents[extentBytes];
  if (free.empty()) {
    offset = end;
    end += extentBytes;
    if (direct && end > allocated) allocate(extentBytes);
  } else {
    offset = uint64_t{free.back()} * extentBytes;
    free.pop_back();
  }
  written += bytes;
  live += bytes;
  peak = std::max(peak, end);
  // With no writer threads the caller writes the chunk itself, unlocked so that others can take
  // offsets meanwhile.
  if (!threaded_) {
    hold.unlock();
    FileStatus status = writeChunk(offset, records, bytes);
    giveBuffer(std::move(records));
    if (!status.ok()) {
      hold.lock();
      failLocked(status);
    }
    return status;
  }
  queue_.push_back({offset, bytes, std::move(records)});
  hold.unlock();
  queued_.notify_one();
  return {};
}

FileStatus Scratch::readChunk(uint64_t offset, char* into, size_t bytes) const {
  ssize_t got = readFull(file.descriptor(), into, bytes, offset);
  if (got == static_cast<ssize_t>(bytes)) return {};
  // A short read sets no errno: 1000 bytes got of 4096 is reported as EIO.
  return FileStatus::scratchError(got < 0 ? errno : EIO);
}

// `records` sizes a new buffer only; a spare comes back with the capacity it already had.
RecordBuffer Scratch::takeBuffer(size_t records) {
  std::lock_guard<std::mutex> hold(lock);
  if (spareBuffers_.empty()) {
    RecordBuffer buffer{PageAligned<uint64_t>(&bufferArena)};
    buffer.reserve(records);
    return buffer;
  }
  RecordBuffer buffer = std::move(spareBuffers_.back());
  spareBuffers_.pop_back();
  return buffer;
}

void Scratch::giveBuffer(RecordBuffer&& buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  std::lock_guard<std::mutex> hold(lock);
  spareBuffers_.push_back(std::move(buffer));
}

void Scratch::dropBuffers() {
  std::lock_guard<std::mutex> hold(lock);
  spareBuffers_.clear();
  spareBuffers_.shrink_to_fit();
  // The buffers were cleared first because their memory can lie in this arena.
  bufferArena.release();
  // Nothing is written any more: extents read back need not be kept.
  freeExtents.clear();
  writesDone_ = true;
  // The allocator keeps memory freed by many threads for their next
  // allocations, resident: it goes back to the system here, for the
  // sink to have.
  malloc_trim(0);
}

void Scratch::release(uint64_t offset, uint64_t bytes, uint64_t extentBytes) {
  std::lock_guard<std::mutex> hold(lock);
  // Extents are kept by index: with extents of 65536 bytes, offset 196608 is stored as 3, and
  // write() multiplies it back. The offset must be a multiple of the extent's size.
  if (!writesDone_) freeExtents[extentBytes].push_back(static_cast<uint32_t>(offset / extentBytes));
  read += bytes;
  live -= bytes;
}

void Scratch::trim() {
  std::lock_guard<std::mutex> hold(lock);
  struct stat st;
  if (fstat(file.descriptor(), &st) == 0 && static_cast<uint64_t>(st.st_size) > end &&
      ftruncate(file.descriptor(), static_cast<off_t>(end)) == 0) {
    allocated = end;
  }
}

FileStatus Scratch::drain() {
  std::unique_lock<std::mutex> hold(lock);
  // The queue alone is not enough, since a batch being written has already left it. After a
  // failure this returns even with chunks still queued.
  drained_.wait(hold, [this] { return (queue_.empty() && writing_ == 0) || !failure_.ok(); });
  return failure_;
}

void Scratch::failLocked(FileStatus status) {
  if (failure_.ok()) failure_ = status;
  room_.notify_all();
  drained_.notify_all();
}

void Scratch::readAhead(AheadRead* job) {
  {
    std::lock_guard<std::mutex> hold(lock);
    reads_.push_back(job);
  }
  queued_.notify_one();
}

FileStatus Scratch::waitRead(AheadRead* job) {
  std::unique_lock<std::mutex> hold(lock);
  // readDone_ is shared by all jobs, so each waiter checks its own. A failed read stays in its
  // job's status and does not touch failure_.
  readDone_.wait(hold, [job] { return job->done; });
  return job->status;
}

void Scratch::writeChunks() {
  IoBatch io;
  std::vector<Queued> batch;
  std::vector<AheadRead*> jobs;
  batch.reserve(kBatch);
  jobs.reserve(kBatch);
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    queued_.wait(hold, [this] { return stop_ || !queue_.empty() || !reads_.empty(); });
    // The workers wait for the writes once the queue is full, and for a
    // read ahead only when they come to its bucket: writes first.
    if (queue_.empty() && !reads_.empty()) {
      while (!reads_.empty() && jobs.size() < kBatch) {
        jobs.push_back(reads_.front());
        reads_.pop_front();
      }
      hold.unlock();
      readBatch(jobs, io);
      hold.lock();
      for (AheadRead* job : jobs) {
        if (job->status.ok()) readAheadBytes += job->bytes;
        // Set under the lock and after the status: once the lock is free, the waiter may reuse the
        // job, so it is not touched again.
        job->done = true;
      }
      jobs.clear();
      readDone_.notify_all();
      continue;
    }
    // With both queues empty, the wait above can have ended only through stop_.
    if (queue_.empty()) return;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    writing_ += batch.size();
    // Once a write has failed, the chunks queued are dropped.
    const bool write = failure_.ok();
    hold.unlock();
    FileStatus status = write ? writeBatch(batch, io) : FileStatus();
    hold.lock();
    if (!status.ok()) failLocked(status);
    for (Queued& chunk : batch) {
      // Done by hand because giveBuffer() would take the lock already held here.
      chunk.records.clear();
      spareBuffers_.push_back(std::move(chunk.records));
    }
    writing_ -= batch.size();
    batch.clear();
    room_.notify_all();
    if (queue_.empty() && writing_ == 0) drained_.notify_all();
  }
}

FileStatus Scratch::writeBatch(std::vector<Queued>& batch, IoBatch& io) {
  FileStatus status;
  if (!direct) {
    // Through the page cache the writes are counted as they go.
    for (const Queued& chunk : batch) {
      FileStatus one = writeChunk(chunk.offset, chunk.records, chunk.bytes);
      if (status.ok()) status = one;
    }
    return status;
  }
  IoBatch::Transfer transfers[kBatch];
  for (size_t i = 0; i < batch.size(); ++i) {
    transfers[i].write = true;
    transfers[i].fd = file.descriptor();
    transfers[i].data = reinterpret_cast<char*>(batch[i].records.data());
    // Direct I/O moves whole pages: 5000 bytes go out as 8192, so the buffer's memory must reach
    // that far.
    transfers[i].bytes = transfer(batch[i].bytes);
    transfers[i].offset = batch[i].offset;
  }
  io.run(std::span(transfers, batch.size()));
  for (size_t i = 0; i < batch.size(); ++i) {
    if (transfers[i].error != 0 && status.ok())
      status = FileStatus::scratchError(transfers[i].error);
  }
  return status;
}

void Scratch::readBatch(const std::vector<AheadRead*>& jobs, IoBatch& io) {
  IoBatch::Transfer transfers[kBatch];
  for (size_t i = 0; i < jobs.size(); ++i) {
    transfers[i].fd = file.descriptor();
    transfers[i].data = jobs[i]->into;
    transfers[i].bytes = jobs[i]->bytes;
    transfers[i].offset = jobs[i]->offset;
  }
  io.run(std::span(transfers, jobs.size()));
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i]->status =
        transfers[i].error == 0 ? FileStatus() : FileStatus::scratchError(transfers[i].error);
  }
}

void Scratch::allocate(uint64_t extentBytes) {
  if (!allocates_) return;
  // With extents of 64 KiB, an empty file grows by 4 MiB (64 extents) and one of 1 GiB by 128 MiB
  // (an eighth). The first term makes sure that `end` is covered.
  uint64_t step = std::max(end - allocated, std::max(allocated / 8, extentBytes * 64));
  int fd = file.descriptor();
  if (fallocate(fd, 0, static_cast<off_t>(allocated), static_cast<off_t>(step)) == 0) {
    allocated += step;
  } else if (errno == ENOSPC && fallocate(fd, 0, static_cast<off_t>(allocated),
                                          static_cast<off_t>(end - allocated)) == 0) {
    allocated = end;
  } else if (errno != ENOSPC) {
    allocates_ = false;
  }
}

FileStatus Scratch::writeChunk(uint64_t offset, const RecordBuffer& records, size_t bytes) {
  const char* from = reinterpret_cast<const char*>(records.data());
  bytes = transfer(bytes);
  if (int error = writeFull(file.descriptor(), {from, bytes}, offset); error != 0) {
    return FileStatus::scratchError(error);
  }
  // Without direct I/O, pages waiting to be written would fill a memory
  // limit: the disk is set to write them every few MiB, without waiting.
  if (direct) return {};
  // A lock of its own, so that sending pages to disk does not hold up threads that need `lock` for
  // offsets or buffers.
  std::lock_guard<std::mutex> hold(behindLock_);
  behind_.wroteInPlace(file.descriptor(), bytes);
  return {};
}
