// Threads for the work that large inputs divide.
#ifndef LINETOSS_THREADS_H_
#define LINETOSS_THREADS_H_

#include <functional>
#include <vector>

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

#endif  // LINETOSS_THREADS_H_
