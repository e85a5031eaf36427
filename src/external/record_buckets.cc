#include "external/record_buckets.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "external/order_records.h"
#include "io_batch.h"

// width_ has to be declared before extentBytes_, whose initial value depends on it through
// packedBytes(). With 300 records of 20 bits a full buffer packs to 750 bytes, so the extent is at
// least 4096.
BucketSet::BucketSet(Scratch& scratch, size_t count, size_t bufferRecords, int highBits,
                     int lowBits, uint64_t extentBytes)
    : scratch_(scratch),
      buckets_(count),
      bufferRecords_(bufferRecords),
      lowBits_(lowBits),
      width_(std::max(highBits, 0) + lowBits),
      extentBytes_(
          std::max<uint64_t>(extentBytes, (packedBytes(bufferRecords) + 4095) / 4096 * 4096)) {
  for (auto& bucket : buckets_) bucket = std::make_unique<Bucket>();
}

BucketSet::~BucketSet() {
  for (auto& bucket : buckets_) {
    for (Scratch::AheadRead& read : bucket->ahead) scratch_.waitRead(&read);
  }
}

void BucketSet::readAhead(size_t b, AheadArea& area) {
  if (b >= buckets_.size() || !scratch_.readsAhead()) return;
  Bucket& bucket = *buckets_[b];
  if (!bucket.ahead.empty()) return;
  size_t count = 0;
  size_t used = area.used;
  for (const Chunk& chunk : bucket.chunks) {
    size_t bytes = scratch_.transfer(packedBytes(chunk.records));
    // Unpacking reads whole words past the end.
    size_t room = (bytes + 16 + 4095) / 4096 * 4096;
    if (used + room > area.bytes()) break;
    used += room;
    ++count;
  }
  // Sized once: the reads point into it until they are taken.
  bucket.ahead.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const Chunk& chunk = bucket.chunks[i];
    Scratch::AheadRead& read = bucket.ahead[i];
    read.offset = chunk.offset(extentBytes_);
    read.bytes = scratch_.transfer(packedBytes(chunk.records));
    read.into = area.at(area.used);
    area.used += (read.bytes + 16 + 4095) / 4096 * 4096;
    scratch_.readAhead(&read);
  }
}

FileStatus BucketSet::add(size_t b, const uint64_t* records, size_t n) {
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
      RecordBuffer full;
      full.swap(bucket.buffer);
      // The chunk takes its place in the list now, so that the chunks stay
      // in the order their records came, whichever is written first; its
      // extent is known once it is written.
      const size_t place = bucket.chunks.size();
      bucket.chunks.push_back(chunkAt(0, filled));
      hold.unlock();
      size_t bytes = pack(full.data(), filled);
      uint64_t offset = 0;
      FileStatus status = scratch_.write(std::move(full), bytes, extentBytes_, offset);
      if (!status.ok()) return status;
      hold.lock();
      bucket.chunks[place] = chunkAt(offset, filled);
    }
  }
  return {};
}

FileStatus BucketSet::writeBuffers() {
  for (auto& bucket : buckets_) {
    FileStatus status = writeBuffer(*bucket);
    if (!status.ok()) return status;
    scratch_.giveBuffer(std::move(bucket->buffer));
    bucket->buffer = {};
  }
  return {};
}

FileStatus BucketSet::take(size_t b, uint64_t* out, WorkerPool& workers) {
  FileStatus status = scratch_.drain();
  if (!status.ok()) return status;
  Bucket& bucket = *buckets_[b];
  std::vector<uint64_t> at(bucket.chunks.size() + 1, 0);
  for (size_t i = 0; i < bucket.chunks.size(); ++i) at[i + 1] = at[i] + bucket.chunks[i].records;
  // The chunks read ahead, then the others.
  const size_t ahead = bucket.ahead.size();
  for (Scratch::AheadRead& read : bucket.ahead) {
    FileStatus done = scratch_.waitRead(&read);
    if (status.ok()) status = done;
  }
  if (status.ok()) {
    workers.forRanges(ahead, 1, [&](uint64_t i, uint64_t) {
      const Chunk& chunk = bucket.chunks[i];
      unpack(reinterpret_cast<const unsigned char*>(bucket.ahead[i].into), chunk.records,
             out + at[i]);
      scratch_.release(chunk.offset(extentBytes_), packedBytes(chunk.records), extentBytes_);
    });
  }
  std::vector<Scratch::AheadRead>().swap(bucket.ahead);
  if (!status.ok()) return status;
  if (scratch_.readBuffers.size() < workers.count()) scratch_.readBuffers.resize(workers.count());
  // A chunk whose records' room in `out` holds its bytes is read straight
  // there, with the others of its piece in one batch, and unpacked where
  // it lies; the others (a bucket's last chunk, part full) go through the
  // worker's buffer.
  status = workers.forRanges(
      bucket.chunks.size() - ahead, Scratch::kBatch, [&](uint64_t from, uint64_t to) {
        IoBatch::Transfer transfers[Scratch::kBatch];
        size_t chunks[Scratch::kBatch];
        size_t batched = 0;
        for (uint64_t k = from; k < to; ++k) {
          const uint64_t i = ahead + k;
          const Chunk& chunk = bucket.chunks[i];
          const size_t bytes = packedBytes(chunk.records);
          const size_t moved = scratch_.transfer(bytes);
          char* room = reinterpret_cast<char*>(out + at[i]);
          if (moved <= chunk.records * sizeof(uint64_t) &&
              (!scratch_.direct || reinterpret_cast<uintptr_t>(room) % 4096 == 0)) {
            transfers[batched] = {false, scratch_.file.descriptor(), room, moved,
                                  chunk.offset(extentBytes_)};
            chunks[batched++] = i;
            continue;
          }
          // Unpacking reads whole 8-byte words past the end.
          RecordBuffer& packed = scratch_.readBuffers[WorkerPool::index()];
          packed.resize(moved / 8 + 2);
          char* into = reinterpret_cast<char*>(packed.data());
          FileStatus read = scratch_.readChunk(chunk.offset(extentBytes_), into, moved);
          if (!read.ok()) return read;
          unpack(reinterpret_cast<const unsigned char*>(into), chunk.records, out + at[i]);
          scratch_.release(chunk.offset(extentBytes_), bytes, extentBytes_);
        }
        IoBatch().run(std::span(transfers, batched));
        for (size_t j = 0; j < batched; ++j) {
          if (transfers[j].error != 0) return FileStatus::scratchError(transfers[j].error);
          const Chunk& chunk = bucket.chunks[chunks[j]];
          unpack(reinterpret_cast<const unsigned char*>(transfers[j].data), chunk.records,
                 out + at[chunks[j]]);
          scratch_.release(chunk.offset(extentBytes_), packedBytes(chunk.records), extentBytes_);
        }
        return FileStatus();
      });
  if (!status.ok()) return status;
  std::copy(bucket.buffer.begin(), bucket.buffer.end(), out + at.back());
  scratch_.giveBuffer(std::move(bucket.buffer));
  bucket.buffer = {};
  std::vector<Chunk>().swap(bucket.chunks);
  bucket.count = 0;
  return {};
}

size_t BucketSet::pack(uint64_t* records, size_t count) const {
  if (width_ > kWidestPacked) return count * sizeof(uint64_t);
  const uint64_t lowMask = (uint64_t{1} << lowBits_) - 1;
  const size_t width = static_cast<size_t>(width_);
  auto packed = [&](uint64_t record) __attribute__((always_inline)) {
    return (record >> kOffsetShift) << lowBits_ | (record & lowMask);
  };
  char* to = reinterpret_cast<char*>(records);
  // Eight records pack to `width` whole bytes, so each group of eight is
  // packed on its own, with no chain of shifts from one group to the next
  // for the processor to wait on. A group's seven words (56 bytes, its
  // `width` and what the next group writes over) end within its own 64
  // bytes, already read.
  const size_t groups = count / 8;
  size_t wordOf[8];
  int shift[8];
  for (size_t j = 0; j < 8; ++j) {
    wordOf[j] = j * width / 64;
    shift[j] = static_cast<int>(j * width % 64);
  }
  for (size_t g = 0; g < groups; ++g) {
    uint64_t bits[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t j = 0; j < 8; ++j) {
      const uint64_t value = packed(records[8 * g + j]);
      bits[wordOf[j]] |= value << shift[j];
      // The bits that cross into the next word (none where the shift is 0).
      bits[wordOf[j] + 1] |= (value >> 1) >> (63 - shift[j]);
    }
    std::memcpy(to + g * width, bits, 56);
  }
  // The last few records, one after another.
  __extension__ using Wide = unsigned __int128;
  Wide bits = 0;
  int held = 0;
  size_t put = groups * width;
  for (size_t i = groups * 8; i < count; ++i) {
    bits |= static_cast<Wide>(packed(records[i])) << held;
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

void BucketSet::unpack(const unsigned char* from, size_t count, uint64_t* out) const {
  if (width_ > kWidestPacked) {
    std::memmove(out, from, count * sizeof(uint64_t));
    return;
  }
  const uint64_t mask = (uint64_t{1} << width_) - 1;
  const uint64_t lowMask = (uint64_t{1} << lowBits_) - 1;
  const uint64_t width = static_cast<uint64_t>(width_);
  // Record i is bits i * width on: one 8-byte load holds them all, since
  // they start within its first byte and are at most 56. Backwards, a
  // record unpacked over the packed bytes (in place) covers only those of
  // the records after it, already unpacked: record i - 1's 8 bytes end by
  // byte 7 (i - 1) + 8 of the packed ones, no later than where record i's
  // unpacked 8 begin.
  for (size_t i = count; i-- > 0;) {
    const uint64_t bit = i * width;
    uint64_t word;
    std::memcpy(&word, from + (bit >> 3), 8);
    const uint64_t packed = (word >> (bit & 7)) & mask;
    const uint64_t record = (packed >> lowBits_) << kOffsetShift | (packed & lowMask);
    std::memcpy(reinterpret_cast<unsigned char*>(out) + 8 * i, &record, 8);
  }
}

FileStatus BucketSet::writeBuffer(Bucket& bucket) {
  if (bucket.buffer.empty()) return {};
  size_t records = bucket.buffer.size();
  size_t bytes = pack(bucket.buffer.data(), records);
  uint64_t offset = 0;
  FileStatus status = scratch_.write(std::move(bucket.buffer), bytes, extentBytes_, offset);
  bucket.buffer = {};
  if (!status.ok()) return status;
  bucket.chunks.push_back(chunkAt(offset, records));
  return {};
}
