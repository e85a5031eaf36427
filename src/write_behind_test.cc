#include "write_behind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/test_folder.h"

namespace {

using WriteBehindTest = TestFolder;

constexpr uint64_t kStep = uint64_t{1} << 16;

TEST_F(WriteBehindTest, StartsEachFullStepAndKeepsEveryByte) {
  int fd = open((dir_ + "/out").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Pieces of a third of a step, each a different byte, written from an
  // offset that is not a step's multiple.
  const uint64_t start = 5;
  ASSERT_EQ(write(fd, "head\n", start), static_cast<ssize_t>(start));
  WriteBehind behind(kStep, start);
  std::string expected = "head\n";
  // After each piece: how far writing to disk has been asked for.
  const uint64_t third = kStep / 3;
  // (three thirds fall one byte short of a step).
  const uint64_t startedAfter[] = {start,             start,             start,
                                   start + 4 * third, start + 4 * third, start + 4 * third,
                                   start + 4 * third, start + 8 * third};
  for (size_t piece = 0; piece < std::size(startedAfter); ++piece) {
    std::string bytes(third, static_cast<char>('a' + piece));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    expected += bytes;
    behind.wrote(fd, expected.size());
    EXPECT_EQ(behind.started(), startedAfter[piece]) << "after piece " << piece;
  }
  close(fd);
  EXPECT_TRUE(contents(dir_ + "/out") == expected) << "the bytes differ";
}

TEST_F(WriteBehindTest, OnAPipeItGivesUp) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  WriteBehind piped(1);
  for (uint64_t end = 1; end <= 4; ++end) piped.wrote(ends[1], end);
  EXPECT_EQ(piped.started(), 0u);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
