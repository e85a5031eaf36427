#include "write_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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
  const uint64_t startedAfter[] = {start,
                                   start,
                                   start,
                                   start + 4 * third,
                                   start + 4 * third,
                                   start + 4 * third,
                                   start + 4 * third,
                                   start + 8 * third};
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

// Many files written a little at a time, as the buckets of a scatter are:
// each alone stays below its step, so only the bound over all of them
// starts their writing.
TEST_F(WriteBehindTest, BoundsTheBytesNotYetSentOverAllFiles) {
  struct Row {
    const char* name;
    uint64_t limit;
    uint64_t mostUnsent;
  } rows[] = {
      {"no bound", UINT64_MAX, 8 * 40 * 1000},
      // The file whose write passes the bound sends its own bytes, which
      // brings the count back under it.
      {"a bound of a few pieces", 3000, 3000},
      {"a bound below one piece", 10, 0},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(WriteBehind::unsent(), 0u) << row.name;
    WriteBehind::limitUnsent(row.limit);
    std::vector<int> fds;
    std::vector<WriteBehind> files;
    std::vector<std::string> expected(8);
    for (int i = 0; i < 8; ++i) {
      fds.push_back(
          open((dir_ + "/bucket" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
      ASSERT_GE(fds.back(), 0);
      files.emplace_back(kStep);
    }
    // After any write.
    uint64_t most = 0;
    for (int round = 0; round < 40; ++round) {
      for (size_t i = 0; i < fds.size(); ++i) {
        std::string piece(1000, static_cast<char>('a' + (round + i) % 26));
        ASSERT_EQ(write(fds[i], piece.data(), piece.size()), 1000);
        expected[i] += piece;
        files[i].wrote(fds[i], expected[i].size());
        most = std::max(most, WriteBehind::unsent());
      }
    }
    EXPECT_EQ(most, row.mostUnsent) << row.name;
    // A follower moved or ended takes its bytes out of the count.
    WriteBehind moved = std::move(files[0]);
    files.clear();
    EXPECT_EQ(WriteBehind::unsent(), 40000 - moved.started()) << row.name;
    moved = WriteBehind(kStep);
    EXPECT_EQ(WriteBehind::unsent(), 0u) << row.name;
    for (size_t i = 0; i < fds.size(); ++i) {
      close(fds[i]);
      EXPECT_TRUE(contents(dir_ + "/bucket" + std::to_string(i)) == expected[i]) << row.name;
    }
  }
  WriteBehind::limitUnsent(UINT64_MAX);
}

// A file written over in place, as the order's scratch file is: its
// bytes count towards its step and the bound wherever they land.
TEST_F(WriteBehindTest, AFileWrittenInPlaceCountsEveryWrite) {
  struct Row {
    const char* name;
    uint64_t limit;
    uint64_t mostUnsent;
  } rows[] = {
      {"no bound: sent each step", UINT64_MAX, kStep / 1000 * 1000},
      {"a bound of a few pieces", 3500, 3000},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(WriteBehind::unsent(), 0u) << row.name;
    WriteBehind::limitUnsent(row.limit);
    int fd = open((dir_ + "/scratch").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string expected(8000, '\0');
    uint64_t most = 0;
    {
      WriteBehind behind(kStep);
      // Pieces of 1000 bytes over the first 8000, again and again.
      for (uint64_t piece = 0; piece < 2 * kStep / 1000; ++piece) {
        std::string bytes(1000, static_cast<char>('a' + piece % 26));
        const uint64_t at = piece * 3000 % 8000 / 1000 * 1000;
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), 1000);
        expected.replace(at, 1000, bytes);
        behind.wroteInPlace(fd, bytes.size());
        most = std::max(most, WriteBehind::unsent());
      }
      EXPECT_GT(WriteBehind::unsent(), 0u) << row.name;
    }
    EXPECT_EQ(most, row.mostUnsent) << row.name;
    EXPECT_EQ(WriteBehind::unsent(), 0u) << row.name << ": the follower's bytes outlived it";
    close(fd);
    EXPECT_TRUE(contents(dir_ + "/scratch") == expected) << row.name;
  }
  WriteBehind::limitUnsent(UINT64_MAX);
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
