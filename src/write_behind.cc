#include "write_behind.h"

#include <fcntl.h>

#include <utility>

std::atomic<uint64_t> WriteBehind::unsent_{0};
std::atomic<uint64_t> WriteBehind::limit_{UINT64_MAX};

WriteBehind::WriteBehind(WriteBehind&& other) noexcept
    : step_(other.step_),
      started_(other.started_),
      end_(std::exchange(other.end_, other.started_)),
      off_(other.off_) {}

WriteBehind& WriteBehind::operator=(WriteBehind&& other) noexcept {
  if (this != &other) {
    forget();
    step_ = other.step_;
    started_ = other.started_;
    end_ = std::exchange(other.end_, other.started_);
    off_ = other.off_;
  }
  return *this;
}

void WriteBehind::forget() {
  unsent_.fetch_sub(end_ - started_, std::memory_order_relaxed);
  end_ = started_;
}

void WriteBehind::wrote(int fd, uint64_t end) {
  if (off_ || end <= end_) return;
  const uint64_t all = unsent_.fetch_add(end - end_, std::memory_order_relaxed) + (end - end_);
  end_ = end;
  if (end < started_ + step_ && all <= limit_.load(std::memory_order_relaxed)) return;
  // Waiting for the disk, or dropping the pages once written, was measured
  // slower: the waits stall the writer, and reclaim frees clean pages
  // cheaply anyway. Pages being written are waited for by reclaim, so they
  // need no bound of their own.
  if (sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                      SYNC_FILE_RANGE_WRITE) != 0) {
    forget();
    off_ = true;
    return;
  }
  forget();
  started_ = end;
  end_ = end;
}

void WriteBehind::wroteInPlace(int fd, uint64_t bytes) {
  if (off_) return;
  const uint64_t all = unsent_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  end_ += bytes;
  if (end_ < started_ + step_ && all <= limit_.load(std::memory_order_relaxed)) return;
  // Where the bytes landed is not kept: the whole file is asked for, which
  // starts only the pages that wait to be written.
  if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) off_ = true;
  forget();
}
