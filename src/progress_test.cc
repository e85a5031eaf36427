/*
 * Tests the progress line in two parts: the text made from hand-built readings, with no Progress
 * object involved, and the counters of one Progress taken through two steps on a single thread.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ProgressTextTest, ShowsTheStepAndItsShareDone) {
  struct Case {
    Progress::Reading reading;
    std::string text;
  } cases[] = {
      {{nullptr, 0, 0}, ""},
      {{"counting the lines", 0, 0}, "counting the lines"},
      {{"counting the lines", 0, 1000}, "counting the lines: 0%"},
      {{"scattering the lines", 421, 1000}, "scattering the lines: 42%"},
      {{"writing the windows", 7, 7}, "writing the windows: 100%"},
      // A source that grew past what was counted shows no more than all.
      {{"scattering the lines", 1500, 1000}, "scattering the lines: 100%"},
      {{"writing the windows", UINT64_MAX / 2, UINT64_MAX}, "writing the windows: 50%"},
  };
  for (const Case& c : cases) {
    // The share is cut, not rounded: 421 of 1000 is 42.1 and shows 42%. In the last case the
    // doubles round to 2^63 and 2^64, giving exactly 50.
    EXPECT_EQ(progressText(c.reading), c.text) << c.text;
  }
}

TEST(ProgressTest, EachStepCountsFromNothing) {
  Progress progress;
  EXPECT_EQ(progress.read().step, nullptr);
  progress.begin("one", 10);
  progress.countDone(4);
  countDone(&progress, 3);
  // A null progress counts nothing, so done stays at 4 + 3 = 7.
  countDone(nullptr, 3);
  Progress::Reading reading = progress.read();
  EXPECT_STREQ(reading.step, "one");
  EXPECT_EQ(reading.done, 7u);
  EXPECT_EQ(reading.total, 10u);
  // Starting a step sets done back to 0; the 7 units counted before must not carry over.
  progress.begin("two", 5);
  reading = progress.read();
  EXPECT_STREQ(reading.step, "two");
  EXPECT_EQ(reading.done, 0u);
  EXPECT_EQ(reading.total, 5u);
}

}  // namespace
