/*
 * Checks the sizes and the plans drawn from them, mostly by pairs of budgets on either side of the
 * point where the plan changes. No files are read: each input is described by its numbers alone.
 */
#include "plan_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(InMemoryNeedTest, CountsTheInputItsTableAndItsOrder) {
  EXPECT_EQ(inMemoryNeed(0, 0), 0u);
  EXPECT_EQ(inMemoryNeed(100, 10), 100u + 12 * 10);
  // Past 2^32 lines the order takes 8 bytes a line.
  const uint64_t many = uint64_t{1} << 32;
  // One line short of 2^32, the order still takes 4 bytes a line, hence 12 with the table.
  EXPECT_EQ(inMemoryNeed(many, many - 1), many + 12 * (many - 1));
  EXPECT_EQ(inMemoryNeed(2 * many, many + 1), 2 * many + 16 * (many + 1));
}

// With lines unknown, 1 MiB counts as 2^20 lines of 12 bytes each: 1 + 12 = 13 MiB, or 14 with a
// copy. Counted, 100000 lines add 1200000 bytes to the input's own.
TEST(ChoosePlanTest, HoldsWhatFitsAndCountsWhatMayNot) {
  struct Case {
    const char* name;
    // Rows fill this by position, so its fields must keep their order; a row of three values
    // leaves `copied` false.
    InputExtent input;
    uint64_t budget;
    Plan plan;
  } cases[] = {
      {"empty file", {0, std::nullopt, true}, 0, Plan::kInMemory},
      {"small file, any number of lines",
       {1 * kMiB, std::nullopt, true},
       13 * kMiB,
       Plan::kInMemory},
      {"file that fits only with few lines",
       {1 * kMiB, std::nullopt, true},
       12 * kMiB,
       Plan::kCountFirst},
      {"counted, fits", {10 * kMiB, 100000, true}, 11 * kMiB + 1200000, Plan::kInMemory},
      {"counted, one byte short", {10 * kMiB, 100000, true}, 10 * kMiB + 1199999, Plan::kExternal},
      {"counted, far too large", {900 * kMiB, 10000000, true}, 184 * kMiB, Plan::kExternal},
      {"stream read whole, table fits", {3 * kMiB, 1000, true}, 4 * kMiB, Plan::kInMemory},
      {"stream read whole, table does not fit",
       {3 * kMiB, 400000, true},
       4 * kMiB,
       Plan::kExternal},
      {"stream past its limit", {4 * kMiB, std::nullopt, false}, 1024 * kMiB, Plan::kExternal},
      // The output is the input: its copy takes the input's size again.
      {"copied file, any number of lines",
       {1 * kMiB, std::nullopt, true, true},
       14 * kMiB,
       Plan::kInMemory},
      {"copied file, too large with its copy",
       {1 * kMiB, std::nullopt, true, true},
       13 * kMiB,
       Plan::kCountFirst},
      {"copied, counted, fits",
       {10 * kMiB, 100000, true, true},
       20 * kMiB + 1200000,
       Plan::kInMemory},
      {"copied, counted, does not",
       {10 * kMiB, 100000, true, true},
       20 * kMiB + 1199999,
       Plan::kExternal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choosePlan(c.input, c.budget), c.plan) << c.name;
  }
}

TEST(StreamLimitTest, KeepsAnEighthForTheCopy) {
  EXPECT_EQ(streamLimit(0), 0u);
  EXPECT_EQ(streamLimit(8 * kMiB), 7 * kMiB);
  // At the top of the range the limit is only checked to stay below the budget, not for its exact
  // value.
  EXPECT_LT(streamLimit(UINT64_MAX), UINT64_MAX);
}

}  // namespace
