// Line input: the input file held as one block of bytes, and the table of
// the lines in it.
#ifndef LINETOSS_LINE_INPUT_H_
#define LINETOSS_LINE_INPUT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "system.h"

// What went wrong with a file, and the system's reason (an errno value).
struct FileStatus {
  // kShrank: the input file shrank while it was being read.
  enum Fault { kNone, kOpen, kRead, kShrank, kWrite, kMemory };
  Fault fault = kNone;
  int error = 0;

  bool ok() const { return fault == kNone; }
};

// The bytes of one input file, in the program's memory as one block. A
// regular file is mapped read-only; anything else (a pipe, a terminal, a
// file that reports no size) is read into one growing buffer.
class InputBlock {
 public:
  InputBlock() = default;
  InputBlock(const InputBlock&) = delete;
  InputBlock& operator=(const InputBlock&) = delete;
  ~InputBlock();

  // Opens `path` for reading. Fails with kOpen when it cannot be opened.
  FileStatus open(const char* path);

  // Takes every byte of the opened file into the block and closes the file.
  // Fails with kRead on a read error (a directory, an I/O error) and with
  // kMemory when the block cannot be allocated or mapped.
  FileStatus load();

  // Replaces a mapping by a private copy at the same address, so that the
  // file may then be truncated or rewritten without changing the block,
  // and views into the block (a LineTable) stay valid. kMemory on failure.
  FileStatus makePrivate();

  std::string_view bytes() const { return {data_, size_}; }

  // True once the mapped file shrank under the block: the bytes past its
  // new end read as zeros, so the block no longer holds the input.
  bool damaged() const;

  // The identity of the opened file, to tell whether an output is the same
  // file.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  FileStatus readAll();
  void release();

  int fd_ = -1;
  char* data_ = nullptr;
  size_t size_ = 0;
  // Where the block lives: nowhere yet, a mapping of the file, memory
  // mapped for a private copy, or the heap.
  enum Storage { kEmpty, kFileMapping, kPrivateMapping, kHeap };
  Storage storage_ = kEmpty;
  bool shrank_ = false;  // the block was damaged before it stopped being a mapping
  dev_t device_ = 0;
  ino_t inode_ = 0;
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
  // Splits `block` at newlines, on up to `threads` threads. The block must
  // outlive the table. Once the lines are counted, `alongside(count)`, if
  // given, runs on a thread of its own while the table is filled: work that
  // needs only the number of lines need not wait for the rest.
  explicit LineTable(std::string_view block, unsigned threads = 1,
                     const std::function<void(size_t)>& alongside = {});

  size_t count() const { return starts_.size() - 1; }

  // The bytes all lines take with one newline each.
  uint64_t totalBytes() const { return starts_[count()]; }

  // Line `i` without its newline.
  std::string_view line(size_t i) const {
    return {base_ + starts_[i], static_cast<size_t>(starts_[i + 1] - 1 - starts_[i])};
  }

  // Hints for a reader that visits lines out of order: fetch where line `i`
  // lies, and, once that has arrived, its first bytes.
  void prefetchPlace(size_t i) const { __builtin_prefetch(&starts_[i]); }
  void prefetchLine(size_t i) const { __builtin_prefetch(base_ + starts_[i]); }

 private:
  const char* base_;
  // Offset of each line's first byte, then one past the newline of the
  // last line (or where that newline would stand): line i ends one byte
  // before starts_[i + 1].
  LargeArray<uint64_t> starts_;
};

#endif  // LINETOSS_LINE_INPUT_H_
