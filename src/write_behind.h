// Write-behind for files far larger than memory: the disk is set to write
// what was written soon after it arrives.
#ifndef LINETOSS_WRITE_BEHIND_H_
#define LINETOSS_WRITE_BEHIND_H_

#include <atomic>
#include <cstdint>

// The step at which an output larger than memory is sent to disk.
inline constexpr uint64_t kOutputWriteBehindStep = uint64_t{8} << 20;

// Follows the writes to one file that grows from `start`, or to one
// written over in place. Under a memory limit a run that writes more than
// memory would otherwise fill it with dirty pages, and every allocation
// would wait while reclaim writes them out; pages already written are freed
// at once. cgroup v1 does not hold back a group's writers by its dirty
// pages, and its reclaim cannot write them itself: a group full of pages
// nobody has started to write is killed. So besides each file's step, the
// bytes written and not yet sent to disk are bounded over all the files of
// the process together.
class WriteBehind {
 public:
  // Acts on every `step` bytes written; `start` is the offset of the
  // first byte to be written.
  explicit WriteBehind(uint64_t step, uint64_t start = 0)
      : step_(step), started_(start), end_(start) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // The bytes still to be sent go with the follower.
  WriteBehind(WriteBehind&& other) noexcept;
  WriteBehind& operator=(WriteBehind&& other) noexcept;
  // Its bytes not yet sent no longer count against the bound.
  ~WriteBehind() { forget(); }

  // Notes that the file `fd` now holds its bytes up to `end`. Each time a
  // step has been written, or the bytes not yet sent of all files exceed
  // the bound (see limitUnsent), starts writing what this file has not
  // yet sent to disk, without waiting. Where the file cannot do so (a pipe,
  // a terminal), gives up quietly for good.
  void wrote(int fd, uint64_t end);

  // For a file written in place rather than one that grows (a follower
  // takes one kind or the other): notes that `bytes` more were written to
  // `fd`, wherever they landed. Each time a step has been written, or the
  // bytes not yet sent of all files exceed the bound, starts writing all
  // the file's pages that wait for it, without waiting; gives up as wrote()
  // does.
  void wroteInPlace(int fd, uint64_t bytes);

  // Where writing to disk has been asked for up to, in a file that grows.
  uint64_t started() const { return started_; }

  // Sets the bound on the bytes written and not yet sent to disk, over all
  // the files followed; UINT64_MAX, the first setting, is none.
  static void limitUnsent(uint64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }

  // The bytes written and not yet sent to disk, over all the files
  // followed.
  static uint64_t unsent() { return unsent_.load(std::memory_order_relaxed); }

 private:
  // Takes this file's bytes not yet sent out of the count.
  void forget();

  uint64_t step_;
  // What was sent and what was written: offsets in a file that grows, a
  // count of bytes in one written in place.
  uint64_t started_;
  uint64_t end_;
  bool off_ = false;

  static std::atomic<uint64_t> unsent_;
  static std::atomic<uint64_t> limit_;
};

#endif  // LINETOSS_WRITE_BEHIND_H_
