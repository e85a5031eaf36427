/*
 * Reads sources front to back and counts their lines. A Source turns a logical offset into a place
 * in its file, and ChunkReader runs through it with two alternating buffers: a thread fills one
 * while the caller works on the other, or next() does the filling itself if no thread started.
 * countLines() takes such chunks until an empty one. copyStream() uses no ChunkReader: it passes
 * each piece it reads to the meter, then to the scratch copy.
 */
#include "line_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "newlines.h"

namespace {

// pread() until something arrives or the file ends: the bytes read, 0 at
// the end, -1 on an error.
ssize_t readSome(int fd, char* into, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t got = pread(fd, into, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

// Extents must be sorted by start for the binary search. With extents of 100 bytes at 0 and 50 at
// 100, offset 120 falls 20 into the second, so at most 30 bytes are read. A read thus stops at its
// extent's end, and an offset outside all extents gives 0, like the end of the file.
ssize_t Source::readAt(char* into, size_t size, uint64_t offset) const {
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

// A bucket's parts lie apart, and would otherwise each be found a step at
// a time by the read-ahead.
void Source::askFor() const {
  for (const Extent& e : extents) {
    posix_fadvise(fd, static_cast<off_t>(e.offset), static_cast<off_t>(e.size), POSIX_FADV_WILLNEED);
  }
}

FileStatus Source::readError(int error) const {
  return scratch ? FileStatus::scratchError(error) : FileStatus::readError(error);
}

FileStatus Source::changed(uint64_t seen) const {
  if (scratch) return FileStatus::scratchError(EIO);
  return seen < bytes ? FileStatus::shrank() : FileStatus::changed();
}

ChunkReader::ChunkReader(const Source& source, size_t bytes) : source_(source), bytes_(bytes) {
  for (Slot& slot : slots_) slot.buffer = LargeArray<char>(bytes);
  threaded_ = thread_.start([this] { run(); });
}

ChunkReader::~ChunkReader() {
  {
    // Without the lock, the thread could test stop_, miss the notification and then sleep forever,
    // blocking the join.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.joinAll();
}

// A chunk's data holds only until the next call, which gives its buffer back. Callers must stop at
// an empty or failed chunk: the thread ends there, and another call would wait forever.
ChunkReader::Chunk ChunkReader::next() {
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

void ChunkReader::fill(Slot& slot) {
  slot.size = 0;
  // One read may return less than asked, at an extent's end for instance, so only the end or an
  // error leaves a slot short.
  while (slot.size < bytes_) {
    ssize_t got = source_.readAt(slot.buffer.data() + slot.size, bytes_ - slot.size, offset_);
    if (got < 0) slot.status = source_.readError(errno);
    if (got <= 0) break;
    slot.size += static_cast<size_t>(got);
    offset_ += static_cast<uint64_t>(got);
  }
  advance(source_.progress, slot.size);
}

void ChunkReader::run() {
  for (size_t filled = 0;; ++filled) {
    Slot& slot = slots_[filled % 2];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !slot.full; });
      if (stop_) return;
    }
    // Filled without the lock, so next() can hand out the other slot meanwhile.
    fill(slot);
    {
      std::lock_guard lock(mutex_);
      slot.full = true;
    }
    changed_.notify_all();
    if (slot.size == 0 || !slot.status.ok()) return;
  }
}

FileStatus countLines(Source& source, uint64_t& lines, size_t readBytes) {
  posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The whole file is read, whatever size it reported.
  source.bytes = UINT64_MAX;
  ChunkReader reader(source, readBytes);
  uint64_t newlines = 0;
  uint64_t bytes = 0;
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
  // An unterminated last line counts too: "a\nb" has one newline but two lines. An empty source
  // keeps the initial '\n' and gives 0.
  lines = newlines + (last != '\n');
  return {};
}

FileStatus copyStream(int fd, uint64_t offset, ScratchFile& copy, LineMeter& meter,
                      Progress* progress, size_t readBytes) {
  LargeArray<char> buffer(readBytes);
  for (;;) {
    // read() moves the descriptor's own position; pread() does not, so offset is advanced below.
    ssize_t got = offset == kAtPosition ? read(fd, buffer.data(), readBytes)
                                        : readSome(fd, buffer.data(), readBytes, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileStatus::readError(errno);
    if (got == 0) return {};
    const std::string_view data(buffer.data(), static_cast<size_t>(got));
    meter.add(data);
    FileStatus status = copy.append(data);
    if (!status.ok()) return status;
    advance(progress, data.size());
    if (offset != kAtPosition) offset += static_cast<uint64_t>(got);
  }
}
