#include "large_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

// Below this, huge pages buy nothing and a mapping per table costs more
// than the heap.
constexpr size_t kMappedFrom = size_t{1} << 20;

}  // namespace

void* allocateLarge(size_t bytes) {
  for (;;) {
    void* memory = nullptr;
    if (bytes < kMappedFrom) {
      memory = calloc(bytes == 0 ? 1 : bytes, 1);
    } else {
      memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) {
        memory = nullptr;
      } else {
        madvise(memory, bytes, MADV_HUGEPAGE);
      }
    }
    if (memory != nullptr) return memory;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void releaseLarge(void* memory, size_t bytes) {
  if (bytes < kMappedFrom) {
    free(memory);
  } else {
    munmap(memory, bytes);
  }
}
