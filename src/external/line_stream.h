// The input of the external plan read as a stream of lines: a source read
// from its start in chunks, on a thread of its own, and split into lines
// across the chunks' edges.
#ifndef LINETOSS_EXTERNAL_LINE_STREAM_H_
#define LINETOSS_EXTERNAL_LINE_STREAM_H_

#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "file_status.h"
#include "large_memory.h"
#include "progress.h"
#include "scratch_file.h"
#include "threads.h"

// A stretch of a file that holds part of a source.
struct Extent {
  uint64_t offset;  // in the file
  uint64_t size;
  uint64_t start;  // in the source
};

// Where lines are read from: the input, a scratch copy of it, or a bucket.
struct Source {
  int fd = -1;
  uint64_t bytes = 0;
  bool scratch = false;
  // Where its bytes lie in the file, in order; none for a source that is
  // the file from its start.
  std::vector<Extent> extents;
  // Counts the bytes a ChunkReader reads, if set.
  Progress* progress = nullptr;
  // Has a ChunkReader drop each stretch from the page cache once read: a
  // source larger than a memory cgroup's room would only be pushed out
  // again by reclaim, which the group pays for on every allocation.
  bool dropAfterRead = false;
  // The same file opened to read around the page cache (O_DIRECT), if
  // any: whole blocks of ScratchFile::kDirectBlock that lie on one in the
  // file and in memory are read through it.
  int directFd = -1;

  // Reads `size` bytes from `offset` on, until all are read or the source
  // ends (readFull() on its extents): the bytes read, fewer than `size`
  // only at the end, or -1 on an error (errno says which).
  ssize_t readFull(char* into, size_t size, uint64_t offset) const;

  // Has the kernel start reading the whole source, but for what directFd
  // will read.
  void askFor() const;

  // Drops the cached pages of `size` bytes from `offset` on, where they
  // are not dirty: they are read again from the disk if needed.
  void dropCached(uint64_t offset, uint64_t size) const;

  // A read of the source failed with `error`: kScratch for a scratch
  // file, else kRead.
  FileStatus readError(int error) const;
  // The source ended at `seen` bytes, or held a different number of lines:
  // kScratch (EIO) for a scratch file, else kShrank when it ended early and
  // kChanged otherwise.
  FileStatus changed(uint64_t seen) const;
};

// The bytes a pass over a source reads at a time when it only counts or
// copies them.
inline constexpr size_t kCountBytes = size_t{4} << 20;

// Reads a source from its start in stretches of a fixed size, each while
// the one before is being used, on a thread of its own: the disk is kept
// busy while the lines are split. Without a thread, each read is made when
// it is asked for.
class ChunkReader {
 public:
  struct Chunk {
    const char* data = nullptr;
    size_t size = 0;    // 0 at the end of the source
    FileStatus status;  // what Source::readError() gave for a failed read
  };

  // `source` must outlive the reader.
  ChunkReader(const Source& source, size_t bytes);
  ~ChunkReader();

  // The next stretch; valid until the call after next. After a chunk with
  // a fault or of size 0, nothing more may be asked for.
  Chunk next();

 private:
  struct Half {
    LargeArray<char> buffer;
    size_t size = 0;
    FileStatus status;
    bool full = false;
  };

  void fill(Half& half);
  void run();

  const Source& source_;
  const size_t bytes_;
  uint64_t offset_ = 0;
  uint64_t dropped_ = 0;  // where the cache was dropped up to
  Half halves_[2];
  size_t taken_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool threaded_ = false;
  ThreadGroup thread_;
};

// Splits a stream of bytes, given a chunk at a time, into lines: every
// newline ends one, and bytes after the last newline make a last line. A
// line that runs across chunk edges is carried over, its bytes kept unless
// it is large: longer, with its newline, than `largeLine`.
//
// Each line goes to `take(line, data, offset, length)`, in order: its
// index, its bytes (valid only during the call; null for a large line
// that ran across an edge, whose bytes were not kept, while one inside a
// chunk comes with them), its offset in the stream and its length without
// the newline. The first fault `take` returns stops the split and
// is returned.
class LineSplitter {
 public:
  explicit LineSplitter(uint64_t largeLine) : largeLine_(largeLine) {}

  // The next `size` bytes of the stream.
  template <typename Take>
  FileStatus add(const char* data, size_t size, Take& take);

  // The end of the stream: takes the line still open, if there is one.
  template <typename Take>
  FileStatus finish(Take& take);

  // The lines taken so far, and the bytes added.
  uint64_t lines() const { return lines_; }
  uint64_t bytes() const { return offset_; }
  // The bytes so far of a line still open after the last chunk (it has
  // at least one), or 0.
  uint64_t openLength() const { return carrying_ ? carryLength_ : 0; }

 private:
  const uint64_t largeLine_;
  // A line that runs on past the end of a chunk: its bytes so far, unless
  // it is large.
  std::string carry_;
  bool carrying_ = false;
  uint64_t carryFrom_ = 0;
  uint64_t carryLength_ = 0;
  uint64_t offset_ = 0;  // of the chunk being split
  uint64_t lines_ = 0;
};

template <typename Take>
FileStatus LineSplitter::add(const char* data, size_t size, Take& take) {
  if (size == 0) return {};
  // The count stays in a register across the lines of the chunk.
  uint64_t lines = lines_;
  const char* pos = data;
  const char* end = data + size;
  if (carrying_) {
    const char* found = static_cast<const char*>(memchr(pos, '\n', size));
    const size_t part = static_cast<size_t>((found == nullptr ? end : found) - pos);
    carryLength_ += part;
    if (carryLength_ + 1 > largeLine_) {
      carry_.clear();
    } else {
      carry_.append(pos, part);
    }
    if (found != nullptr) {
      FileStatus status = take(lines++, carryLength_ + 1 > largeLine_ ? nullptr : carry_.data(),
                               carryFrom_, carryLength_);
      lines_ = lines;
      if (!status.ok()) return status;
      carrying_ = false;
      carry_.clear();
      pos = found + 1;
    } else {
      pos = end;
    }
  }
  while (pos < end) {
    const char* found = static_cast<const char*>(memchr(pos, '\n', static_cast<size_t>(end - pos)));
    if (found == nullptr) break;
    FileStatus status = take(lines++, pos, offset_ + static_cast<uint64_t>(pos - data),
                             static_cast<uint64_t>(found - pos));
    if (!status.ok()) {
      lines_ = lines;
      return status;
    }
    pos = found + 1;
  }
  lines_ = lines;
  if (pos < end) {
    carrying_ = true;
    carryFrom_ = offset_ + static_cast<uint64_t>(pos - data);
    carryLength_ = static_cast<uint64_t>(end - pos);
    if (carryLength_ + 1 <= largeLine_) carry_.assign(pos, static_cast<size_t>(end - pos));
  }
  offset_ += size;
  return {};
}

template <typename Take>
FileStatus LineSplitter::finish(Take& take) {
  if (!carrying_) return {};
  carrying_ = false;
  return take(lines_++, carryLength_ + 1 > largeLine_ ? nullptr : carry_.data(), carryFrom_,
              carryLength_);
}

// Reads `source` once from its start, `readBytes` at a time, and gives
// each line in order to `take` as LineSplitter does. Returns the bytes
// read, through `seen`, and the lines, through `lines`, unless it fails:
// with what a read failed with (Source::readError()), or with the first
// fault `take` returned.
template <typename Take>
FileStatus eachLine(const Source& source, size_t readBytes, uint64_t largeLine, Take&& take,
                    uint64_t& seen, uint64_t& lines) {
  ChunkReader reader(source, readBytes);
  LineSplitter splitter(largeLine);
  for (;;) {
    ChunkReader::Chunk chunk = reader.next();
    if (!chunk.status.ok()) return chunk.status;
    if (chunk.size == 0) break;
    FileStatus status = splitter.add(chunk.data, chunk.size, take);
    if (!status.ok()) return status;
  }
  FileStatus status = splitter.finish(take);
  if (!status.ok()) return status;
  seen = splitter.bytes();
  lines = splitter.lines();
  return {};
}

// Counts the lines of the bytes that go by, and measures the longest.
class LineMeter {
 public:
  void add(std::string_view data) { splitter_.add(data.data(), data.size(), measure_); }
  // A last line without a newline counts as well.
  uint64_t lines() const { return splitter_.lines() + (splitter_.openLength() > 0); }
  // The bytes of the longest line, with its newline, given one.
  uint64_t longest() const {
    const uint64_t open = splitter_.openLength();
    return std::max(measure_.longest, open > 0 ? open + 1 : 0);
  }

 private:
  struct Measure {
    uint64_t longest = 0;
    FileStatus operator()(uint64_t, const char*, uint64_t, uint64_t length) {
      longest = std::max(longest, length + 1);
      return {};
    }
  };
  // No line's bytes are kept.
  LineSplitter splitter_{0};
  Measure measure_;
};

// Reads the whole of `source` (from its start, whatever size it names),
// `readBytes` at a time into each of two buffers, counting its newlines;
// sets source.bytes to what was read. Returns the lines through `lines`.
// Fails with what a read failed with (Source::readError()).
FileStatus countLines(Source& source, uint64_t& lines, size_t readBytes = kCountBytes);

// Appends to `copy` what `fd` still holds, through `meter`: from `offset`
// on, or from where the descriptor stands when it is kAtPosition (a pipe);
// counts the bytes on `progress`, if set; reads `readBytes` at a time.
// Fails with kRead when `fd` cannot be read, and with kScratch.
FileStatus copyStream(int fd, uint64_t offset, ScratchFile& copy, LineMeter& meter,
                      Progress* progress = nullptr, size_t readBytes = kCountBytes);

#endif  // LINETOSS_EXTERNAL_LINE_STREAM_H_
