// A pool of threads kept for the many short parallel steps of a long
// piece of work, rather than started anew for each.
#ifndef LINETOSS_WORKER_POOL_H_
#define LINETOSS_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>

#include "file_status.h"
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
  // every thread, the caller's too; returns when all are done. A body may
  // return a FileStatus: once one returns a fault, no further piece is
  // begun, and that fault (the first) is returned.
  template <typename Body>
  FileStatus forRanges(uint64_t total, uint64_t piece, Body&& body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, uint64_t, uint64_t>>) {
      return run(total, piece, [&body](uint64_t from, uint64_t to) {
        body(from, to);
        return FileStatus();
      });
    } else {
      return run(total, piece, body);
    }
  }

 private:
  using Body = std::function<FileStatus(uint64_t, uint64_t)>;
  FileStatus run(uint64_t total, uint64_t piece, const Body& body);
  void work();
  void serve();

  // Inline, so that each unit that reads it sees it needs no set-up.
  static inline thread_local unsigned index_ = 0;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  const Body* body_ = nullptr;
  FileStatus failure_;  // the round's first fault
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
