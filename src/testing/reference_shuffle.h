// The generator and the shuffle written as plainly as they can be: a
// hardware remainder for every draw, no lookahead, no reciprocal. Tests
// check the fast ones against these.
#ifndef LINETOSS_TESTING_REFERENCE_SHUFFLE_H_
#define LINETOSS_TESTING_REFERENCE_SHUFFLE_H_

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

// A build that explores the code under test (the fuzzer) keeps these out
// of its coverage feedback by defining this.
#ifndef LINETOSS_REFERENCE_ATTRIBUTES
#define LINETOSS_REFERENCE_ATTRIBUTES
#endif

// state * 0x5DEECE66D + 11 mod 2^64; bits 16 to 46 of the new state out.
struct ReferenceRandom {
  uint64_t state;
  LINETOSS_REFERENCE_ATTRIBUTES uint64_t next() {
    state = state * 0x5DEECE66DULL + 11;
    return (state >> 16) & 0x7FFFFFFF;
  }
};

// The two hole-chasing passes over `items`, forward then backward, every
// draw next() mod n; nothing happens below two items.
template <typename Index>
LINETOSS_REFERENCE_ATTRIBUTES void referenceShuffle(std::vector<Index>& items,
                                                    ReferenceRandom& random) {
  const uint64_t n = items.size();
  if (n < 2) return;
  uint64_t hole = random.next() % n;
  Index saved = items[hole];
  for (uint64_t i = 0; i < n; ++i) {
    items[hole] = items[i];
    hole = random.next() % n;
    items[i] = items[hole];
  }
  items[hole] = saved;
  hole = random.next() % n;
  saved = items[hole];
  for (uint64_t i = n; i-- > 0;) {
    items[hole] = items[i];
    hole = random.next() % n;
    items[i] = items[hole];
  }
  items[hole] = saved;
}

// The order of `n` lines under `seed`.
template <typename Index = uint32_t>
LINETOSS_REFERENCE_ATTRIBUTES std::vector<Index> referenceOrder(size_t n, uint32_t seed) {
  std::vector<Index> items(n);
  std::iota(items.begin(), items.end(), Index{0});
  ReferenceRandom random{seed};
  referenceShuffle(items, random);
  return items;
}

// places[line] = the output place of that line in the reference order of
// `n` lines under `seed`.
template <typename Index = uint32_t>
LINETOSS_REFERENCE_ATTRIBUTES std::vector<Index> referencePlaces(size_t n, uint32_t seed) {
  const std::vector<Index> order = referenceOrder<Index>(n, seed);
  std::vector<Index> places(n);
  for (size_t p = 0; p < n; ++p) places[order[p]] = static_cast<Index>(p);
  return places;
}

#endif  // LINETOSS_TESTING_REFERENCE_SHUFFLE_H_
