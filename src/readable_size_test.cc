/*
 * Tests size texts rounded both ways, first against a table of exact strings, then by comparing
 * neighbouring byte counts at each power of ten in a sweep.
 */
#include "readable_size.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ReadableSizeTest, ThreeFiguresInDecimalUnits) {
  struct Case {
    uint64_t bytes;
    const char* up;
    const char* down;
  } cases[] = {
      {0, "0 bytes", "0 bytes"},
      {1, "1 byte", "1 byte"},
      {999, "999 bytes", "999 bytes"},
      {1000, "1 kB", "1 kB"},
      {1001, "1.01 kB", "1 kB"},
      {1234, "1.24 kB", "1.23 kB"},
      {12345, "12.4 kB", "12.3 kB"},
      {512000, "512 kB", "512 kB"},
      {999001, "1 MB", "999 kB"},
      {1200000, "1.2 MB", "1.2 MB"},
      {1205000, "1.21 MB", "1.2 MB"},
      {340000000, "340 MB", "340 MB"},
      {340000001, "341 MB", "340 MB"},
      {1234567890, "1.24 GB", "1.23 GB"},
      {uint64_t{8} << 20, "8.39 MB", "8.38 MB"},
      {999999999999, "1 TB", "999 GB"},
      {1500000000000000, "1.5 PB", "1.5 PB"},
      {UINT64_MAX, "18.5 EB", "18.4 EB"},
  };
  for (const Case& c : cases) {
    // Rounding up can change the unit: 999001 is rounded in steps of 1000 to 1000000 and reads 1
    // MB, while rounding down leaves 999 kB.
    EXPECT_EQ(readableSize(c.bytes, Rounding::kUp), c.up) << c.bytes;
    EXPECT_EQ(readableSize(c.bytes, Rounding::kDown), c.down) << c.bytes;
  }
}

TEST(ReadableSizeTest, ANeedRoundedUpShowsAboveTheSpaceRoundedDown) {
  // Neighbours across every figure and unit: the larger, rounded up, never
  // reads the same as the smaller, rounded down.
  for (uint64_t base = 1; base < UINT64_MAX / 20; base *= 10) {
    // For base 100 these are 100, 199 and 999. The loop's bound keeps base * 10 within 64 bits.
    for (uint64_t at : {base, base * 2 - 1, base * 10 - 1}) {
      // One byte more must show: 1001 rounds up to 1.01 kB against 1 kB for 1000, where rounding
      // both down would give 1 kB twice.
      const std::string need = readableSize(at + 1, Rounding::kUp);
      const std::string free = readableSize(at, Rounding::kDown);
      EXPECT_NE(need, free) << at;
    }
  }
}

}  // namespace
