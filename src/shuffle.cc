#include "shuffle.h"

#include <cstddef>
#include <numeric>

namespace {

// next() mod n for a divisor fixed for the whole shuffle. A hardware divide
// per draw would dominate the loop, so the remainder comes from a
// precomputed 64-bit reciprocal (Lemire, Kaser and Kurz, "Faster remainder
// by direct computation"), exact for every 32-bit dividend and divisor.
// Divisors above 2^31 - 1 exceed every draw, so the draw is its own
// remainder.
class Drawer {
 public:
  Drawer(RandomSource& random, uint64_t n)
      : random_(random),
        divisor_(static_cast<uint32_t>(n)),
        reciprocal_(n > 0x7FFFFFFF ? 0 : UINT64_MAX / divisor_ + 1),
        large_(n > 0x7FFFFFFF) {}

  uint64_t draw() {
    uint32_t x = static_cast<uint32_t>(random_.next());
    if (large_) return x;
    uint64_t low = reciprocal_ * x;
    __extension__ using Wide = unsigned __int128;
    return static_cast<uint64_t>((static_cast<Wide>(low) * divisor_) >> 64);
  }

 private:
  RandomSource& random_;
  uint32_t divisor_;
  uint64_t reciprocal_;
  bool large_;
};

// The holes depend only on the seed and n, never on the table, so the
// draws run a fixed distance ahead of the moves and the slot each one will
// touch is prefetched: on tables larger than the caches every hole is
// otherwise a cache miss that stalls the loop.
template <typename Index>
class Holes {
 public:
  static constexpr size_t kAhead = 64;  // a power of two

  // Makes exactly `total` draws from `random` over its lifetime.
  Holes(RandomSource& random, std::span<Index> items, uint64_t total)
      : drawer_(random, items.size()), items_(items.data()), left_(total) {
    for (size_t i = 0; i < kAhead; ++i) push(i);
  }

  // The next draw of the sequence.
  uint64_t take() {
    uint64_t hole = ring_[taken_ % kAhead];
    push(taken_ % kAhead);
    ++taken_;
    return hole;
  }

 private:
  void push(size_t slot) {
    if (left_ == 0) return;
    --left_;
    uint64_t hole = drawer_.draw();
    __builtin_prefetch(items_ + hole, 1);
    ring_[slot] = hole;
  }

  Drawer drawer_;
  Index* items_;
  uint64_t left_;
  uint64_t ring_[kAhead] = {};
  size_t taken_ = 0;
};

}  // namespace

template <typename Index>
void shuffleLines(std::span<Index> items, RandomSource& random) {
  const size_t n = items.size();
  if (n < 2) return;
  Holes<Index> holes(random, items, 2 * static_cast<uint64_t>(n) + 2);
  Index* slots = items.data();

  uint64_t hole = holes.take();
  Index saved = slots[hole];
  for (size_t i = 0; i < n; ++i) {
    slots[hole] = slots[i];
    hole = holes.take();
    slots[i] = slots[hole];
  }
  slots[hole] = saved;

  hole = holes.take();
  saved = slots[hole];
  for (size_t i = n; i-- > 0;) {
    slots[hole] = slots[i];
    hole = holes.take();
    slots[i] = slots[hole];
  }
  slots[hole] = saved;
}

template void shuffleLines(std::span<uint32_t>, RandomSource&);
template void shuffleLines(std::span<uint64_t>, RandomSource&);

namespace {

template <typename Index>
LargeArray<Index> shuffledIndexes(size_t count, RandomSource& random) {
  LargeArray<Index> items(count);
  std::span<Index> order(items.data(), count);
  std::iota(order.begin(), order.end(), Index{0});
  shuffleLines(order, random);
  return items;
}

}  // namespace

LineOrder::LineOrder(size_t count, RandomSource& random) {
  if (count <= UINT32_MAX) {
    narrow_ = shuffledIndexes<uint32_t>(count, random);
  } else {
    wide_ = shuffledIndexes<uint64_t>(count, random);
  }
}
