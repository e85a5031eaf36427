#include "progress.h"

void Progress::begin(const char* step, uint64_t total) {
  done_.store(0, std::memory_order_relaxed);
  total_.store(total, std::memory_order_relaxed);
  step_.store(step, std::memory_order_release);
}

Progress::Reading Progress::read() const {
  Reading reading;
  reading.step = step_.load(std::memory_order_acquire);
  reading.done = done_.load(std::memory_order_relaxed);
  reading.total = total_.load(std::memory_order_relaxed);
  return reading;
}

std::string progressText(const Progress::Reading& reading) {
  if (reading.step == nullptr) return {};
  std::string text = reading.step;
  if (reading.total == 0) return text;
  const uint64_t done = reading.done < reading.total ? reading.done : reading.total;
  // Done and total may come near 2^64 bytes only in theory; the share is
  // taken in floating point so that neither overflows.
  const unsigned percent =
      static_cast<unsigned>(static_cast<double>(done) * 100 / static_cast<double>(reading.total));
  return text + ": " + std::to_string(percent) + "%";
}
