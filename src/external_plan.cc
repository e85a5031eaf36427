#include "external_plan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "file_identity.h"
#include "large_memory.h"
#include "line_input.h"
#include "line_writer.h"
#include "threads.h"

namespace {

// Below these the plan does not run: a scatter with smaller buffers would
// spend its time in system calls.
constexpr uint64_t kLeastWorking = uint64_t{256} << 10;
constexpr size_t kLeastBucket = size_t{4} << 10;
// A bucket of its own file holds a descriptor; the usual limit on them is
// 1024.
constexpr uint64_t kMostWindows = 512;
// The first pass reads this much at a time.
constexpr size_t kCountBytes = size_t{4} << 20;
// Bucket buffers beyond one a bucket: full ones wait for the disk in them.
constexpr uint64_t kSpareBuckets = 4;

uint64_t clampTo(uint64_t value, uint64_t least, uint64_t most) {
  return std::max(least, std::min(value, most));
}

uint64_t indexBytes(uint64_t lines) { return lines > UINT32_MAX ? 8 : 4; }

// pread() until something arrives or the file ends: the bytes read, 0 at
// the end, -1 on an error.
ssize_t readSome(int fd, char* into, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t got = pread(fd, into, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// A stretch of a bucket's scratch file that holds part of it.
struct Extent {
  uint64_t offset;  // in the file
  uint64_t size;
  uint64_t start;   // in the bucket
};

// Where lines are read from: the input, a scratch copy of it, or a bucket.
struct Source {
  int fd = -1;
  uint64_t bytes = 0;
  bool scratch = false;
  // Where its bytes lie in the file, in order; none for a source that is
  // the file from its start.
  std::vector<Extent> extents;

  // Reads up to `size` bytes from `offset` on: the bytes read, 0 at the
  // end, -1 on an error.
  ssize_t read(char* into, size_t size, uint64_t offset) const {
    if (extents.empty()) return readSome(fd, into, size, offset);
    auto after = std::upper_bound(extents.begin(), extents.end(), offset,
                                  [](uint64_t at, const Extent& e) { return at < e.start; });
    if (after == extents.begin()) return 0;
    const Extent& e = *(after - 1);
    const uint64_t within = offset - e.start;
    if (within >= e.size) return 0;
    return readSome(fd, into, static_cast<size_t>(std::min<uint64_t>(size, e.size - within)),
                    e.offset + within);
  }

  // Has the kernel start reading the whole source. A bucket's parts lie
  // apart, and would otherwise each be found a step at a time by the
  // read-ahead.
  void askFor() const {
    for (const Extent& e : extents) {
      posix_fadvise(fd, static_cast<off_t>(e.offset), static_cast<off_t>(e.size), POSIX_FADV_WILLNEED);
    }
  }

  FileStatus readError(int error) const {
    return scratch ? FileStatus::scratchError(error) : FileStatus::readError(error);
  }
  // The source ended at `seen` bytes, or held a different number of lines.
  FileStatus changed(uint64_t seen) const {
    if (scratch) return FileStatus::scratchError(EIO);
    return seen < bytes ? FileStatus::shrank() : FileStatus::changed();
  }
};

// Counts the lines of the bytes that go by, and measures the longest.
class LineMeter {
 public:
  void add(std::string_view data) {
    const char* pos = data.data();
    const char* end = pos + data.size();
    while (pos < end) {
      const char* found = static_cast<const char*>(memchr(pos, '\n', static_cast<size_t>(end - pos)));
      if (found == nullptr) {
        open_ += static_cast<uint64_t>(end - pos);
        return;
      }
      longest_ = std::max(longest_, open_ + static_cast<uint64_t>(found - pos) + 1);
      open_ = 0;
      ++newlines_;
      pos = found + 1;
    }
  }
  uint64_t lines() const { return newlines_ + (open_ > 0); }
  // The bytes of the longest line, with its newline, given one.
  uint64_t longest() const { return std::max(longest_, open_ > 0 ? open_ + 1 : 0); }

 private:
  uint64_t newlines_ = 0;
  uint64_t open_ = 0;  // bytes of a line whose newline is still to come
  uint64_t longest_ = 0;
};

// A line that goes out straight from where it lies, before the output
// place `position`.
struct LargeLine {
  uint64_t position;
  const Source* source;
  uint64_t offset;
  uint64_t length;  // without the newline
};

// The lines of one window, in input order, each with its newline: those
// written, where they lie in its scratch file, and those still in its
// buffer.
struct Bucket {
  ScratchFile* file = nullptr;
  std::vector<Extent> extents;
  uint64_t bytes = 0;  // written
  char* buffer = nullptr;
  size_t used = 0;
  uint64_t lines = 0;
};

// What a scatter leaves: the filled buckets, and the lines too large for
// them sorted by place.
struct Scattered {
  ExternalLayout layout;
  // A scratch file for each bucket, or else one for all: the scratch copy
  // they were scattered from, written over from its start, whose space
  // they so take as it is read.
  std::vector<ScratchFile> files;
  ScratchFile* shared = nullptr;
  std::vector<Bucket> buckets;
  std::vector<Source> sources;  // the buckets as sources, once written
  std::vector<LargeLine> large;
};

// Reads a source from its start in stretches of a fixed size, each while
// the one before is being used, on a thread of its own: the disk is kept
// busy while the lines are split. Without a thread, each read is made when
// it is asked for.
class ChunkReader {
 public:
  struct Chunk {
    const char* data = nullptr;
    size_t size = 0;  // 0 at the end of the source
    FileStatus status;
  };

  ChunkReader(const Source& source, size_t bytes) : source_(source), bytes_(bytes) {
    for (Slot& slot : slots_) slot.buffer = LargeArray<char>(bytes);
    threaded_ = thread_.start([this] { run(); });
  }
  ~ChunkReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.joinAll();
  }

  // The next stretch; valid until the call after next.
  Chunk next() {
    Slot& slot = slots_[taken_++ % 2];
    if (!threaded_) {
      fill(slot);
      return {slot.buffer.data(), slot.size, slot.status};
    }
    std::unique_lock lock(mutex_);
    // The stretch before this one is done with: its buffer may be reused.
    if (taken_ >= 2) slots_[taken_ % 2].full = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return slot.full; });
    return {slot.buffer.data(), slot.size, slot.status};
  }

 private:
  struct Slot {
    LargeArray<char> buffer;
    size_t size = 0;
    FileStatus status;
    bool full = false;
  };

  void fill(Slot& slot) {
    slot.size = 0;
    while (slot.size < bytes_) {
      ssize_t got = source_.read(slot.buffer.data() + slot.size, bytes_ - slot.size, offset_);
      if (got < 0) slot.status = source_.readError(errno);
      if (got <= 0) break;
      slot.size += static_cast<size_t>(got);
      offset_ += static_cast<uint64_t>(got);
    }
  }

  void run() {
    for (size_t filled = 0;; ++filled) {
      Slot& slot = slots_[filled % 2];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !slot.full; });
        if (stop_) return;
      }
      fill(slot);
      {
        std::lock_guard lock(mutex_);
        slot.full = true;
      }
      changed_.notify_all();
      if (slot.size == 0 || !slot.status.ok()) return;
    }
  }

  const Source& source_;
  const size_t bytes_;
  uint64_t offset_ = 0;
  Slot slots_[2];
  size_t taken_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool threaded_ = false;
  ThreadGroup thread_;
};

// Appends full bucket buffers to their scratch files on a thread of its
// own, so that splitting goes on while the disk takes them, and hands out
// empty buffers from a pool. Without a thread it writes each buffer at
// once.
class BucketWriter {
 public:
  BucketWriter(size_t buffers, size_t bytes) {
    for (size_t i = 0; i < buffers; ++i) {
      owned_.emplace_back(bytes);
      free_.push_back(owned_.back().data());
    }
    threaded_ = thread_.start([this] { run(); });
  }
  ~BucketWriter() { finish(); }

  // An empty buffer, once one is free.
  char* take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }

  // Queues the buffer of `bucket` for writing, and gives the bucket an
  // empty one. Fails with what an earlier write failed with.
  FileStatus send(Bucket& bucket) {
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

  // Writes what is queued and stops. Returns the first failure.
  FileStatus finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.joinAll();
    return status_;
  }

 private:
  struct Job {
    Bucket* bucket;
    char* buffer;
    size_t used;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      FileStatus status = status_.ok() ? write(*job.bucket, job.buffer, job.used) : status_;
      {
        std::lock_guard lock(mutex_);
        if (status_.ok()) status_ = status;
        free_.push_back(job.buffer);
      }
      changed_.notify_all();
    }
  }

  // Appends the buffer to the file of `bucket` as its next part.
  FileStatus write(Bucket& bucket, const char* buffer, size_t used) {
    const uint64_t at = bucket.file->size();
    FileStatus status = bucket.file->append({buffer, used});
    if (!status.ok()) return status;
    if (!bucket.extents.empty() && bucket.extents.back().offset + bucket.extents.back().size == at) {
      bucket.extents.back().size += used;
    } else {
      bucket.extents.push_back({at, used, bucket.bytes});
    }
    bucket.bytes += used;
    return {};
  }

  std::vector<LargeArray<char>> owned_;
  std::vector<char*> free_;
  std::deque<Job> queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  FileStatus status_;
  bool done_ = false;
  bool threaded_ = false;
  ThreadGroup thread_;
};

FileStatus addLine(Bucket& bucket, BucketWriter& writer, size_t capacity, const char* data,
                   size_t length) {
  if (capacity - bucket.used < length + 1) {
    FileStatus status = writer.send(bucket);
    if (!status.ok()) return status;
  }
  memcpy(bucket.buffer + bucket.used, data, length);
  bucket.used += length;
  bucket.buffer[bucket.used++] = '\n';
  return {};
}

// Reads `source` once from its start and calls `take(line, data, offset,
// length)` for each line in order: `data` is null for a line whose length
// with its newline passes `largeLine`, whose bytes are not kept. Returns
// the bytes read, through `seen`, and the lines, through `lines`.
template <typename Take>
FileStatus eachLine(const Source& source, size_t readBytes, uint64_t largeLine, Take&& take,
                    uint64_t& seen, uint64_t& lines) {
  ChunkReader reader(source, readBytes);
  // A line that runs on past the end of a stretch: its bytes so far,
  // unless it is large.
  std::string carry;
  bool carrying = false;
  uint64_t carryFrom = 0;
  uint64_t carryLength = 0;
  uint64_t offset = 0;
  lines = 0;
  for (;;) {
    ChunkReader::Chunk chunk = reader.next();
    if (!chunk.status.ok()) return chunk.status;
    if (chunk.size == 0) break;
    const char* pos = chunk.data;
    const char* end = chunk.data + chunk.size;
    if (carrying) {
      const char* found = static_cast<const char*>(memchr(pos, '\n', chunk.size));
      const size_t part = static_cast<size_t>((found == nullptr ? end : found) - pos);
      carryLength += part;
      if (carryLength + 1 > largeLine) {
        carry.clear();
      } else {
        carry.append(pos, part);
      }
      if (found != nullptr) {
        FileStatus status = take(lines++, carryLength + 1 > largeLine ? nullptr : carry.data(),
                                 carryFrom, carryLength);
        if (!status.ok()) return status;
        carrying = false;
        carry.clear();
        pos = found + 1;
      } else {
        pos = end;
      }
    }
    while (pos < end) {
      const char* found = static_cast<const char*>(memchr(pos, '\n', static_cast<size_t>(end - pos)));
      if (found == nullptr) break;
      FileStatus status = take(lines++, pos, offset + static_cast<uint64_t>(pos - chunk.data),
                               static_cast<uint64_t>(found - pos));
      if (!status.ok()) return status;
      pos = found + 1;
    }
    if (pos < end) {
      carrying = true;
      carryFrom = offset + static_cast<uint64_t>(pos - chunk.data);
      carryLength = static_cast<uint64_t>(end - pos);
      if (carryLength + 1 <= largeLine) carry.assign(pos, static_cast<size_t>(end - pos));
    }
    offset += chunk.size;
  }
  if (carrying) {
    FileStatus status = take(lines++, carryLength + 1 > largeLine ? nullptr : carry.data(),
                             carryFrom, carryLength);
    if (!status.ok()) return status;
  }
  seen = offset;
  return {};
}

// Sends each line of `source` (n of them) to the bucket of its place:
// perm[k] is the line at output place k. Afterwards perm[k] holds the
// line's index within its bucket instead, for every place but those of
// large lines. The buckets go to out.shared, else to scratch files of
// their own in `folder`.
//
// A shared file that is the source's own is written over from its start:
// the bytes of the buckets never outnumber those of the lines already
// taken, each of which came with its newline, so no byte is overwritten
// before it is read. Large lines, read again later, must not be there.
template <typename Index>
FileStatus scatter(const Source& source, std::span<Index> perm, const std::string& folder,
                   Scattered& out) {
  const ExternalLayout& layout = out.layout;
  const uint64_t n = perm.size();
  // The place of each line: the inverse of the order. The places of lines
  // far ahead are fetched early, as the writes land at random.
  LargeArray<Index> place(n);
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) __builtin_prefetch(place.data() + perm[k + kAhead], 1);
    place[perm[k]] = static_cast<Index>(k);
  }
  out.buckets.resize(layout.windows);
  if (out.shared == nullptr) out.files.resize(layout.windows);
  BucketWriter writer(layout.windows + layout.spareBuckets, layout.bucketBytes);
  for (uint64_t w = 0; w < layout.windows; ++w) {
    Bucket& bucket = out.buckets[w];
    bucket.file = out.shared;
    if (bucket.file == nullptr) {
      FileStatus status = out.files[w].create(folder);
      if (!status.ok()) return status;
      bucket.file = &out.files[w];
    }
    bucket.buffer = writer.take();
  }
  auto take = [&](uint64_t line, const char* data, uint64_t offset, uint64_t length) -> FileStatus {
    if (line >= n) return source.changed(UINT64_MAX);
    // The bucket index lands at a random place of the order: fetched
    // ahead, the misses overlap.
    if (line + kAhead < n) __builtin_prefetch(perm.data() + place[line + kAhead], 1);
    const uint64_t p = place[line];
    if (data == nullptr || length + 1 > layout.largeLine) {
      out.large.push_back({p, &source, offset, length});
      return {};
    }
    Bucket& bucket = out.buckets[p / layout.windowLines];
    perm[p] = static_cast<Index>(bucket.lines++);
    return addLine(bucket, writer, layout.bucketBytes, data, static_cast<size_t>(length));
  };
  uint64_t seen = 0;
  uint64_t lines = 0;
  FileStatus status = eachLine(source, layout.readBytes, layout.largeLine, take, seen, lines);
  if (status.ok() && (seen != source.bytes || lines != n)) status = source.changed(seen);
  for (Bucket& bucket : out.buckets) {
    if (status.ok() && bucket.used > 0) status = writer.send(bucket);
  }
  FileStatus written = writer.finish();
  if (!status.ok()) return status;
  if (!written.ok()) return written;
  for (Bucket& bucket : out.buckets) bucket.buffer = nullptr;
  std::sort(out.large.begin(), out.large.end(),
            [](const LargeLine& a, const LargeLine& b) { return a.position < b.position; });
  return {};
}

template <typename Index>
class Gatherer {
 public:
  Gatherer(OutputFile& output, const ExternalOptions& options, const ExternalLayout& layout)
      : output_(output), options_(options), layout_(layout) {}

  // Writes the windows of `scattered` in order; `inserts` (sorted by
  // position) are lines that go out before the places they name, and
  // perm the bucket indexes that scatter() left.
  FileStatus writeAll(Scattered& scattered, std::span<Index> perm,
                      std::span<const LargeLine> inserts) {
    const ExternalLayout& layout = layout_;
    const uint64_t n = perm.size();
    size_t nextLarge = 0;
    size_t nextInsert = 0;
    scattered.sources.resize(scattered.buckets.size());
    for (uint64_t w = 0; w < layout.windows; ++w) {
      const Bucket& bucket = scattered.buckets[w];
      scattered.sources[w] = {bucket.file->descriptor(), bucket.bytes, true, bucket.extents};
      posix_fadvise(bucket.file->descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    auto fits = [&](uint64_t w) {
      return scattered.sources[w].bytes + 8 * (scattered.buckets[w].lines + 1) <= layout.windowMemory;
    };
    // A bucket's own file is closed beside the next window once it is
    // read: the file system takes a while to free it. The shared file is
    // freed whole at the end: the file system frees the many small parts
    // of each bucket far more slowly than one large stretch, and the file
    // cannot be read while it does.
    const bool shared = scattered.shared != nullptr;
    ThreadGroup closer;
    auto closeFile = [&](uint64_t w) {
      closer.joinAll();
      ScratchFile& done = scattered.files[w];
      if (!closer.start([&done] { done.close(); })) done.close();
    };
    // Two blocks take the windows in turn, each made once for the
    // largest: a block made anew for each window would have its memory
    // faulted in and cleared every time.
    LargeArray<char> blocks[2];
    size_t blockBytes = 1;
    for (uint64_t w = 0; w < layout.windows; ++w) {
      if (fits(w)) blockBytes = std::max(blockBytes, static_cast<size_t>(scattered.sources[w].bytes));
    }
    auto loadWindow = [&](uint64_t w, Held& held) {
      LargeArray<char>& block = blocks[w % 2];
      if (block.size() < blockBytes) block = LargeArray<char>(blockBytes);
      load(scattered.sources[w], scattered.buckets[w].lines, held, block.data());
    };
    // While one window is written, the next one is read on a thread of
    // its own, so that the disk never waits for the writer.
    Held next;
    if (layout.windows > 0 && fits(0)) loadWindow(0, next);
    for (uint64_t w = 0; w < layout.windows; ++w) {
      Held current = std::move(next);
      next = Held();
      ThreadGroup reader;
      if (w + 1 < layout.windows && fits(w + 1)) {
        if (!reader.start([&, w] { loadWindow(w + 1, next); })) loadWindow(w + 1, next);
      }
      const uint64_t from = w * layout.windowLines;
      const uint64_t to = std::min(n, from + layout.windowLines);
      const bool last = w + 1 == layout.windows;
      // The window's places, its large lines taken out, close up; the
      // large lines and the inserts go out before the place that follows.
      std::vector<LargeLine> here;
      uint64_t kept = 0;
      for (uint64_t p = from; p < to; ++p) {
        while (nextInsert < inserts.size() && inserts[nextInsert].position == p) {
          here.push_back(inserts[nextInsert++]);
          here.back().position = kept;
        }
        if (nextLarge < scattered.large.size() && scattered.large[nextLarge].position == p) {
          here.push_back(scattered.large[nextLarge++]);
          here.back().position = kept;
        } else {
          perm[from + kept++] = perm[p];
        }
      }
      while (last && nextInsert < inserts.size()) {
        here.push_back(inserts[nextInsert++]);
        here.back().position = kept;
      }
      FileStatus status;
      if (scattered.buckets[w].lines != kept) {
        status = FileStatus::scratchError(EIO);
      } else if (current.table) {
        status = current.status.ok() ? writeTable(*current.table, perm.subspan(from, kept), here)
                                     : current.status;
      } else {
        // Its block is free meanwhile: the window is written in the
        // memory of the one it would have taken.
        blocks[w % 2] = LargeArray<char>();
        status = writeWindow(scattered.sources[w], perm.subspan(from, kept), here);
      }
      current = Held();
      reader.joinAll();
      if (!shared) closeFile(w);
      if (!status.ok()) return status;
    }
    return {};
  }

 private:
  // The table of the lines of a window's bucket, read into memory.
  struct Held {
    std::optional<LineTable> table;
    FileStatus status;
  };

  // Reads the bucket `source` of `lines` lines into `block`, and makes
  // held.table of them; the outcome is held.status.
  void load(const Source& source, uint64_t lines, Held& held, char* block) const {
    const size_t size = static_cast<size_t>(source.bytes);
    source.askFor();
    ssize_t got = 0;
    for (size_t done = 0; done < size; done += static_cast<size_t>(got)) {
      got = source.read(block + done, size - done, done);
      if (got <= 0) {
        held.status = got < 0 ? source.readError(errno) : source.changed(done);
        return;
      }
    }
    held.table.emplace(std::string_view(block, size), options_.workers);
    held.status = held.table->fill();
    if (held.status.ok() && held.table->count() != lines) held.status = FileStatus::changed();
    if (!held.status.ok() && source.scratch) held.status = FileStatus::scratchError(EIO);
  }

  FileStatus writeWindow(const Source& source, std::span<Index> perm,
                         std::span<const LargeLine> inserts) {
    const uint64_t lines = perm.size();
    if (source.bytes + 8 * (lines + 1) <= layout().windowMemory) {
      return writeHeld(source, perm, inserts);
    }
    // Too large for memory after all: its own lines are scattered again,
    // into smaller windows, in the memory this window was given.
    const uint64_t budget = layout().windowMemory + sizeof(Index) * lines;
    std::optional<ExternalLayout> inner =
        externalLayout(budget, lines, source.bytes, options_.workers, true);
    if (!inner) return FileStatus::outOfMemory();
    Scattered scattered;
    scattered.layout = *inner;
    FileStatus status = scatter(source, perm, options_.scratchFolder, scattered);
    if (!status.ok()) return status;
    return Gatherer(output_, options_, *inner).writeAll(scattered, perm, inserts);
  }

  // A window that fits: its bucket read into memory whole, its lines
  // gathered into place by the writer.
  FileStatus writeHeld(const Source& source, std::span<const Index> perm,
                       std::span<const LargeLine> inserts) {
    Held held;
    LargeArray<char> block(std::max<size_t>(1, static_cast<size_t>(source.bytes)));
    load(source, perm.size(), held, block.data());
    return held.status.ok() ? writeTable(*held.table, perm, inserts) : held.status;
  }

  FileStatus writeTable(const LineTable& table, std::span<const Index> perm,
                        std::span<const LargeLine> inserts) {
    WriteOptions write;
    write.workers = layout().workers;
    write.batchBytes = layout().batchBytes;
    write.oneWriter = output_.waitsForReader();
    uint64_t pos = 0;
    for (const LargeLine& line : inserts) {
      FileStatus status = writeLines(output_, table, perm.subspan(pos, line.position - pos), write);
      if (status.ok()) status = writeLarge(line);
      if (!status.ok()) return status;
      pos = line.position;
    }
    return writeLines(output_, table, perm.subspan(pos), write);
  }

  // A large line, copied from its source a read at a time.
  FileStatus writeLarge(const LargeLine& line) {
    const Source& source = *line.source;
    const size_t piece = layout().readBytes;
    if (copy_.size() == 0) copy_ = LargeArray<char>(piece);
    uint64_t offset = line.offset;
    uint64_t left = line.length;
    while (left > 0) {
      ssize_t got = source.read(copy_.data(), static_cast<size_t>(std::min<uint64_t>(left, piece)), offset);
      if (got < 0) return source.readError(errno);
      if (got == 0) return source.changed(offset);
      FileStatus status = output_.write(std::string_view(copy_.data(), static_cast<size_t>(got)));
      if (!status.ok()) return status;
      offset += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
    }
    return output_.write("\n");
  }

  const ExternalLayout& layout() const { return layout_; }

  OutputFile& output_;
  const ExternalOptions& options_;
  const ExternalLayout layout_;
  LargeArray<char> copy_;
};

}  // namespace

std::optional<ExternalLayout> externalLayout(uint64_t budget, uint64_t lines, uint64_t bytes,
                                             unsigned workers, bool split) {
  const uint64_t order = indexBytes(lines) * lines;
  // A window scattered again gets by with less: its buffers are small
  // because it is.
  const uint64_t least = split ? kLeastWorking / 8 : kLeastWorking;
  if (budget / 2 < order || budget - 2 * order < least) return std::nullopt;
  workers = std::max(workers, 1u);
  ExternalLayout layout;
  // While scattering, the order and its places are held, and besides them
  // two read buffers, a line running across them, and the buffers of the
  // buckets.
  const uint64_t working = budget - 2 * order;
  layout.readBytes = static_cast<size_t>(clampTo(working / 8, 4 << 10, 8 << 20));
  // While gathering, the order, the writer's batches, a read buffer, and
  // two windows: one written, the next one read.
  layout.batchBytes = static_cast<size_t>(clampTo(working / 16 / workers, 4 << 10, 1 << 20));
  if (uint64_t{workers} * layout.batchBytes > working / 8) workers = 1;
  layout.workers = workers;
  const uint64_t gathering = budget - order - uint64_t{workers} * layout.batchBytes - layout.readBytes;
  layout.windowMemory = gathering / 2;
  // A window is sized for a quarter of room to spare: its lines are a
  // random draw, and only rarely much larger than the average.
  const uint64_t average = std::max<uint64_t>(1, bytes / std::max<uint64_t>(1, lines));
  layout.windowLines = std::max<uint64_t>(1, layout.windowMemory / 4 * 3 / (average + 8));
  if (split) layout.windowLines = std::min(layout.windowLines, std::max<uint64_t>(1, (lines + 1) / 2));
  layout.windows = std::max<uint64_t>(1, (lines + layout.windowLines - 1) / layout.windowLines);
  // More windows than buffers or descriptors: fewer, larger windows, each
  // scattered again when it is written.
  const uint64_t room = (working - 3 * layout.readBytes) / kLeastBucket;
  const uint64_t mostWindows = std::max<uint64_t>(2, std::min(kMostWindows, room));
  if (layout.windows > mostWindows) {
    layout.windows = mostWindows;
    layout.windowLines = (lines + mostWindows - 1) / mostWindows;
    layout.windows = (lines + layout.windowLines - 1) / layout.windowLines;
  }
  layout.spareBuckets = room >= layout.windows + kSpareBuckets ? kSpareBuckets : 0;
  layout.bucketBytes = static_cast<size_t>(std::min<uint64_t>(
      (working - 3 * layout.readBytes) / (layout.windows + layout.spareBuckets), 8 << 20));
  layout.largeLine = std::max<uint64_t>(1, std::min<uint64_t>(layout.windowMemory / 4, layout.readBytes / 2));
  return layout;
}

struct ExternalPlan::State {
  ExternalOptions options;
  Source input;
  // The input file as the plan found it, while its bytes are still read
  // from it: -1 for an input the plan copied.
  int original = -1;
  FileVersion version;
  // A scratch copy of the input, once there is one, and its longest line.
  ScratchFile detached;
  uint64_t longest = 0;
  uint64_t lines = 0;
  LineOrder order;
  Scattered scattered;
  // Closes the copy of the input once the scatter is done with it, beside
  // the gather: the file system takes a while to free a large file.
  ThreadGroup release;

  // ok while the input file, if the plan still reads it, is as it was
  // found; kShrank, kChanged or kRead otherwise.
  FileStatus checkOriginal() const;
};

ExternalPlan::ExternalPlan(int fd, ExternalOptions options) : state_(new State) {
  state_->options = std::move(options);
  state_->input.fd = fd;
  // Every change to the file that its status shows is caught, including
  // one that keeps its lines and its size, which the passes cannot see.
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    state_->original = fd;
    state_->version = FileVersion::of(st);
  }
}

FileStatus ExternalPlan::State::checkOriginal() const {
  return original < 0 ? FileStatus() : compareVersion(original, version);
}

ExternalPlan::~ExternalPlan() = default;

uint64_t ExternalPlan::lines() const { return state_->lines; }

FileStatus ExternalPlan::count() {
  Source& input = state_->input;
  posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The whole file is read, whatever size it reported.
  input.bytes = UINT64_MAX;
  ChunkReader reader(input, kCountBytes);
  uint64_t newlines = 0;
  uint64_t bytes = 0;
  char last = '\n';
  for (;;) {
    ChunkReader::Chunk chunk = reader.next();
    if (!chunk.status.ok()) return chunk.status;
    if (chunk.size == 0) break;
    newlines += static_cast<uint64_t>(std::count(chunk.data, chunk.data + chunk.size, '\n'));
    bytes += chunk.size;
    last = chunk.data[chunk.size - 1];
  }
  input.bytes = bytes;
  state_->lines = newlines + (last != '\n');
  return {};
}

bool ExternalPlan::fits() const {
  const uint64_t withNewlines = state_->input.bytes + 1;
  return externalLayout(state_->options.budget, state_->lines, withNewlines, state_->options.workers)
      .has_value();
}

void ExternalPlan::makeOrder(RandomSource& random) { state_->order = LineOrder(state_->lines, random); }

FileStatus ExternalPlan::spill(std::string_view head, int rest) {
  Source& input = state_->input;
  ScratchFile& copy = state_->detached;
  FileStatus status = copy.create(state_->options.scratchFolder);
  if (!status.ok()) return status;
  // The lines are counted as they go by, so the copy is not read twice.
  LineMeter meter;
  auto append = [&](std::string_view data) {
    meter.add(data);
    return copy.append(data);
  };
  status = append(head);
  LargeArray<char> buffer(kCountBytes);
  while (status.ok() && rest >= 0) {
    ssize_t got = read(rest, buffer.data(), kCountBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileStatus::readError(errno);
    if (got == 0) break;
    status = append({buffer.data(), static_cast<size_t>(got)});
  }
  if (!status.ok()) return status;
  input.fd = copy.descriptor();
  input.bytes = copy.size();
  state_->lines = meter.lines();
  state_->longest = meter.longest();
  return {};
}

FileStatus ExternalPlan::detachInput() {
  Source& input = state_->input;
  FileStatus status = state_->detached.create(state_->options.scratchFolder);
  if (!status.ok()) return status;
  LargeArray<char> buffer(kCountBytes);
  LineMeter meter;
  for (uint64_t offset = 0;;) {
    ssize_t got = readSome(input.fd, buffer.data(), kCountBytes, offset);
    if (got < 0) return FileStatus::readError(errno);
    if (got == 0) break;
    meter.add({buffer.data(), static_cast<size_t>(got)});
    status = state_->detached.append({buffer.data(), static_cast<size_t>(got)});
    if (!status.ok()) return status;
    offset += static_cast<uint64_t>(got);
  }
  // What was counted is checked by the scatter, against the copy; a change
  // that keeps the count shows in the file's status.
  status = state_->checkOriginal();
  if (!status.ok()) return status;
  input.fd = state_->detached.descriptor();
  state_->original = -1;
  state_->longest = meter.longest();
  return {};
}

FileStatus ExternalPlan::scatter() {
  State& s = *state_;
  std::optional<ExternalLayout> layout =
      externalLayout(s.options.budget, s.lines, s.input.bytes + 1, s.options.workers);
  if (!layout) return FileStatus::outOfMemory();
  s.scattered.layout = *layout;
  // The buckets take the space of a scratch copy as it is read, rather
  // than space of their own while the copy's is freed: with no large
  // line, nothing of the copy is read again.
  const bool copied = s.detached.descriptor() >= 0;
  const bool reuse = copied && s.longest <= layout->largeLine;
  if (reuse) {
    s.detached.rewind();
    s.scattered.shared = &s.detached;
  }
  FileStatus status = s.order.visitMutable(
      [&](auto perm) { return ::scatter(s.input, perm, s.options.scratchFolder, s.scattered); });
  // A large line is still to be copied from the copy when written.
  const bool copyNeeded = std::any_of(s.scattered.large.begin(), s.scattered.large.end(),
                                      [&](const LargeLine& line) { return line.source == &s.input; });
  if (status.ok() && copied && !reuse && !copyNeeded) {
    s.input.fd = -1;
    s.release.start([&s] { s.detached.close(); });
  }
  return status;
}

FileStatus ExternalPlan::write(OutputFile& output) {
  State& s = *state_;
  FileStatus status = s.order.visitMutable([&](auto perm) {
    using Index = typename decltype(perm)::value_type;
    return Gatherer<Index>(output, s.options, s.scattered.layout).writeAll(s.scattered, perm, {});
  });
  // Lines too large for a window were copied from the input only now.
  if (status.ok()) status = s.checkOriginal();
  return status;
}
