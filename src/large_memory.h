// Large arrays straight from the kernel, on huge pages where it has them.
#ifndef LINETOSS_LARGE_MEMORY_H_
#define LINETOSS_LARGE_MEMORY_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "threads.h"

// Allocates `bytes` of zeroed memory straight from the kernel, asking for
// huge pages: the line tables are visited at random, and with small pages
// nearly every visit would miss the TLB. Small sizes come from the heap. On
// failure it calls the new handler, as operator new does, and throws
// std::bad_alloc when none is set.
void* allocateLarge(size_t bytes);
void releaseLarge(void* memory, size_t bytes);

// A fixed-size array of trivially copyable values on allocateLarge(),
// zeroed when made.
template <typename T>
class LargeArray {
 public:
  LargeArray() = default;
  explicit LargeArray(size_t size)
      : data_(static_cast<T*>(allocateLarge(size * sizeof(T)))), size_(size) {}
  LargeArray(LargeArray&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  LargeArray& operator=(LargeArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~LargeArray() {
    if (data_ != nullptr) releaseLarge(data_, size_ * sizeof(T));
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

// Allocates `bytes` (at least one) rounded up to whole pages, on a page
// boundary, as direct I/O wants of its buffers, in a mapping of its own
// (from a huge page's size on, aligned to huge pages and asking for them);
// freed by releasePageAligned() with the same `bytes`. On failure it calls
// the new handler, as allocateLarge() does.
void* allocatePageAligned(size_t bytes);
void releasePageAligned(void* memory, size_t bytes);

// Blocks of one size carved from one mapping on huge pages, for the many
// buffers of that size that direct I/O reads and writes: in a virtual
// machine the disk moved a third less from buffers on small pages, each
// mapped on its own. It takes no more memory than its blocks (their count
// times the size, in whole pages), whatever number are in use. Safe for
// threads.
class SlotArena {
 public:
  SlotArena() = default;
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;
  ~SlotArena();

  // Maps room for `count` blocks of `bytes` each, in place of the room it
  // had, all of whose blocks must be free; no room where the system
  // refuses the mapping.
  void hold(size_t bytes, size_t count);

  // A free block for `bytes` bytes, the size its blocks have; null for
  // another size, or with none free.
  void* take(size_t bytes);

  // Takes back `memory` if it is one of its blocks; false otherwise.
  bool give(void* memory);

  // Unmaps its room if every block is free; it then has none.
  void release();

 private:
  std::mutex lock_;
  char* base_ = nullptr;
  size_t blockBytes_ = 0;
  size_t count_ = 0;
  std::vector<uint32_t> free_;
};

// An allocator of memory on page boundaries, in whole pages, for
// containers that direct I/O reads and writes: from its arena where it has
// one with a block of the size, else from allocatePageAligned(). The
// arena goes with the memory when containers are moved or swapped, and
// must outlive every container that has it.
template <typename T>
struct PageAligned {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  PageAligned() = default;
  explicit PageAligned(SlotArena* from) : arena(from) {}
  template <typename U>
  PageAligned(const PageAligned<U>& other) : arena(other.arena) {}
  T* allocate(size_t n) {
    void* block = arena == nullptr ? nullptr : arena->take(n * sizeof(T));
    return static_cast<T*>(block != nullptr ? block : allocatePageAligned(n * sizeof(T)));
  }
  void deallocate(T* memory, size_t n) {
    if (arena == nullptr || !arena->give(memory)) releasePageAligned(memory, n * sizeof(T));
  }
  bool operator==(const PageAligned& other) const { return arena == other.arena; }

  SlotArena* arena = nullptr;
};

// Memory for a block whose final size is not known beforehand, as one
// contiguous stretch of address space. A large range is reserved up front,
// so growing rarely has to move anything, and a move is a remapping, never
// a copy. Helper threads fault the pages in, on huge pages where the kernel
// has them, a little ahead of what the owner has filled, so that the
// owner's writes land on memory that is already there.
class GrowingRegion {
 public:
  // Starts up to `helpers` threads that fault pages in ahead of use; with
  // none (or none to be had) pages fault in as they are first written.
  // The helpers ask the kernel to fault pages in where it can, and write to
  // them where it cannot, or always with `touchPages` (for tests of that
  // way). At most `reservation` bytes of address space are reserved at
  // first, fewer where the system refuses that many.
  explicit GrowingRegion(unsigned helpers = 0, bool touchPages = false,
                         size_t reservation = size_t{1} << 40);
  GrowingRegion(const GrowingRegion&) = delete;
  GrowingRegion& operator=(const GrowingRegion&) = delete;
  // Stops the helpers and unmaps whatever release() did not take.
  ~GrowingRegion();

  // The start of the region; it moves only in grow().
  char* data() const { return base_; }
  // The bytes from data() that may be used now.
  size_t capacity() const { return reserved_; }

  // Makes at least `bytes` usable from data(), keeping what the region
  // holds; data() may change. False when the address space or the memory
  // ran out; the region then stays as it was.
  bool grow(size_t bytes);

  // The helpers fault in nothing past the first `bytes`: what the owner
  // will never fill would count in its memory for nothing.
  void limitAhead(size_t bytes);

  // Tells the helpers that the bytes before `filled` are in use, so that
  // they fault in the pages up to some way past it (and up to the limit). The owner's own writes
  // are never disturbed: a helper touches a page without changing it.
  void advance(size_t filled);

  // Stops the helpers, returns to the system the pages past the first
  // `used` bytes, and hands the rest over to the caller, who unmaps it with
  // munmap(data, used). Returns the start of the memory, null when `used`
  // is 0; the region is then empty.
  char* release(size_t used);

 private:
  void help();
  void stopHelpers();
  void populate(char* from, size_t bytes);

  char* base_ = nullptr;
  size_t reserved_ = 0;
  // What the helpers do: fault in [next_, target_), a piece at a time.
  // grow() waits until none is inside the region (busy_ == 0) before it
  // moves it.
  std::mutex mutex_;
  std::condition_variable wake_;  // more to fault in, or stop
  std::condition_variable idle_;  // a helper left the region
  size_t next_ = 0;
  size_t target_ = 0;
  size_t ceiling_ = SIZE_MAX;
  unsigned busy_ = 0;
  bool paused_ = false;
  bool stop_ = false;
  std::atomic<bool> touchOnly_;
  ThreadGroup helpers_;
};

#endif  // LINETOSS_LARGE_MEMORY_H_
