// The random order of the lines: a small linear congruential generator and
// the two-pass hole-chasing shuffle that draws from it.
#ifndef LINETOSS_SHUFFLE_H_
#define LINETOSS_SHUFFLE_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "large_memory.h"

// A 48-bit-style linear congruential generator on a 64-bit state. The whole
// sequence is fixed by the seed, so a seed and an input give one order.
class RandomSource {
 public:
  // Sets the state to `s`, its upper 32 bits zero.
  void seed(uint32_t s) { state_ = s; }

  // Advances the state to state * 0x5DEECE66D + 11 (mod 2^64) and returns
  // bits 16 to 46 of the new state: a value in 0 .. 2147483647.
  int32_t next() {
    state_ = state_ * 0x5DEECE66DULL + 11;
    return static_cast<int32_t>((state_ >> 16) & 0x7FFFFFFF);
  }

 private:
  uint64_t state_ = 0;
};

// Puts `items` into random order in place: two passes of hole chasing, the
// first forward and the second backward, each opened by drawing a hole and
// closed by putting its saved entry back. Every draw is next() mod n, a plain
// remainder; exactly 2n + 2 draws are made. With fewer than two entries
// nothing moves and nothing is drawn. Moves entries only; allocates nothing.
// Defined for 32-bit and 64-bit indexes.
template <typename Index>
void shuffleLines(std::span<Index> items, RandomSource& random);

extern template void shuffleLines(std::span<uint32_t>, RandomSource&);
extern template void shuffleLines(std::span<uint64_t>, RandomSource&);

// The order of `count` lines: the indexes 0 .. count - 1 put into random
// order by shuffleLines(), in the narrowest type that holds them, 32 bits
// up to 2^32 lines and 64 bits past that.
class LineOrder {
 public:
  LineOrder() = default;
  // Draws 2 * count + 2 values from `random` (none below two lines). The
  // memory comes from allocateLarge().
  LineOrder(size_t count, RandomSource& random);

  size_t size() const { return wide_.size() + narrow_.size(); }

  // Calls `f` with the indexes as a span of their own type, and returns
  // what it returns. visitMutable() lets `f` change them.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    if (wide_.size() > 0) return f(std::span<const uint64_t>(wide_.data(), wide_.size()));
    return f(std::span<const uint32_t>(narrow_.data(), narrow_.size()));
  }
  template <typename F>
  decltype(auto) visitMutable(F&& f) {
    if (wide_.size() > 0) return f(std::span<uint64_t>(wide_.data(), wide_.size()));
    return f(std::span<uint32_t>(narrow_.data(), narrow_.size()));
  }

 private:
  LargeArray<uint32_t> narrow_;
  LargeArray<uint64_t> wide_;
};

#endif  // LINETOSS_SHUFFLE_H_
