/*
 * Holds the generator, the shuffle and the line orders to plainer computations of the same
 * results. Jumps of the generator are compared with single steps, shuffled orders with
 * referenceOrder(), and places with an inverse written by a scatter loop. Literal sequences and
 * orders pin some results without the reference. Where the number of draws matters, the next draw
 * of one source is compared with that of a twin, since the state is private.
 */
#include "shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "testing/reference_shuffle.h"

namespace {

// Shuffles the identity, so the result is the order itself: entry p is the index that ended at
// place p, the same form referenceOrder() returns.
template <typename Index>
std::vector<Index> shuffled(size_t n, uint32_t seed) {
  std::vector<Index> items(n);
  std::iota(items.begin(), items.end(), Index{0});
  RandomSource random;
  random.seed(seed);
  shuffleLines(std::span<Index>(items), random);
  return items;
}

TEST(RandomSourceTest, AdvanceAndRetreatMatchStepping) {
  for (uint32_t seed : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
    for (uint64_t steps : {0ull, 1ull, 2ull, 3ull, 64ull, 1000ull, 123457ull}) {
      RandomSource stepped, jumped;
      stepped.seed(seed);
      jumped.seed(seed);
      for (uint64_t i = 0; i < steps; ++i) stepped.next();
      jumped.advance(steps);
      // Equal positions are judged by the next draw. It moves both sources to steps + 1 past the
      // seed, which is why the retreat below takes steps + 1.
      EXPECT_EQ(jumped.next(), stepped.next()) << "seed " << seed << ", steps " << steps;
      // Back to one step before the start of the next value, then on again.
      jumped.retreat(steps + 1);
      RandomSource fresh;
      fresh.seed(seed);
      EXPECT_EQ(jumped.next(), fresh.next()) << "seed " << seed << ", steps " << steps;
    }
  }
  // Far jumps compose: 2^40 + 5 steps at once, or in two parts.
  RandomSource whole, parts;
  whole.seed(7);
  parts.seed(7);
  // Too many steps to walk one by one, so the jump is checked against itself: two jumps in a row
  // must equal one jump of their sum.
  whole.advance((uint64_t{1} << 40) + 5);
  parts.advance(uint64_t{1} << 40);
  parts.advance(5);
  EXPECT_EQ(whole.next(), parts.next());
}

TEST(RandomSourceTest, PreviousUndoesNext) {
  for (uint32_t seed : {0u, 1u, 0xFFFFFFFFu}) {
    RandomSource random;
    random.seed(seed);
    std::vector<int32_t> values;
    for (int i = 0; i < 50; ++i) values.push_back(random.next());
    // The values must come back last to first. Fifty calls undo the fifty draws, so the state is
    // the seed again and the next draw is the first value.
    for (int i = 49; i >= 0; --i)
      ASSERT_EQ(random.previous(), values[i]) << "seed " << seed << ", value " << i;
    RandomSource fresh;
    fresh.seed(seed);
    EXPECT_EQ(random.next(), fresh.next()) << "seed " << seed;
  }
}

template <typename Index>
void checkInverse(const std::vector<Index>& order, const std::string& what) {
  std::vector<Index> places(order.size());
  // Scatter form of the inverse: order {2, 0, 1} writes places[2] = 0, places[0] = 1 and places[1]
  // = 2, giving {1, 2, 0}. Every index below n must occur once, or a place would keep its initial
  // zero.
  for (size_t p = 0; p < order.size(); ++p) places[order[p]] = static_cast<Index>(p);
  std::vector<Index> inverted = order;
  invertOrder(std::span<Index>(inverted));
  ASSERT_EQ(inverted, places) << what;
}

TEST(InvertOrderTest, MatchesPlainInverse) {
  std::mt19937_64 pick(5);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (size_t n : {127u, 128u, 129u, 4096u, 100003u, 1u << 20}) sizes.push_back(n);
  for (size_t n : sizes) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), pick);
    checkInverse(order, "shuffled, n " + std::to_string(n));
    checkInverse(std::vector<uint64_t>(order.begin(), order.end()), "wide, n " + std::to_string(n));
  }
  // Shapes of cycle: the identity (all fixed points), one long cycle, and
  // a reversal (all 2-cycles, a fixed point in the middle when odd).
  for (size_t n : {1u, 2u, 9u, 64u, 65u, 1000u}) {
    // The identity and the reversal are their own inverses, so an array left untouched would pass
    // for them. The rotation differs from its inverse from n = 3 on: {1, 2, 0} must become {2, 0,
    // 1}.
    std::vector<uint32_t> identity(n), rotation(n), reversal(n);
    std::iota(identity.begin(), identity.end(), 0u);
    for (size_t i = 0; i < n; ++i) {
      rotation[i] = static_cast<uint32_t>((i + 1) % n);
      reversal[i] = static_cast<uint32_t>(n - 1 - i);
    }
    checkInverse(identity, "identity, n " + std::to_string(n));
    checkInverse(rotation, "rotation, n " + std::to_string(n));
    checkInverse(reversal, "reversal, n " + std::to_string(n));
  }
}

TEST(ShufflePlacesTest, MatchesInvertedPlainShuffle) {
  auto placesOf = [](const auto& order) {
    std::decay_t<decltype(order)> places(order.size());
    for (size_t p = 0; p < order.size(); ++p)
      places[order[p]] = static_cast<typename std::decay_t<decltype(order)>::value_type>(p);
    return places;
  };
  const uint32_t seeds[] = {0, 1, 0x80000000u, 0xFFFFFFFFu};
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 600; ++n) sizes.push_back(n);
  for (size_t n : {65537u, 1000003u}) sizes.push_back(n);
  for (uint32_t seed : seeds) {
    for (size_t n : sizes) {
      RandomSource random;
      random.seed(seed);
      std::vector<uint32_t> places(n);
      // `places` goes in as zeros, not as the identity: shufflePlaces() has to set the starting
      // values itself.
      shufflePlaces(std::span<uint32_t>(places), random);
      ASSERT_EQ(places, placesOf(referenceOrder(n, seed))) << "n " << n << ", seed " << seed;
    }
  }
  for (size_t n : {2u, 77u, 4099u}) {
    RandomSource random;
    random.seed(5);
    std::vector<uint64_t> places(n);
    shufflePlaces(std::span<uint64_t>(places), random);
    ASSERT_EQ(places, placesOf(referenceOrder<uint64_t>(n, 5))) << "wide, n " << n;
  }
}

TEST(RandomSourceTest, KnownSequences) {
  // By hand for seed 0: the state becomes 11, and 11 >> 16 is 0; the next state is 11 *
  // 0x5DEECE66D + 11 = 277363943098, and that >> 16 is 4232237.
  struct Case {
    uint32_t seed;
    std::vector<int32_t> values;
  } cases[] = {
      {1, {384748, 996231309, 1598099801}},
      {0, {0, 4232237}},
  };
  for (const Case& c : cases) {
    RandomSource random;
    random.seed(c.seed);
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(random.next(), c.values[i]) << "seed " << c.seed << ", value " << i;
    }
  }
}

TEST(RandomSourceTest, SeedDropsEarlierState) {
  RandomSource a, b;
  a.seed(7);
  // One step from 7 leaves the state at 176504327430, above 2^32, so seed() must clear the upper
  // half as well as set the lower.
  a.next();
  a.seed(0xFFFFFFFFu);
  b.seed(0xFFFFFFFFu);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.next(), b.next()) << "value " << i;
}

// Tables of letters after a shuffle with seed 1, and the draws it makes.
TEST(ShuffleLinesTest, KnownOrders) {
  // `draws` holds next() mod n, 2n + 2 of them. For "ab" the first pass opens the hole at 0 and
  // saves a, its draws 1, 1 leave "bb", and a goes back at 1: "ba". The second pass opens at 1 and
  // saves a, draws 0, 1, and ends in "ba" again.
  struct Case {
    std::string lines;
    std::vector<int32_t> draws;
    std::string expected;
  } cases[] = {
      {"ab", {0, 1, 1, 1, 0, 1}, "ba"},
      {"abc", {1, 0, 2, 0, 0, 2, 1, 1}, "abc"},
      {"abcde", {3, 4, 1, 1, 1, 4, 2, 0, 0, 3, 0, 3}, "bdace"},
  };
  for (const Case& c : cases) {
    const int32_t n = static_cast<int32_t>(c.lines.size());
    RandomSource check;
    check.seed(1);
    for (size_t i = 0; i < c.draws.size(); ++i) {
      EXPECT_EQ(check.next() % n, c.draws[i]) << c.lines << ": draw " << i;
    }

    std::vector<uint32_t> items(c.lines.size());
    std::iota(items.begin(), items.end(), 0u);
    RandomSource random;
    random.seed(1);
    shuffleLines(std::span<uint32_t>(items), random);
    std::string got;
    for (uint32_t i : items) got += c.lines[i];
    EXPECT_EQ(got, c.expected) << "lines " << c.lines;
    // Exactly 2n + 2 draws were taken from the source.
    EXPECT_EQ(random.next(), check.next()) << "lines " << c.lines;
  }
}

TEST(ShuffleLinesTest, FewerThanTwoEntriesDrawNothing) {
  for (size_t n : {0u, 1u}) {
    std::vector<uint32_t> items(n, 42);
    RandomSource random, fresh;
    random.seed(9);
    fresh.seed(9);
    shuffleLines(std::span<uint32_t>(items), random);
    EXPECT_EQ(items, std::vector<uint32_t>(n, 42)) << "n " << n;
    EXPECT_EQ(random.next(), fresh.next()) << "n " << n;
  }
}

TEST(ShuffleLinesTest, DuplicateEntriesAllSurvive) {
  std::vector<uint32_t> items = {5, 5, 5, 9, 9, 1};
  RandomSource random;
  random.seed(12345);
  shuffleLines(std::span<uint32_t>(items), random);
  // Sorting discards the order and leaves the counts, so an entry lost from a hole or written
  // twice changes the result.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<uint32_t>{1, 5, 5, 5, 9, 9}));
}

TEST(ShuffleLinesTest, MatchesPlainShuffleAtEverySmallSize) {
  const uint32_t seeds[] = {0, 1, 2, 1766361600u, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (uint32_t seed : seeds) {
    for (size_t n = 2; n <= 3000; ++n) {
      ASSERT_EQ(shuffled<uint32_t>(n, seed), referenceOrder(n, seed))
          << "n " << n << ", seed " << seed;
    }
  }
}

TEST(ShuffleLinesTest, MatchesPlainShuffleAtLargeSizes) {
  const size_t sizes[] = {65536, 65537, 1000003, 1u << 21};
  for (size_t n : sizes) {
    ASSERT_EQ(shuffled<uint32_t>(n, 977), referenceOrder(n, 977)) << "n " << n;
  }
}

TEST(ShuffleLinesTest, WideIndexesGiveTheSamePermutation) {
  for (size_t n : {2u, 3u, 100u, 4099u}) {
    std::vector<uint64_t> wide = shuffled<uint64_t>(n, 31);
    std::vector<uint32_t> narrow = shuffled<uint32_t>(n, 31);
    ASSERT_TRUE(std::equal(wide.begin(), wide.end(), narrow.begin(), narrow.end())) << "n " << n;
  }
}

}  // namespace

namespace {

TEST(LineOrderTest, HoldsTheShuffledIndexes) {
  for (size_t n : {0u, 1u, 2u, 5u, 1000u}) {
    RandomSource random;
    random.seed(4242);
    LineOrder order(n, random);
    ASSERT_EQ(order.size(), n);
    // visit() hands over a 32-bit or a 64-bit span, so the lambda is generic and copies into one
    // type for both; for n = 0 the span is empty.
    std::vector<uint64_t> got = order.visit(
        [](auto indexes) { return std::vector<uint64_t>(indexes.begin(), indexes.end()); });
    std::vector<uint32_t> want = referenceOrder(n, 4242);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "n " << n;
  }
}

}  // namespace
