/*
 * Starts a pthread for each task and keeps its heap record until joinAll() joins the thread and
 * deletes it; runParallel() builds on this and has the calling thread share the work.
 */
#include "threads.h"

#include <pthread.h>
#include <sched.h>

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
  // Room is made first, so that push_back() below cannot throw and lose track of a thread already
  // running.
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
  // Index 0 is kept for the caller: a count of 4 asks for threads for 1, 2 and 3.
  for (unsigned i = 1; i < count; ++i) {
    if (!group.start([&task, i] { task(i); })) unstarted.push_back(i);
  }
  if (count > 0) task(0);
  for (unsigned i : unstarted) task(i);
  group.joinAll();
}
