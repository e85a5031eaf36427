// How far a long run has got, for a line that shows it on a terminal. The
// units that do the work count what they have done; the driver reads the
// count and shows it.
#ifndef LINETOSS_PROGRESS_H_
#define LINETOSS_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <string>

class Progress {
 public:
  // What has been done so far, as one reading.
  struct Reading {
    const char* step = nullptr;  // none before the first step
    uint64_t done = 0;
    uint64_t total = 0;
  };

  // Starts the step `step` (a string that outlives the run), of `total`
  // units (bytes, or windows), none of them done yet.
  void begin(const char* step, uint64_t total);

  // Counts `units` more done in the current step. Safe from any thread.
  void countDone(uint64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }

  // The step and how far it is, as of now. Safe from any thread; a reading
  // taken while a step begins may pair the new step with the old count.
  Reading read() const;

 private:
  std::atomic<const char*> step_{nullptr};
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
};

// Counts `units` on `progress`, when there is one.
inline void countDone(Progress* progress, uint64_t units) {
  if (progress != nullptr) progress->countDone(units);
}

// The text of the line for `reading`: the step and its share done in whole
// percent ("scattering the lines: 42%"), the share capped at 100; the step
// alone when its total is 0; empty before the first step.
std::string progressText(const Progress::Reading& reading);

#endif  // LINETOSS_PROGRESS_H_
