/*
 * Moves full bucket buffers to scratch files and recycles them through a fixed pool. send()
 * detaches a bucket's buffer and queues it, run() writes it on the worker thread and returns it to
 * the pool, and take() blocks until one is there. The worker updates a bucket's part lists and
 * byte count unlocked, so buckets must stay in place, and those fields unread, until finish() has
 * joined it.
 */
#include "external/bucket_writer.h"

#include <algorithm>

BucketWriter::BucketWriter(size_t buffers, size_t bytes)
    : owned_(std::max<size_t>(1, buffers * bytes)) {
  // One allocation for all: buffers from the heap, each small, would stay
  // in it once freed, beside the windows the gather then allocates.
  for (size_t i = 0; i < buffers; ++i) free_.push_back(owned_.data() + i * bytes);
  threaded_ = thread_.start([this] { run(); });
}

char* BucketWriter::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty(); });
  char* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

FileStatus BucketWriter::send(Bucket& bucket) {
  char* buffer = bucket.buffer;
  size_t used = bucket.used;
  bucket.buffer = nullptr;
  bucket.used = 0;
  if (!threaded_) {
    FileStatus status = write(bucket, buffer, used);
    free_.push_back(buffer);
    bucket.buffer = take();
    return status;
  }
  {
    std::lock_guard lock(mutex_);
    // After a failure the buffer still goes back to the pool, or take() below could wait forever.
    if (!status_.ok()) {
      free_.push_back(buffer);
    } else {
      queue_.push_back({&bucket, buffer, used});
    }
  }
  changed_.notify_all();
  bucket.buffer = take();
  std::lock_guard lock(mutex_);
  return status_;
}

FileStatus BucketWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  thread_.joinAll();
  return status_;
}

void BucketWriter::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done_ || !queue_.empty(); });
      // Stops only on an empty queue, so jobs queued before finish() are still handled.
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
    }
    // Needs no lock: only this thread writes status_.
    FileStatus status = status_.ok() ? write(*job.bucket, job.buffer, job.used) : status_;
    {
      std::lock_guard lock(mutex_);
      if (status_.ok()) status_ = status;
      free_.push_back(job.buffer);
    }
    changed_.notify_all();
  }
}

// Appends the buffer to the file of `bucket` as its next part; a part
// that follows on the last one in the file only lengthens it.
FileStatus BucketWriter::write(Bucket& bucket, const char* buffer, size_t used) {
  const uint64_t at = bucket.file->size();
  FileStatus status = bucket.file->append({buffer, used});
  if (!status.ok()) return status;
  const uint64_t part = bucket.partBytes == 0 ? 0 : at / bucket.partBytes;
  // With partBytes 16, a 16-byte write at 48 is stored as number 3. Once an extent exists no more
  // numbers are added, since bucketExtents() puts all numbered parts first.
  if (bucket.partBytes > 0 && used == bucket.partBytes && at % bucket.partBytes == 0 &&
      bucket.extents.empty() && part <= UINT32_MAX) {
    bucket.fullParts.push_back(static_cast<uint32_t>(part));
  } else if (!bucket.extents.empty() &&
             bucket.extents.back().offset + bucket.extents.back().size == at) {
    bucket.extents.back().size += used;
  } else {
    bucket.extents.push_back({at, used, bucket.bytes});
  }
  bucket.bytes += used;
  return {};
}

std::vector<Extent> bucketExtents(const Bucket& bucket) {
  std::vector<Extent> extents;
  extents.reserve(bucket.fullParts.size() + bucket.extents.size());
  // Numbers 0 and 3 with partBytes 16 give offsets 0 and 48, starting at 0 and 16 within the
  // bucket.
  uint64_t start = 0;
  for (uint32_t part : bucket.fullParts) {
    extents.push_back({uint64_t{part} * bucket.partBytes, bucket.partBytes, start});
    start += bucket.partBytes;
  }
  extents.insert(extents.end(), bucket.extents.begin(), bucket.extents.end());
  return extents;
}
