#include "external/stager.h"

#include <algorithm>

FileStatus Stager::flush() {
  if (used_ == 0) return {};
  std::fill(starts_.begin(), starts_.end(), 0);
  for (size_t i = 0; i < used_; ++i) ++starts_[buckets_[i] + 1];
  for (size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
  std::copy(starts_.begin(), starts_.end() - 1, next_.begin());
  for (size_t i = 0; i < used_; ++i) sorted_[next_[buckets_[i]]++] = records_[i];
  used_ = 0;
  // Each thread starts at a bucket of its own: threads that went through
  // the buckets in the same order would meet at each one's lock (on two
  // threads, a fifth of the time asleep).
  const size_t count = starts_.size() - 1;
  for (size_t k = 0; k < count; ++k) {
    const size_t b = first_ + k < count ? first_ + k : first_ + k - count;
    if (starts_[b + 1] == starts_[b]) continue;
    FileStatus status = set_.add(b, &sorted_[starts_[b]], starts_[b + 1] - starts_[b]);
    if (!status.ok()) return status;
  }
  return {};
}

FileStatus Stager::addAll(const uint32_t* buckets, const uint64_t* records, size_t count) {
  while (count > 0) {
    const size_t some = std::min(count, records_.size() - used_);
    std::copy(records, records + some, records_.begin() + used_);
    std::copy(buckets, buckets + some, buckets_.begin() + used_);
    used_ += some;
    records += some;
    buckets += some;
    count -= some;
    if (used_ == records_.size()) {
      FileStatus status = flush();
      if (!status.ok()) return status;
    }
  }
  return {};
}

Stagers::Stagers(BucketSet& set, const WorkerPool& workers, size_t staged) {
  for (unsigned i = 0; i < workers.count(); ++i)
    stagers_.push_back(std::make_unique<Stager>(set, staged, set.size() * i / workers.count()));
}

FileStatus Stagers::flush() {
  // Stagers have no lock, so no worker may still be adding.
  for (auto& stager : stagers_) {
    FileStatus status = stager->flush();
    if (!status.ok()) return status;
  }
  return {};
}
