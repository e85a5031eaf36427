// The random order of the lines: a small linear congruential generator and
// the two-pass hole-chasing shuffle that draws from it.
#ifndef LINETOSS_SHUFFLE_H_
#define LINETOSS_SHUFFLE_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "large_memory.h"

// The inverse of an odd number modulo 2^64, by Newton's iteration: each
// round doubles the number of correct low bits.
constexpr uint64_t oddInverse(uint64_t a) {
  uint64_t x = a;  // correct to 3 bits for odd a
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

// A 48-bit-style linear congruential generator on a 64-bit state. The whole
// sequence is fixed by the seed, so a seed and an input give one order.
class RandomSource {
 public:
  // Sets the state to `s`, its upper 32 bits zero.
  void seed(uint32_t s) { state_ = s; }

  // Advances the state to state * 0x5DEECE66D + 11 (mod 2^64) and returns
  // bits 16 to 46 of the new state: a value in 0 .. 2147483647.
  int32_t next() {
    state_ = state_ * kMultiplier + kIncrement;
    return static_cast<int32_t>((state_ >> 16) & 0x7FFFFFFF);
  }

  // Moves the state on by `steps` calls of next() at once, in O(log steps)
  // multiplications: the step is the affine map x -> a * x + c, and a
  // power of it is found by squaring.
  void advance(uint64_t steps);

  // Moves the state back by `steps` calls of next(): the multiplier is odd,
  // so the step is invertible modulo 2^64.
  void retreat(uint64_t steps);

  // Moves the state back by one call of next() and returns what that call
  // returned. Inline: the backward walks call it once a step.
  int32_t previous() {
    int32_t value = static_cast<int32_t>((state_ >> 16) & 0x7FFFFFFF);
    state_ = kInverse * (state_ - kIncrement);
    return value;
  }

 private:
  static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
  static constexpr uint64_t kIncrement = 11;
  static constexpr uint64_t kInverse = oddInverse(kMultiplier);

  uint64_t state_ = 0;
};

// next() mod n, a plain remainder, for a divisor fixed for many draws. A
// hardware divide per draw would dominate the loops that draw, so the
// remainder comes from a precomputed 64-bit reciprocal (Lemire, Kaser and
// Kurz, "Faster remainder by direct computation"), exact for every 32-bit
// dividend and divisor. Divisors above 2^31 - 1 exceed every draw, so the
// draw is its own remainder.
class Drawer {
 public:
  // Draws from `random`, which must outlive the drawer; `n` is at least 1.
  Drawer(RandomSource& random, uint64_t n)
      : random_(random),
        divisor_(static_cast<uint32_t>(n)),
        reciprocal_(n > 0x7FFFFFFF ? 0 : UINT64_MAX / divisor_ + 1),
        large_(n > 0x7FFFFFFF) {}

  // The next draw: random.next() mod n.
  uint64_t draw() { return remainder(static_cast<uint32_t>(random_.next())); }

  // x mod n.
  uint64_t remainder(uint32_t x) const {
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

// The draws of a shuffle of n entries, made a fixed distance ahead of
// their use: they depend only on the seed and n, never on the entries, so
// `touch(hole)` is called as each is drawn, to prefetch the slot it will
// reach (on arrays larger than the caches every hole is otherwise a cache
// miss that stalls the loop). Going backward (kBackward), they come from
// the last to the first, from the state after the last draw.
template <bool kBackward, typename Touch>
class HoleDraws {
 public:
  static constexpr size_t kAhead = 64;  // a power of two

  // Makes exactly `total` draws from `random` over its lifetime, each
  // next() mod n (or, backward, previous() mod n); `random` must outlive
  // the draws.
  HoleDraws(RandomSource& random, uint64_t n, uint64_t total, Touch touch)
      : random_(random), drawer_(random, n), touch_(touch), left_(total) {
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
    uint64_t hole =
        kBackward ? drawer_.remainder(static_cast<uint32_t>(random_.previous())) : drawer_.draw();
    touch_(hole);
    ring_[slot] = hole;
  }

  RandomSource& random_;
  Drawer drawer_;
  Touch touch_;
  uint64_t left_;
  uint64_t ring_[kAhead] = {};
  size_t taken_ = 0;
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

// Turns an order (order[p] = the line at output place p, a permutation of
// 0 .. n - 1) into its places in place: afterwards order[line] = p. Follows
// the permutation's cycles, with one mark bit a line besides the array
// (n / 8 bytes, from allocateLarge()). Defined for 32-bit and 64-bit
// indexes.
template <typename Index>
void invertOrder(std::span<Index> order);

extern template void invertOrder(std::span<uint32_t>);
extern template void invertOrder(std::span<uint64_t>);

// Fills `places` with the places of the lines of LineOrder(places.size(),
// random) for `random` as it is now (random itself is not moved):
// places[line] = its output place. The shuffle is a sequence of swaps, so
// its inverse is the same swaps in the opposite order, on the identity:
// the draws are made backwards from the last, as fast as the shuffle
// itself, with no memory besides `places`. Defined for 32-bit and 64-bit
// indexes.
template <typename Index>
void shufflePlaces(std::span<Index> places, const RandomSource& random);

extern template void shufflePlaces(std::span<uint32_t>, const RandomSource&);
extern template void shufflePlaces(std::span<uint64_t>, const RandomSource&);

// The bytes of a place (a line's position in the order, or an index into
// it) for `lines` lines: 4, or 8 past 2^32 lines.
constexpr unsigned placeBytesFor(uint64_t lines) { return lines > UINT32_MAX ? 8 : 4; }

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
