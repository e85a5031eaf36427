/*
 * Runs a range in pieces, on the caller alone when there is just one piece or no helper. Otherwise
 * run() sets up a round under the lock, caller and helpers claim pieces in work(), and run()
 * returns once busy_ is zero.
 */
#include "worker_pool.h"

#include <algorithm>

WorkerPool::WorkerPool(unsigned count) {
  for (unsigned i = 1; i < count; ++i) {
    if (!group_.start([this, i] {
          index_ = i;
          serve();
        })) {
      break;
    }
    ++helpers_;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  group_.joinAll();
}

FileStatus WorkerPool::run(uint64_t total, uint64_t piece, const Body& body) {
  if (total == 0) return {};
  piece = std::max<uint64_t>(piece, 1);
  if (total <= piece || helpers_ == 0) {
    // Not worth waking anyone.
    for (uint64_t from = 0; from < total; from += piece) {
      FileStatus status = body(from, std::min(total, from + piece));
      if (!status.ok()) return status;
    }
    return {};
  }
  std::unique_lock<std::mutex> hold(lock_);
  body_ = &body;
  failure_ = {};
  total_ = total;
  piece_ = piece;
  next_.store(0);
  // Helpers that find no piece left are waited for too, since they still read this round's fields.
  busy_ = helpers_;
  ++round_;
  hold.unlock();
  wake_.notify_all();
  work();
  hold.lock();
  done_.wait(hold, [this] { return busy_ == 0; });
  body_ = nullptr;
  return failure_;
}

void WorkerPool::work() {
  // A total of 10 in pieces of 3 gives claims at 0, 3, 6 and 9, the last cut to end at 10; a claim
  // of 12 ends the loop.
  for (uint64_t from; (from = next_.fetch_add(piece_)) < total_;) {
    FileStatus status = (*body_)(from, std::min(total_, from + piece_));
    if (!status.ok()) {
      std::lock_guard<std::mutex> hold(lock_);
      if (failure_.ok()) failure_ = status;
      // The pieces not yet begun are left undone.
      next_.store(total_);
    }
  }
}

void WorkerPool::serve() {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // A helper not yet waiting when notified still sees that round_ has moved on.
    wake_.wait(hold, [&] { return stop_ || round_ != seen; });
    if (stop_) return;
    seen = round_;
    hold.unlock();
    work();
    hold.lock();
    if (--busy_ == 0) done_.notify_one();
  }
}
