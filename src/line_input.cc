#include "line_input.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "file_io.h"
#include "newlines.h"
#include "pipe_size.h"
#include "threads.h"

namespace {

// A read of a pipe returns at most what the pipe holds; this bounds the
// reads of devices and of files that report no size.
constexpr size_t kLargestRead = size_t{1} << 20;

// The least distance between two newline marks of a block that was read.
constexpr size_t kMarkSpacing = size_t{1} << 20;

}  // namespace

InputBlock::~InputBlock() { release(); }

void InputBlock::discard() {
  release();
  file_.reset();
}

void InputBlock::release() {
  if (storage_ == kFileMapping) {
    watch_.stop();
    if (lost_.ok()) lost_ = watch_.seen();
  }
  if (storage_ != kEmpty) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  storage_ = kEmpty;
}

FileStatus InputBlock::openPath(const char* path) {
  file_.reset(open(path, O_RDONLY | O_CLOEXEC));
  if (!file_.holds()) return {FileStatus::kOpen, errno};
  struct stat st;
  if (fstat(file_.get(), &st) == 0) {
    id_ = FileId::of(st);
    if (S_ISREG(st.st_mode) && st.st_size > 0) reportedSize_ = static_cast<uint64_t>(st.st_size);
    version_ = FileVersion::of(st);
  }
  return {};
}

FileStatus InputBlock::load(uint64_t limit) {
  struct stat st;
  if (fstat(file_.get(), &st) != 0) return FileStatus::readError(errno);
  FileStatus status;
  // Files such as those under /proc are regular but report size 0, so only
  // a regular file with a size is mapped.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t size = static_cast<size_t>(st.st_size);
    // Not populated here: the threads that split the block fault its
    // pages in, side by side.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file_.get(), 0);
    if (map != MAP_FAILED) {
      data_ = static_cast<char*>(map);
      size_ = size;
      storage_ = kFileMapping;
      watch_.start(data_, size_, file_.get());
      return {};
    }
    if (errno == ENOMEM) return FileStatus::outOfMemory();
  }
  status = readAll(limit);
  if (status.ok() && complete_) {
    file_.reset();
  }
  return status;
}

FileStatus InputBlock::readAll(uint64_t limit) {
  // The pipe or device gives its bytes a few at a time; the first touch of
  // fresh memory would cost the reading thread more than the reads do, so
  // helpers on spare processors fault the pages in ahead of the reads.
  GrowingRegion region(std::min(processorCount() - 1, 2u));
  // Past the limit the rest goes elsewhere: no page beyond it is needed.
  if (limit < SIZE_MAX - kLargestRead) region.limitAhead(static_cast<size_t>(limit) + 1);
  // A larger pipe lets its writer run further ahead between our reads.
  enlargePipe(file_.get());
  FileStatus status;
  // The bytes of each read are counted while they are still in the cache,
  // and the pipe's writer runs meanwhile: the table then need not pass over
  // the block once more after its last byte.
  marks_.clear();
  uint64_t newlines = 0;
  size_t marked = 0;
  for (;;) {
    if (size_ > limit) {
      complete_ = false;
      break;
    }
    if (size_ == region.capacity() && !region.grow(size_ + 1)) {
      status = FileStatus::outOfMemory();
      break;
    }
    // A read stops at the first byte past the limit, so that a device
    // without end does not overshoot it by a whole read.
    size_t wanted = std::min(region.capacity() - size_, kLargestRead);
    if (limit - size_ < wanted) wanted = static_cast<size_t>(limit - size_) + 1;
    ssize_t got = readFull(file_.get(), region.data() + size_, wanted);
    if (got < 0) {
      status = FileStatus::readError(errno);
      break;
    }
    newlines += countNewlines(region.data() + size_, region.data() + size_ + got);
    size_ += static_cast<size_t>(got);
    region.advance(size_);
    if (size_ - marked >= kMarkSpacing) {
      marks_.push_back({size_, newlines});
      marked = size_;
    }
    // Short only at the end.
    if (static_cast<size_t>(got) < wanted) break;
  }
  if (marks_.empty() || marked != size_) marks_.push_back({size_, newlines});
  data_ = region.release(size_);
  storage_ = data_ == nullptr ? kEmpty : kAnonymousMapping;
  return status;
}

FileStatus InputBlock::makePrivate() {
  if (storage_ != kFileMapping) return {};
  void* copy = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return FileStatus::outOfMemory();
  memcpy(copy, data_, size_);
  // A change to the file before the copy was complete would be in it.
  if (FileStatus seen = health(); !seen.ok()) {
    munmap(copy, size_);
    return seen;
  }
  // The copy's pages move over the file's at the same address.
  watch_.stop();
  if (lost_.ok()) lost_ = watch_.seen();
  if (mremap(copy, size_, size_, MREMAP_MAYMOVE | MREMAP_FIXED, data_) == MAP_FAILED) {
    int error = errno;
    munmap(copy, size_);
    watch_.start(data_, size_, file_.get());
    return error == ENOMEM ? FileStatus::outOfMemory() : FileStatus::readError(error);
  }
  storage_ = kAnonymousMapping;
  file_.reset();
  return {};
}

FileStatus InputBlock::health() const {
  if (!lost_.ok() || storage_ != kFileMapping) return lost_;
  FileStatus seen = watch_.seen();
  if (!seen.ok()) return seen;
  // The mapping shows the file as it is now, not as it was counted: a
  // write to it, or a truncation (a write straight from a page past the
  // new end fails with EFAULT, and no signal tells of it), shows in its
  // status.
  return compareVersion(file_.get(), version_);
}

size_t readLine(LineCursor& input, std::string_view& line, char delimiter) {
  size_t left = static_cast<size_t>(input.end - input.pos);
  const char* begin = input.pos;
  if (left == 0) {
    line = {};
    return 0;
  }
  const char* found = static_cast<const char*>(memchr(begin, delimiter, left));
  if (found == nullptr) {
    line = {begin, left};
    input.pos = input.end;
    return left;
  }
  line = {begin, static_cast<size_t>(found - begin)};
  input.pos = found + 1;
  return line.size() + 1;
}

namespace {

// Stores the offset just past each newline of a stretch of the block at
// `out`, in order, but no more than `room` of them. Returns how many
// newlines the stretch holds: more or fewer than `room` when it changed
// since it was counted.
uint64_t recordNewlines(const char* base, const char* pos, const char* end, uint64_t* out,
                        uint64_t room) {
  uint64_t found = 0;
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  for (; end - pos >= 16; pos += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
    const uint64_t offset = static_cast<uint64_t>(pos - base) + 1;
    // Counted bit by bit: without POPCNT in the baseline instruction set, a
    // population count is a library call.
    if (found + 16 <= room) {
      for (; mask != 0; mask &= mask - 1, ++found)
        *out++ = offset + static_cast<unsigned>(__builtin_ctz(mask));
    } else {
      for (; mask != 0; mask &= mask - 1, ++found) {
        if (found < room) *out++ = offset + static_cast<unsigned>(__builtin_ctz(mask));
      }
    }
  }
  for (; pos < end; ++pos) {
    if (*pos != '\n') continue;
    if (found < room) *out++ = static_cast<uint64_t>(pos - base) + 1;
    ++found;
  }
#else
  LineCursor cursor{pos, end};
  std::string_view line;
  while (size_t taken = readLine(cursor, line, '\n')) {
    if (taken == line.size()) continue;
    if (found < room) *out++ = static_cast<uint64_t>(line.data() + taken - base);
    ++found;
  }
#endif
  return found;
}

}  // namespace

namespace {

// Each thread takes an equal part of the block, of at least a few MiB so
// that starting it pays.
constexpr size_t kMinPart = size_t{4} << 20;

unsigned partsFor(size_t size, unsigned threads) {
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, size / kMinPart + 1)));
}

}  // namespace

// The parts are counted first, so that the table is allocated once at its
// exact size, then filled.
LineTable::LineTable(std::string_view block, unsigned threads, std::span<const NewlineMark> marks)
    : block_(block), base_(block.data()) {
  const size_t size = block.size();
  const unsigned parts = partsFor(size, threads);
  bounds_.assign(1, 0);
  newlines_.assign(1, 0);
  if (!marks.empty() && marks.back().offset == size) {
    // Each part starts at the first mark at or past its even start.
    auto mark = marks.begin();
    for (unsigned t = 1; t <= parts; ++t) {
      const size_t even = size * t / parts;
      while (mark->offset < even) ++mark;
      if (mark->offset == bounds_.back() && bounds_.size() > 1) continue;
      bounds_.push_back(static_cast<size_t>(mark->offset));
      newlines_.push_back(mark->newlines);
    }
  } else {
    for (unsigned t = 1; t <= parts; ++t) bounds_.push_back(size * t / parts);
    newlines_.resize(parts + 1);
    runParallel(parts, [&](unsigned t) {
      newlines_[t + 1] = countNewlines(base_ + bounds_[t], base_ + bounds_[t + 1]);
    });
    for (unsigned t = 0; t < parts; ++t) newlines_[t + 1] += newlines_[t];
  }
  const size_t last = newlines_.size() - 1;
  // A last line without a newline ends where its newline would stand.
  const bool unterminated = size > 0 && block.back() != '\n';
  count_ = newlines_[last] + unterminated;
  totalBytes_ = size + unterminated;
}

FileStatus LineTable::fill(LargeArray<uint64_t> memory) {
  const size_t size = block_.size();
  const unsigned parts = static_cast<unsigned>(newlines_.size() - 1);
  auto from = [&](unsigned t) { return base_ + bounds_[t]; };
  // Memory given is written over as it stands: memory of its own would be
  // faulted in and cleared by the kernel first, for each table anew.
  if (memory.size() < count_ + 1) memory = LargeArray<uint64_t>();
  starts_ = memory.size() > 0 ? std::move(memory) : LargeArray<uint64_t>(count_ + 1);
  std::atomic<bool> changed{false};
  runParallel(parts, [&](unsigned t) {
    const uint64_t room = newlines_[t + 1] - newlines_[t];
    uint64_t found =
        recordNewlines(base_, from(t), from(t + 1), starts_.data() + newlines_[t] + 1, room);
    if (found != room) changed.store(true);
  });
  const bool unterminated = count_ > newlines_[parts];
  if (changed.load() || (size > 0 && (block_.back() != '\n') != unterminated)) {
    starts_ = LargeArray<uint64_t>();
    return FileStatus::changed();
  }
  starts_[0] = 0;
  if (unterminated) starts_[count_] = size + 1;
  return {};
}
