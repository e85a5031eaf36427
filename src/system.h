// Memory and threads for large inputs.
#ifndef LINETOSS_SYSTEM_H_
#define LINETOSS_SYSTEM_H_

#include <cstddef>
#include <functional>
#include <new>
#include <utility>
#include <vector>

// Allocates `bytes` of zeroed memory straight from the kernel, asking for
// huge pages: the line tables are visited at random, and with small pages
// nearly every visit would miss the TLB. On failure it calls the new
// handler, as operator new does, and throws std::bad_alloc when none is
// set.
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

// The number of processors this process may run on, at least 1.
unsigned processorCount();

// Threads started for tasks; all are joined by joinAll() or on
// destruction.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { joinAll(); }

  // Starts `task` on a thread of its own. Returns false, running nothing,
  // when no thread can be had.
  bool start(std::function<void()> task);
  void joinAll();

 private:
  struct Thread;
  static void* run(void* thread);
  std::vector<Thread*> threads_;
};

// Runs task(0) .. task(count - 1), each on its own thread, and returns when
// all have finished. A task whose thread cannot be started runs on the
// calling thread instead, so the work is always done.
void runParallel(unsigned count, const std::function<void(unsigned)>& task);

#endif  // LINETOSS_SYSTEM_H_
