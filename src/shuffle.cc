#include "shuffle.h"

#include <cstddef>
#include <numeric>
#include <utility>

template <typename Index>
void shuffleLines(std::span<Index> items, RandomSource& random) {
  const size_t n = items.size();
  if (n < 2) return;
  Index* slots = items.data();
  auto touch = [slots](uint64_t hole) { __builtin_prefetch(slots + hole, 1); };
  HoleDraws<false, decltype(touch)> holes(random, n, 2 * static_cast<uint64_t>(n) + 2, touch);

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

// The map x -> multiplier * x + increment applied `steps` times, by
// repeated squaring of (a, c): applying (a, c) twice is (a^2, a * c + c).
void moveState(uint64_t& state, uint64_t multiplier, uint64_t increment, uint64_t steps) {
  uint64_t a = 1, c = 0;
  while (steps > 0) {
    if (steps & 1) {
      a *= multiplier;
      c = c * multiplier + increment;
    }
    increment = increment * (multiplier + 1);
    multiplier *= multiplier;
    steps >>= 1;
  }
  state = a * state + c;
}

}  // namespace

void RandomSource::advance(uint64_t steps) { moveState(state_, kMultiplier, kIncrement, steps); }

void RandomSource::retreat(uint64_t steps) {
  // x = a * y + c gives y = a^-1 * x - a^-1 * c.
  moveState(state_, kInverse, 0 - kInverse * kIncrement, steps);
}

template <typename Index>
void shufflePlaces(std::span<Index> places, const RandomSource& random) {
  const uint64_t n = places.size();
  std::iota(places.begin(), places.end(), Index{0});
  if (n < 2) return;
  // The forward shuffle swaps along its walks: (h0, 0), (0, h1), (h1, 1),
  // ..., (n - 1, hn) going forward, and (g0, n - 1), (n - 1, g1), ...,
  // (0, gn) going back. Undone from the last swap: the draws come out as
  // gn, ..., g0, hn, ..., h0.
  RandomSource end = random;
  end.advance(2 * n + 2);
  Index* slots = places.data();
  auto touch = [slots](uint64_t hole) { __builtin_prefetch(slots + hole, 1); };
  HoleDraws<true, decltype(touch)> holes(end, n, 2 * n + 2, touch);
  uint64_t later = holes.take();  // g(k + 1), from k = n - 1 down
  for (uint64_t k = n; k-- > 0;) {
    uint64_t slot = n - 1 - k;
    std::swap(slots[slot], slots[later]);
    uint64_t hole = holes.take();
    std::swap(slots[hole], slots[slot]);
    later = hole;
  }
  later = holes.take();  // h(k + 1)
  for (uint64_t k = n; k-- > 0;) {
    std::swap(slots[k], slots[later]);
    uint64_t hole = holes.take();
    std::swap(slots[hole], slots[k]);
    later = hole;
  }
}

template void shufflePlaces(std::span<uint32_t>, const RandomSource&);
template void shufflePlaces(std::span<uint64_t>, const RandomSource&);

template <typename Index>
void invertOrder(std::span<Index> order) {
  const size_t n = order.size();
  LargeArray<uint64_t> done((n + 63) / 64);
  auto marked = [&](size_t i) { return (done[i / 64] >> (i % 64)) & 1; };
  for (size_t start = 0; start < n; ++start) {
    if (marked(start)) continue;
    // Along the cycle through `start`, place p holds line v: line v's place
    // is p, written over order[v] once its own value has been read.
    size_t place = start;
    size_t line = order[start];
    for (;;) {
      size_t next = order[line];
      order[line] = static_cast<Index>(place);
      done[line / 64] |= uint64_t{1} << (line % 64);
      if (line == start) break;
      place = line;
      line = next;
    }
  }
}

template void invertOrder(std::span<uint32_t>);
template void invertOrder(std::span<uint64_t>);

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
  if (placeBytesFor(count) == 4) {
    narrow_ = shuffledIndexes<uint32_t>(count, random);
  } else {
    wide_ = shuffledIndexes<uint64_t>(count, random);
  }
}
