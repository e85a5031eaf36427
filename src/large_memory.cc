#include "large_memory.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

// Below this, huge pages buy nothing and a mapping per table costs more
// than the heap.
constexpr size_t kMappedFrom = size_t{1} << 20;

// The pages of direct I/O.
constexpr size_t kPage = 4096;

// The memory allocatePageAligned(bytes) takes.
size_t pageAlignedBytes(size_t bytes) {
  return std::max((bytes + kPage - 1) / kPage * kPage, kPage);
}

// Huge pages are this large on x86-64 and on most arm64 kernels; a mapping
// is aligned to them so that every part of it can be one.
constexpr size_t kHugePage = size_t{2} << 20;

size_t roundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Maps `bytes`, aligned to a huge page and asking for huge pages; without
// asking the system to set memory aside for it where `noReserve`. Null on
// failure.
char* mapHuge(size_t bytes, bool noReserve) {
  void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (noReserve ? MAP_NORESERVE : 0), -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(raw);
  char* aligned = reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(start), kHugePage));
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  char* end = start + bytes + kHugePage;
  if (end > aligned + bytes) munmap(aligned + bytes, static_cast<size_t>(end - aligned - bytes));
  madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

// Tries `allocate` until it gives memory, as operator new does: the new
// handler is asked after each failure, and only without one is bad_alloc
// thrown, which a worker thread could not catch.
template <typename Allocate>
void* allocateOrAsk(Allocate allocate) {
  for (;;) {
    void* memory = allocate();
    if (memory != nullptr) return memory;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* allocateLarge(size_t bytes) {
  return allocateOrAsk([bytes]() -> void* {
    if (bytes < kMappedFrom) return calloc(bytes == 0 ? 1 : bytes, 1);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    madvise(memory, bytes, MADV_HUGEPAGE);
    return memory;
  });
}

// Mapped on its own: from the heap, each buffer would take a page more for
// its alignment, and the heap of each thread that freed one would keep the
// memory for its next allocations.
// From a huge page on, on huge pages: in a virtual machine, direct I/O
// moved a third less from buffers on small pages.
void* allocatePageAligned(size_t bytes) {
  const size_t whole = pageAlignedBytes(bytes);
  return allocateOrAsk([whole]() -> void* {
    if (whole >= kHugePage) return mapHuge(whole, false);
    void* memory = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
  });
}

void releasePageAligned(void* memory, size_t bytes) { munmap(memory, pageAlignedBytes(bytes)); }

SlotArena::~SlotArena() {
  if (base_ != nullptr) munmap(base_, blockBytes_ * count_);
}

void SlotArena::hold(size_t bytes, size_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  if (base_ != nullptr) munmap(base_, blockBytes_ * count_);
  base_ = nullptr;
  free_.clear();
  blockBytes_ = pageAlignedBytes(bytes);
  count_ = std::min<size_t>(count, UINT32_MAX);
  if (count_ == 0) return;
  base_ = mapHuge(blockBytes_ * count_, false);
  if (base_ == nullptr) return;
  // The first blocks first, so that those in use share huge pages.
  for (size_t i = count_; i-- > 0;) free_.push_back(static_cast<uint32_t>(i));
}

void* SlotArena::take(size_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (free_.empty() || pageAlignedBytes(bytes) != blockBytes_) return nullptr;
  char* block = base_ + free_.back() * blockBytes_;
  free_.pop_back();
  return block;
}

bool SlotArena::give(void* memory) {
  std::lock_guard<std::mutex> hold(lock_);
  char* block = static_cast<char*>(memory);
  if (base_ == nullptr || block < base_ || block >= base_ + blockBytes_ * count_) return false;
  free_.push_back(static_cast<uint32_t>(static_cast<size_t>(block - base_) / blockBytes_));
  return true;
}

void SlotArena::release() {
  std::lock_guard<std::mutex> hold(lock_);
  if (base_ == nullptr || free_.size() < count_) return;
  munmap(base_, blockBytes_ * count_);
  base_ = nullptr;
  free_.clear();
}

void releaseLarge(void* memory, size_t bytes) {
  if (bytes < kMappedFrom) {
    free(memory);
  } else {
    munmap(memory, bytes);
  }
}

namespace {

// The smallest reservation worth trying: address space is plentiful, but
// a limit on it (ulimit -v) or strict overcommit may refuse a large one.
constexpr size_t kSmallestReservation = kHugePage;
// Helpers fault in a piece at a time, and stay at most this far ahead of
// what is filled: the pages past the end are faulted in for nothing, and
// count in the peak memory until release().
constexpr size_t kPiece = size_t{4} << 20;
constexpr size_t kAhead = size_t{64} << 20;

// Maps `bytes` of address space, aligned to a huge page, without asking
// the system to set memory aside for it. Null on failure.
char* reserve(size_t bytes) { return mapHuge(bytes, true); }

}  // namespace

GrowingRegion::GrowingRegion(unsigned helpers, bool touchPages, size_t reservation)
    : touchOnly_(touchPages) {
  for (size_t size = roundUp(reservation, kHugePage); size >= kSmallestReservation; size /= 2) {
    base_ = reserve(size);
    if (base_ != nullptr) {
      reserved_ = size;
      break;
    }
  }
  target_ = std::min(reserved_, kPiece);
  for (unsigned i = 0; i < helpers; ++i) helpers_.start([this] { help(); });
}

GrowingRegion::~GrowingRegion() {
  stopHelpers();
  if (base_ != nullptr) munmap(base_, reserved_);
}

bool GrowingRegion::grow(size_t bytes) {
  if (bytes <= reserved_) return true;
  std::unique_lock lock(mutex_);
  // No helper may be inside the region while it moves.
  paused_ = true;
  idle_.wait(lock, [&] { return busy_ == 0; });
  char* moved = nullptr;
  size_t size = 0;
  for (size_t wanted : {std::max(bytes, reserved_ * 2), bytes}) {
    size = roundUp(wanted, kHugePage);
    if (size < bytes) break;  // the sum overflowed
    if (base_ == nullptr) {
      moved = reserve(size);
    } else {
      void* remapped = mremap(base_, reserved_, size, MREMAP_MAYMOVE);
      moved = remapped == MAP_FAILED ? nullptr : static_cast<char*>(remapped);
      if (moved != nullptr) madvise(moved, size, MADV_HUGEPAGE);
    }
    if (moved != nullptr) break;
  }
  if (moved != nullptr) {
    base_ = moved;
    reserved_ = size;
  }
  paused_ = false;
  lock.unlock();
  wake_.notify_all();
  return moved != nullptr;
}

void GrowingRegion::limitAhead(size_t bytes) {
  std::lock_guard lock(mutex_);
  ceiling_ = bytes;
  // What a helper has begun on is left to it.
  target_ = std::max(next_, std::min(target_, bytes));
}

void GrowingRegion::advance(size_t filled) {
  // Far enough ahead that the helpers keep up, but no further than the
  // block is already large, so that a small input costs little.
  size_t target =
      std::min(reserved_, roundUp(filled + std::min(kAhead, std::max(kPiece, filled)), kPiece));
  target = std::max(filled, std::min(target, ceiling_));
  {
    std::lock_guard lock(mutex_);
    // A piece at a time, but the last bit up to the limit too.
    if (target <= target_ || (target < target_ + kPiece && target < ceiling_)) return;
    target_ = target;
  }
  wake_.notify_all();
}

void GrowingRegion::help() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (!paused_ && next_ < target_); });
    if (stop_) return;
    const size_t from = next_;
    const size_t bytes = std::min(kPiece, target_ - next_);
    next_ += bytes;
    ++busy_;
    char* at = base_ + from;
    lock.unlock();
    populate(at, bytes);
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
  }
}

void GrowingRegion::populate(char* from, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (!touchOnly_.load(std::memory_order_relaxed)) {
    if (madvise(from, bytes, MADV_POPULATE_WRITE) == 0) return;
    // Kernels before 5.14 do not know it; any other failure (memory ran
    // out) is left for the owner's own writes to meet.
    if (errno != EINVAL) return;
    touchOnly_.store(true, std::memory_order_relaxed);
  }
#endif
  // The owner may be writing the same page: an atomic OR with zero faults
  // it in for writing and leaves whatever the owner wrote.
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t offset = 0; offset < bytes; offset += page) {
    std::atomic_ref<char>(from[offset]).fetch_or(0, std::memory_order_relaxed);
  }
}

void GrowingRegion::stopHelpers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  helpers_.joinAll();
}

char* GrowingRegion::release(size_t used) {
  stopHelpers();
  char* memory = base_;
  const size_t keep =
      std::min(reserved_, roundUp(used, static_cast<size_t>(sysconf(_SC_PAGESIZE))));
  if (memory != nullptr && reserved_ > keep) munmap(memory + keep, reserved_ - keep);
  base_ = nullptr;
  reserved_ = 0;
  return keep == 0 ? nullptr : memory;
}
