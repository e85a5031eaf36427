#include "external/line_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "file_io.h"
#include "newlines.h"

namespace {

constexpr size_t kBlock = ScratchFile::kDirectBlock;

// readFull() of `fd`, but for the whole blocks from `offset` on, when it
// and `into` lie on one: those are read through `direct`, if that is a
// descriptor. A file system that refuses the read has them read as the
// rest.
ssize_t readAround(int fd, int direct, char* into, size_t size, uint64_t offset) {
  size_t done = 0;
  if (direct >= 0 && offset % kBlock == 0 && reinterpret_cast<uintptr_t>(into) % kBlock == 0 &&
      size >= kBlock) {
    const size_t whole = size / kBlock * kBlock;
    const ssize_t got = ::readFull(direct, into, whole, offset);
    if (got >= 0 && static_cast<size_t>(got) < whole) return got;  // the file ends
    if (got < 0 && errno != EINVAL) return -1;
    if (got >= 0) done = whole;
  }
  const ssize_t got = ::readFull(fd, into + done, size - done, offset + done);
  return got < 0 ? -1 : static_cast<ssize_t>(done) + got;
}

// The bytes of a piece of `size` from `offset` that a read through a
// direct descriptor leaves to the cache: all of them, unless it starts on
// a block.
uint64_t cachedPart(uint64_t offset, uint64_t size) {
  return offset % kBlock == 0 ? size % kBlock : size;
}

}  // namespace

ssize_t Source::readFull(char* into, size_t size, uint64_t offset) const {
  if (extents.empty()) return readAround(fd, directFd, into, size, offset);
  // Extent after extent; a stretch between two is no part of the source.
  size_t done = 0;
  auto after = std::upper_bound(extents.begin(), extents.end(), offset,
                                [](uint64_t at, const Extent& e) { return at < e.start; });
  if (after == extents.begin()) return 0;
  for (auto e = after - 1; done < size && e != extents.end(); ++e) {
    const uint64_t at = offset + done;
    const uint64_t within = at - e->start;
    if (at < e->start || within >= e->size) break;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size - done, e->size - within));
    const ssize_t got = readAround(fd, directFd, into + done, wanted, e->offset + within);
    if (got < 0) return -1;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < wanted) break;
  }
  return static_cast<ssize_t>(done);
}

// A bucket's parts lie apart, and would otherwise each be found a step at
// a time by the read-ahead.
void Source::askFor() const {
  for (const Extent& e : extents) {
    const uint64_t cached = directFd >= 0 ? cachedPart(e.offset, e.size) : e.size;
    if (cached == 0) continue;
    posix_fadvise(fd, static_cast<off_t>(e.offset + e.size - cached), static_cast<off_t>(cached),
                  POSIX_FADV_WILLNEED);
  }
}

void Source::dropCached(uint64_t offset, uint64_t size) const {
  if (extents.empty()) {
    posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_DONTNEED);
    return;
  }
  const uint64_t end = offset + size;
  for (const Extent& e : extents) {
    const uint64_t from = std::max(offset, e.start), to = std::min(end, e.start + e.size);
    if (from < to) {
      posix_fadvise(fd, static_cast<off_t>(e.offset + (from - e.start)),
                    static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
    }
  }
}

FileStatus Source::readError(int error) const {
  return scratch ? FileStatus::scratchError(error) : FileStatus::readError(error);
}

FileStatus Source::changed(uint64_t seen) const {
  // No system call failed here, so there is no errno to pass on; EIO takes its place.
  if (scratch) return FileStatus::scratchError(EIO);
  return seen < bytes ? FileStatus::shrank() : FileStatus::changed();
}

ChunkReader::ChunkReader(const Source& source, size_t bytes) : source_(source), bytes_(bytes) {
  for (Half& half : halves_) half.buffer = LargeArray<char>(bytes);
  // Started last, since run() uses the buffers at once.
  threaded_ = thread_.start([this] { run(); });
}

ChunkReader::~ChunkReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.joinAll();
}

ChunkReader::Chunk ChunkReader::next() {
  // A chunk is valid until the following call, which gives its buffer back to the thread. The
  // first call gives none back: the other half may already hold the second stretch. Callers must
  // stop at an empty or failed chunk, as the thread ends there and fills no more.
  Half& half = halves_[taken_++ % 2];
  if (!threaded_) {
    fill(half);
    return {half.buffer.data(), half.size, half.status};
  }
  std::unique_lock lock(mutex_);
  // The stretch before this one is done with: its buffer may be reused.
  if (taken_ >= 2) halves_[taken_ % 2].full = false;
  changed_.notify_all();
  changed_.wait(lock, [&] { return half.full; });
  return {half.buffer.data(), half.size, half.status};
}

void ChunkReader::fill(Half& half) {
  half.size = 0;
  ssize_t got = source_.readFull(half.buffer.data(), bytes_, offset_);
  if (got < 0) {
    half.status = source_.readError(errno);
    return;
  }
  half.size = static_cast<size_t>(got);
  // The bytes are in the buffer now: the cache's copy is not needed. The
  // cache holds a file in pieces of up to 2 MiB, each dropped only once a
  // range covers it whole: each range reaches back that far.
  if (source_.dropAfterRead && half.size > 0) {
    constexpr uint64_t kReach = uint64_t{2} << 20;
    const uint64_t from = dropped_ > kReach ? dropped_ - kReach : 0;
    dropped_ = offset_ + half.size;
    source_.dropCached(from, dropped_ - from);
  }
  offset_ += half.size;
  countDone(source_.progress, half.size);
}

void ChunkReader::run() {
  for (size_t filled = 0;; ++filled) {
    Half& half = halves_[filled % 2];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !half.full; });
      if (stop_) return;
    }
    // Read without the lock, so next() can hand out the other half meanwhile; this half is the
    // thread's own until full is set.
    fill(half);
    {
      std::lock_guard lock(mutex_);
      half.full = true;
    }
    changed_.notify_all();
    if (half.size == 0 || !half.status.ok()) return;
  }
}

FileStatus countLines(Source& source, uint64_t& lines, size_t readBytes) {
  posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The whole file is read, whatever size it reported.
  source.bytes = UINT64_MAX;
  ChunkReader reader(source, readBytes);
  uint64_t newlines = 0;
  uint64_t bytes = 0;
  // Makes an empty input count as 0 lines.
  char last = '\n';
  for (;;) {
    ChunkReader::Chunk chunk = reader.next();
    if (!chunk.status.ok()) return chunk.status;
    if (chunk.size == 0) break;
    newlines += countNewlines(chunk.data, chunk.data + chunk.size);
    bytes += chunk.size;
    last = chunk.data[chunk.size - 1];
  }
  source.bytes = bytes;
  // A last line without a newline counts too: "a\nb" has one newline and 2 lines.
  lines = newlines + (last != '\n');
  return {};
}

FileStatus copyStream(int fd, uint64_t offset, ScratchFile& copy, LineMeter& meter,
                      Progress* progress, size_t readBytes) {
  LargeArray<char> buffer(readBytes);
  for (;;) {
    ssize_t got = readFull(fd, buffer.data(), readBytes, offset);
    if (got < 0) return FileStatus::readError(errno);
    // Reached when the input is empty or an exact multiple of readBytes.
    if (got == 0) return {};
    const std::string_view data(buffer.data(), static_cast<size_t>(got));
    meter.add(data);
    FileStatus status = copy.append(data);
    if (!status.ok()) return status;
    countDone(progress, data.size());
    // Short only at the end.
    if (data.size() < readBytes) return {};
    // kAtPosition is a marker, not a number to add to, so it is passed on unchanged to each read.
    if (offset != kAtPosition) offset += static_cast<uint64_t>(got);
  }
}
