// A pool of threads kept for the many short parallel steps of a long
// piece of work, rather than started anew for each.
#ifndef LINETOSS_WORKER_POOL_H_
#define LINETOSS_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "threads.h"

// The caller and up to count - 1 helper threads, which run the pieces of
// each forRanges() call among them.
class WorkerPool {
 public:
  // Starts count - 1 helpers, or as many as can be had.
  explicit WorkerPool(unsigned count);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the helpers.
  ~WorkerPool();

  // The threads that share the work: the helpers and the caller.
  unsigned count() const { return helpers_ + 1; }
  // The number of the calling thread among them: 0 for the caller of
  // forRanges().
  static unsigned index() { return index_; }

  // Runs body(from, to) over [0, total) in pieces of about `piece`, on
  // every thread, the caller's too; returns when all are done.
  void forRanges(uint64_t total, uint64_t piece, const std::function<void(uint64_t, uint64_t)>& body);

 private:
  void work();
  void serve();

  // Inline, so that each unit that reads it sees it needs no set-up.
  static inline thread_local unsigned index_ = 0;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  const std::function<void(uint64_t, uint64_t)>* body_ = nullptr;
  uint64_t total_ = 0;
  uint64_t piece_ = 1;
  std::atomic<uint64_t> next_{0};
  unsigned helpers_ = 0;
  unsigned busy_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
  ThreadGroup group_;
};

#endif  // LINETOSS_WORKER_POOL_H_
