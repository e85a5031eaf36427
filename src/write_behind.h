// Write-behind for files far larger than memory: the disk is set to write
// what was written soon after it arrives.
#ifndef LINETOSS_WRITE_BEHIND_H_
#define LINETOSS_WRITE_BEHIND_H_

#include <cstdint>

// Follows the writes to one file that grows from `start`. Under a memory
// limit a run that writes more than memory would otherwise fill it with
// dirty pages, and every allocation would wait while reclaim writes them
// out; pages already written are freed at once.
class WriteBehind {
 public:
  // Acts on every `step` bytes written; `start` is the offset of the
  // first byte to be written.
  explicit WriteBehind(uint64_t step, uint64_t start = 0) : step_(step), started_(start) {}

  // Notes that the file `fd` now holds its bytes up to `end`. Each time a
  // step has been written, starts writing it to disk, without waiting.
  // Where the file cannot do so (a pipe, a terminal), gives up quietly
  // for good.
  void wrote(int fd, uint64_t end);

  // Where writing to disk has been asked for up to.
  uint64_t started() const { return started_; }

 private:
  uint64_t step_;
  uint64_t started_;
  bool off_ = false;
};

#endif  // LINETOSS_WRITE_BEHIND_H_
