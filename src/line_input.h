// Line input: the input file held as one block of bytes, and the table of
// the lines in it.
#ifndef LINETOSS_LINE_INPUT_H_
#define LINETOSS_LINE_INPUT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "file_descriptor.h"
#include "file_identity.h"
#include "file_status.h"
#include "large_memory.h"
#include "process_state.h"

// The newlines in the first `offset` bytes of a block.
struct NewlineMark {
  uint64_t offset;
  uint64_t newlines;
};

// The bytes of one input file, in the program's memory as one block. A
// regular file is mapped read-only; anything else (a pipe, a terminal, a
// file that reports no size) is read into one growing anonymous mapping.
//
// A mapped file that another process truncates would kill the process with
// SIGBUS. While a block is mapped, a MappingWatch maps zeros over the lost
// pages instead and records the damage, which health() reports: so at most
// one block may be mapped at a time in a process.
class InputBlock {
 public:
  InputBlock() = default;
  InputBlock(const InputBlock&) = delete;
  InputBlock& operator=(const InputBlock&) = delete;
  ~InputBlock();

  // Opens `path` for reading. Fails with kOpen when it cannot be opened.
  FileStatus openPath(const char* path);

  // Takes every byte of the opened file into the block. A file that is read
  // rather than mapped is read to its end, or only until the block holds
  // more than `limit` bytes (limit + 1): then complete() is false, and the
  // rest is still to be read from descriptor(). Fails with kRead on a read
  // error (a directory, an I/O error) and with kMemory when the block
  // cannot be allocated or mapped.
  FileStatus load(uint64_t limit = UINT64_MAX);

  // False when load() stopped at its limit before the end of the input.
  bool complete() const { return complete_; }

  // True while the block is a mapping of the file, rather than bytes read
  // or copied.
  bool isMapped() const { return storage_ == kFileMapping; }

  // Lets go of the block and of the file.
  void discard();

  // The opened file, or -1 once the whole of it is in the block and it was
  // closed. A mapped file stays open, to tell its faults apart.
  int descriptor() const { return file_.get(); }

  // The size of the opened file when it is a regular file that reports
  // one; 0 otherwise.
  uint64_t reportedSize() const { return reportedSize_; }

  // Replaces a mapping by a private copy at the same address, so that the
  // file may then be truncated or rewritten without changing the block,
  // and views into the block (a LineTable) stay valid. kMemory on failure;
  // what health() reports when the file changed before the copy was made.
  FileStatus makePrivate();

  std::string_view bytes() const { return {data_, size_}; }

  // For a block that was read: the newlines it holds, counted as the reads
  // came in, at offsets that rise a MiB or more apart, the last of them at
  // the end of the block (and perhaps closer to the one before), so that a
  // LineTable need not count them again. Empty for a mapped block, whose
  // bytes may change until they are taken.
  std::span<const NewlineMark> newlineMarks() const { return marks_; }

  // kShrank once the mapped file shrank under the block, kChanged once it
  // was otherwise written or its status changed since it was opened (the
  // block would mix old bytes and new), and kRead (EIO) once a page of it
  // could not be read: the lost bytes read as zeros, so the block no longer
  // holds the input. Safe to call from any thread.
  FileStatus health() const;

  // The identity of the opened file, to tell whether an output is the same
  // file.
  FileId id() const { return id_; }

 private:
  FileStatus readAll(uint64_t limit);
  void release();

  FileDescriptor file_;
  char* data_ = nullptr;
  size_t size_ = 0;
  // Where the block lives: nowhere yet, a mapping of the file, or memory
  // of its own (a private copy of the file, or the bytes read).
  enum Storage { kEmpty, kFileMapping, kAnonymousMapping };
  Storage storage_ = kEmpty;
  bool complete_ = true;
  uint64_t reportedSize_ = 0;
  // The damage seen before the block stopped being a mapping.
  FileStatus lost_;
  MappingWatch watch_;
  FileId id_;
  // The file as it was opened.
  FileVersion version_;
  std::vector<NewlineMark> marks_;
};

// A position in a block and the end of the block.
struct LineCursor {
  const char* pos;
  const char* end;
};

// Reads one line at `input.pos` into `line` (its characters without the
// delimiter) and moves past it. Returns the characters taken: the line's
// length + 1 when it ended on `delimiter`, its length when it ended at the
// end of the block, and 0 only when nothing was left (`line` is then empty).
size_t readLine(LineCursor& input, std::string_view& line, char delimiter);

// The lines of a block, in block order, as their places in it: no line is
// copied. Every byte belongs to its line, NUL bytes included; a last line
// without a newline is a line; a final newline ends the last line and
// starts none.
class LineTable {
 public:
  // Counts the lines of `block`, on up to `threads` threads; fill() then
  // records where they lie. The block must outlive the table. With `marks`
  // that end at the end of the block (InputBlock::newlineMarks()), the
  // newlines are taken from them instead of counted, and the parts of the
  // block start at marks.
  explicit LineTable(std::string_view block, unsigned threads = 1,
                     std::span<const NewlineMark> marks = {});

  // Records where each line starts, on the same threads: in `memory`
  // where it has room for count() + 1 entries, else in memory of its own.
  // Fails with kChanged when the block no longer holds the newlines that
  // were counted (another process rewrote the mapped file in between); the
  // table is then of no use. Nothing is ever written past the table.
  FileStatus fill(LargeArray<uint64_t> memory = {});

  // Hands back the memory of where the lines start, for the fill() of
  // another table; this one then holds no lines.
  LargeArray<uint64_t> takeStarts() {
    count_ = 0;
    return std::move(starts_);
  }

  size_t count() const { return count_; }

  // The bytes all lines take with one newline each.
  uint64_t totalBytes() const { return totalBytes_; }

  // Line `i` without its newline.
  std::string_view line(size_t i) const {
    return {base_ + starts_[i], static_cast<size_t>(starts_[i + 1] - 1 - starts_[i])};
  }

  // Hints for a reader that visits lines out of order: fetch where line `i`
  // lies, and, once that has arrived, its first bytes.
  void prefetchStart(size_t i) const { __builtin_prefetch(&starts_[i]); }
  void prefetchLine(size_t i) const { __builtin_prefetch(base_ + starts_[i]); }

 private:
  std::string_view block_;
  const char* base_;
  // Where each part of the block starts, and its end; the newlines before
  // each part, and in all of them.
  std::vector<size_t> bounds_;
  std::vector<uint64_t> newlines_;
  size_t count_ = 0;
  uint64_t totalBytes_ = 0;
  // Offset of each line's first byte, then one past the newline of the
  // last line (or where that newline would stand): line i ends one byte
  // before starts_[i + 1].
  LargeArray<uint64_t> starts_;
};

#endif  // LINETOSS_LINE_INPUT_H_
