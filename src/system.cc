/*
 * Serves memory from calloc() or, from 1 MiB up, from an anonymous mapping, and runs tasks on
 * threads that ThreadGroup keeps as heap records until they are joined. The size alone picks the
 * source of a block, so releaseLarge() needs the byte count that allocateLarge() got.
 */
#include "system.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <memory>

namespace {

// Below this, huge pages buy nothing and a mapping per table costs more
// than the heap.
constexpr size_t kMappedFrom = size_t{1} << 20;

}  // namespace

void* allocateLarge(size_t bytes) {
  for (;;) {
    void* memory = nullptr;
    if (bytes < kMappedFrom) {
      // calloc(0) may return null, which the check below would take for failure.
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
    // A handler that returns leads to another try, so it has to free memory, replace itself or
    // throw, or the loop may never end.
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

unsigned processorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

struct ThreadGroup::Thread {
  pthread_t id;
  std::function<void()> task;
};

void* ThreadGroup::run(void* thread) {
  static_cast<Thread*>(thread)->task();
  return nullptr;
}

bool ThreadGroup::start(std::function<void()> task) {
  // Room is made before the thread exists, so push_back() cannot throw and lose the record of a
  // running thread.
  threads_.reserve(threads_.size() + 1);
  Thread* thread = new Thread{{}, std::move(task)};
  // Thread creation reports failure by its result; nothing is thrown.
  if (pthread_create(&thread->id, nullptr, run, thread) != 0) {
    delete thread;
    return false;
  }
  threads_.push_back(thread);
  return true;
}

void ThreadGroup::joinAll() {
  for (Thread* thread : threads_) {
    pthread_join(thread->id, nullptr);
    delete thread;
  }
  threads_.clear();
}

void runParallel(unsigned count, const std::function<void(unsigned)>& task) {
  std::vector<unsigned> unstarted;
  ThreadGroup group;
  // Index 0 is left to the caller: count 3 starts threads for 1 and 2.
  for (unsigned i = 1; i < count; ++i) {
    if (!group.start([&task, i] { task(i); })) unstarted.push_back(i);
  }
  if (count > 0) task(0);
  for (unsigned i : unstarted) task(i);
  group.joinAll();
}
