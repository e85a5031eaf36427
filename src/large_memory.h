// Large arrays straight from the kernel, on huge pages where it has them.
#ifndef LINETOSS_LARGE_MEMORY_H_
#define LINETOSS_LARGE_MEMORY_H_

#include <cstddef>
#include <new>
#include <utility>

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

#endif  // LINETOSS_LARGE_MEMORY_H_
