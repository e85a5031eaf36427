#include "line_writer.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "threads.h"

namespace {

// One batch of output: lines copied into a buffer, and maybe a line too
// large for any buffer, which goes out from where it lies.
struct Batch {
  std::unique_ptr<char[]> buffer;
  size_t used = 0;
  bool hasLarge = false;
  std::string_view large;
};

FileStatus writeBatch(OutputFile& output, const Batch& batch, const WriteOptions& options) {
  if (options.checkInput) {
    FileStatus input = options.checkInput();
    if (!input.ok()) return input;
  }
  std::string_view parts[3] = {{batch.buffer.get(), batch.used}, batch.large, {}};
  if (batch.hasLarge) parts[2] = "\n";
  FileStatus status = output.write(parts);
  // A write straight from a page the input lost fails too (EFAULT): the
  // input is then the one to blame.
  if (!status.ok() && options.checkInput) {
    FileStatus input = options.checkInput();
    if (!input.ok()) return input;
  }
  return status;
}

template <typename Index>
class Gatherer {
 public:
  Gatherer(const LineTable& table, std::span<const Index> order, size_t batchBytes)
      : table_(table), order_(order), capacity_(batchBytes) {}

  // Copies the lines at order[pos], order[pos + 1] ... up to `end`, each
  // with its newline, into `batch` while they fit. Returns where it
  // stopped.
  size_t fill(Batch& batch, size_t pos, size_t end) const {
    // The lines lie at random in the block: where each lies is
    // fetched far ahead, and its bytes nearer ahead, so that the misses
    // overlap instead of stalling one after another.
    constexpr size_t kStartAhead = 64;
    constexpr size_t kLineAhead = 32;
    const size_t n = order_.size();
    char* out = batch.buffer.get();
    size_t used = 0;
    batch.hasLarge = false;
    batch.large = {};
    for (; pos < end; ++pos) {
      if (pos + kStartAhead < n) table_.prefetchStart(order_[pos + kStartAhead]);
      if (pos + kLineAhead < n) table_.prefetchLine(order_[pos + kLineAhead]);
      std::string_view line = table_.line(order_[pos]);
      if (line.size() >= capacity_ - used) {
        if (line.size() < capacity_) break;
        batch.hasLarge = true;
        batch.large = line;
        ++pos;
        break;
      }
      memcpy(out + used, line.data(), line.size());
      used += line.size();
      out[used++] = '\n';
    }
    batch.used = used;
    return pos;
  }

  std::unique_ptr<char[]> newBuffer() const { return std::unique_ptr<char[]>(new char[capacity_]); }

 private:
  const LineTable& table_;
  std::span<const Index> order_;
  size_t capacity_;
};

// Writes `batch`, already filled from a stretch of the order up to `pos`,
// then fills and writes the rest of the stretch up to `end`.
template <typename Index>
FileStatus finishStretch(OutputFile& output, const Gatherer<Index>& gatherer, Batch& batch,
                         size_t pos, size_t end, const WriteOptions& options) {
  for (;;) {
    FileStatus status = writeBatch(output, batch, options);
    if (!status.ok() || pos == end) return status;
    pos = gatherer.fill(batch, pos, end);
  }
}

template <typename Index>
FileStatus writeSerially(OutputFile& output, const Gatherer<Index>& gatherer, size_t n,
                         const WriteOptions& options) {
  Batch batch;
  batch.buffer = gatherer.newBuffer();
  size_t pos = gatherer.fill(batch, 0, n);
  return finishStretch(output, gatherer, batch, pos, n, options);
}

// The order cut into stretches for workers to take one after another, and
// where the batches of all of them go.
template <typename Index>
struct Stretches {
  Stretches(const Gatherer<Index>& from, size_t lines, size_t perStretch, OutputFile& to,
            const WriteOptions& how)
      : gatherer(from),
        n(lines),
        stretchLines(perStretch),
        count((lines + perStretch - 1) / perStretch),
        output(to),
        options(how) {}

  // The next stretch nobody took yet; `count` or more once all are taken.
  size_t take() { return next.fetch_add(1); }
  size_t begin(size_t stretch) const { return stretch * stretchLines; }
  size_t end(size_t stretch) const { return std::min(n, (stretch + 1) * stretchLines); }

  const Gatherer<Index>& gatherer;
  const size_t n;
  const size_t stretchLines;
  const size_t count;
  OutputFile& output;
  const WriteOptions& options;
  std::atomic<size_t> next{0};
};

// Workers take stretches of the order in turn, gather each into a batch of
// their own, and write it when the stretch before it has gone out. A batch
// is written by the thread that filled it, while it is still in that
// thread's cache: handing it to a writer thread made the kernel's copy of
// it the slowest step of the run.
template <typename Index>
class Pipeline {
 public:
  Pipeline(const Gatherer<Index>& gatherer, size_t n, size_t stretchLines, unsigned workers,
           OutputFile& output, const WriteOptions& options)
      : stretches_(gatherer, n, stretchLines, output, options),
        watch_(workers < (options.processors > 0 ? options.processors : processorCount())) {
    // Every buffer is allocated before anything is written.
    batches_.resize(workers);
    for (Batch& batch : batches_) batch.buffer = gatherer.newBuffer();
  }

  // Runs worker `w` until the stretches run out or a write fails.
  void work(unsigned w) {
    Batch& batch = batches_[w];
    for (;;) {
      const size_t stretch = stretches_.take();
      if (stretch >= stretches_.count) return;
      const size_t end = stretches_.end(stretch);
      size_t pos = stretches_.gatherer.fill(batch, stretches_.begin(stretch), end);
      if (!awaitTurn(stretch)) return;
      // The turn is ours until the stretch is out, its rest included.
      FileStatus status = finishStretch(stretches_.output, stretches_.gatherer, batch, pos, end,
                                        stretches_.options);
      if (!status.ok()) return halt(status);
      {
        std::lock_guard lock(mutex_);
        turn_.store(stretch + 1);
      }
      turnTaken_.notify_all();
    }
  }

  FileStatus status() const { return status_; }

 private:
  // Waits until `stretch` may be written; false when the run stops instead.
  // A worker sleeps while the turn is further off, and watches for it once
  // the stretch ahead is being written: the turn then passes sooner than a
  // sleeping thread wakes. A write that blocks (a full pipe) ends the
  // watch, and the worker sleeps after all. Without a processor to spare
  // it sleeps at once: on two processors with two workers, the watch took
  // a fifth of the writer's time from the reading of the next window and
  // from the kernel's writes.
  bool awaitTurn(size_t stretch) {
    {
      std::unique_lock lock(mutex_);
      turnTaken_.wait(lock, [&] { return stop_.load() || turn_.load() + 1 >= stretch; });
      if (stop_.load()) return false;
    }
    for (int spins = 0; watch_ && spins < 200000; ++spins) {
      if (turn_.load() == stretch) return true;
      if (stop_.load()) return false;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::unique_lock lock(mutex_);
    turnTaken_.wait(lock, [&] { return stop_.load() || turn_.load() == stretch; });
    return !stop_.load();
  }

  void halt(const FileStatus& status) {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
      status_ = status;
    }
    turnTaken_.notify_all();
  }

  Stretches<Index> stretches_;
  const bool watch_;  // a worker watches for its turn before it sleeps
  std::vector<Batch> batches_;
  std::mutex mutex_;
  std::condition_variable turnTaken_;  // the turn passed on, or the run stops
  std::atomic<size_t> turn_{0};        // the stretch whose batches go out now
  // Set, under the lock, when a write failed; also read without it while a
  // worker watches for its turn.
  std::atomic<bool> stop_{false};
  FileStatus status_;
};

// Workers take stretches of the order in turn and gather each into a stage
// of a ring, and the calling thread writes the stages out in order, each
// stretch's rest included. A worker waits only for a free stage and the
// writer only for the next stretch; both sleep while they wait. Into a
// pipe the reader sets the pace, so the copy from another thread's cache
// costs nothing that shows.
template <typename Index>
class Handoff {
 public:
  Handoff(const Gatherer<Index>& gatherer, size_t n, size_t stretchLines, unsigned gatherers,
          OutputFile& output, const WriteOptions& options)
      : stretches_(gatherer, n, stretchLines, output, options) {
    // Two stages a gatherer: one being filled while the other waits its
    // turn. Every buffer is allocated before anything is written.
    stages_.resize(2 * size_t{gatherers});
    for (Stage& stage : stages_) stage.batch.buffer = gatherer.newBuffer();
  }

  // Gathers stretches until they run out or the run stops.
  void gather() {
    for (;;) {
      const size_t stretch = stretches_.take();
      if (stretch >= stretches_.count) return;
      Stage& stage = stages_[stretch % stages_.size()];
      {
        std::unique_lock lock(mutex_);
        // The stage is free once the stretch that used it before is out.
        stageFree_.wait(lock, [&] { return stop_ || written_ + stages_.size() > stretch; });
        if (stop_) return;
      }
      stage.end = stretches_.end(stretch);
      stage.pos = stretches_.gatherer.fill(stage.batch, stretches_.begin(stretch), stage.end);
      {
        std::lock_guard lock(mutex_);
        stage.ready = true;
      }
      stageReady_.notify_one();
    }
  }

  // Writes the stretches in order; returns the first failure.
  FileStatus write() {
    for (size_t stretch = 0; stretch < stretches_.count; ++stretch) {
      Stage& stage = stages_[stretch % stages_.size()];
      {
        std::unique_lock lock(mutex_);
        stageReady_.wait(lock, [&] { return stage.ready; });
        stage.ready = false;
      }
      FileStatus status = finishStretch(stretches_.output, stretches_.gatherer, stage.batch,
                                        stage.pos, stage.end, stretches_.options);
      {
        std::lock_guard lock(mutex_);
        if (!status.ok()) stop_ = true;
        written_ = stretch + 1;
      }
      stageFree_.notify_all();
      if (!status.ok()) return status;
    }
    return {};
  }

 private:
  struct Stage {
    Batch batch;
    size_t pos = 0;  // where the gathering stopped
    size_t end = 0;  // the end of the stretch
    bool ready = false;
  };

  Stretches<Index> stretches_;
  std::vector<Stage> stages_;
  std::mutex mutex_;
  std::condition_variable stageFree_;   // a stretch went out, or the run stops
  std::condition_variable stageReady_;  // a stage was gathered
  size_t written_ = 0;                  // the stretches that went out
  bool stop_ = false;
};

}  // namespace

template <typename Index>
FileStatus writeLines(OutputFile& output, const LineTable& table, std::span<const Index> order,
                      const WriteOptions& options) {
  const size_t n = order.size();
  Gatherer<Index> gatherer(table, order, options.batchBytes);
  // A stretch is sized to fill about half a batch, so that few outgrow it.
  uint64_t average = n == 0 ? 1 : std::max<uint64_t>(1, table.totalBytes() / n);
  size_t stretchLines = std::max<size_t>(1, options.batchBytes / 2 / average);
  size_t stretches = (n + stretchLines - 1) / stretchLines;
  unsigned workers = static_cast<unsigned>(std::min<size_t>(options.workers, stretches / 2));
  if (workers <= 1) return writeSerially(output, gatherer, n, options);

  if (options.oneWriter) {
    Handoff<Index> handoff(gatherer, n, stretchLines, workers - 1, output, options);
    ThreadGroup group;
    unsigned started = 0;
    for (unsigned w = 1; w < workers; ++w) started += group.start([&handoff] { handoff.gather(); });
    // Without a gatherer the writer gathers too.
    if (started == 0) return writeSerially(output, gatherer, n, options);
    FileStatus status = handoff.write();
    group.joinAll();
    return status;
  }

  Pipeline<Index> pipeline(gatherer, n, stretchLines, workers, output, options);
  // A worker whose thread cannot be had is simply missing: the others
  // take its stretches.
  ThreadGroup group;
  for (unsigned w = 1; w < workers; ++w) group.start([&pipeline, w] { pipeline.work(w); });
  pipeline.work(0);
  group.joinAll();
  return pipeline.status();
}

template FileStatus writeLines(OutputFile&, const LineTable&, std::span<const uint32_t>,
                               const WriteOptions&);
template FileStatus writeLines(OutputFile&, const LineTable&, std::span<const uint64_t>,
                               const WriteOptions&);
