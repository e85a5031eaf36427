#include "shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "testing/reference_shuffle.h"

namespace {

template <typename Index>
std::vector<Index> shuffled(size_t n, uint32_t seed) {
  std::vector<Index> items(n);
  std::iota(items.begin(), items.end(), Index{0});
  RandomSource random;
  random.seed(seed);
  shuffleLines(std::span<Index>(items), random);
  return items;
}

TEST(RandomSourceTest, KnownSequences) {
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
  a.next();
  a.seed(0xFFFFFFFFu);
  b.seed(0xFFFFFFFFu);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.next(), b.next()) << "value " << i;
}

// Tables of letters after a shuffle with seed 1, and the draws it makes.
TEST(ShuffleLinesTest, KnownOrders) {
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
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<uint32_t>{1, 5, 5, 5, 9, 9}));
}

TEST(ShuffleLinesTest, MatchesPlainShuffleAtEverySmallSize) {
  const uint32_t seeds[] = {0, 1, 2, 1766361600u, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (uint32_t seed : seeds) {
    for (size_t n = 2; n <= 3000; ++n) {
      ASSERT_EQ(shuffled<uint32_t>(n, seed), referenceOrder(n, seed)) << "n " << n << ", seed " << seed;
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
    std::vector<uint64_t> got = order.visit([](auto indexes) {
      return std::vector<uint64_t>(indexes.begin(), indexes.end());
    });
    std::vector<uint32_t> want = referenceOrder(n, 4242);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "n " << n;
  }
}

}  // namespace
