/*
 * Runs the external plan end to end on files in a test folder and compares its output, byte for
 * byte, with an order built in memory from the same seed. An input is counted from a file or
 * spilled from a pipe, then the output is opened, run and committed, in that order. Each budget is
 * the plan's fixed share plus an amount for buffers, so a case keeps its buffer size whatever its
 * number of workers. Folder listings check that scratch files leave no names behind.
 */
#include "external/plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "output_file.h"
#include "testing/reference_shuffle.h"
#include "testing/test_folder.h"
#include "threads.h"

namespace {

using namespace std::string_literals;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

class ExternalPlanTest : public TestFolder {
 protected:
  // The output of the in-memory order of `input` under `seed`.
  static std::string expected(const std::string& input, uint32_t seed) {
    std::vector<std::string> lines;
    size_t from = 0;
    // A newline ends a line rather than starting another, so "a\nb" and "a\nb\n" both give two
    // lines, and an empty input gives none. The output puts a newline after every line, the last
    // one included.
    while (from < input.size()) {
      size_t end = input.find('\n', from);
      if (end == std::string::npos) end = input.size();
      lines.push_back(input.substr(from, end - from));
      from = end + 1;
    }
    std::string out;
    for (uint32_t i : referenceOrder(lines.size(), seed)) out += lines[i] + "\n";
    return out;
  }

  // Runs the whole plan over the file `in` into the file `out`.
  FileStatus run(const std::string& in, uint64_t budget, unsigned workers, uint32_t seed,
                 const std::string& folder) {
    int fd = open(in.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ExternalPlan plan(fd, {budget, folder, workers});
    FileStatus status = plan.count();
    // A budget too small for the order becomes a failure here, before the output is opened.
    if (status.ok() && !plan.fits()) status = FileStatus::outOfMemory();
    RandomSource random;
    random.seed(seed);
    OutputFile output;
    std::string out = dir_ + "/out";
    if (status.ok()) status = output.openFile(out.c_str(), {});
    if (status.ok()) status = plan.run(random, output);
    if (status.ok()) status = output.commit();
    close(fd);
    return status;
  }
};

// Lines of every kind: empty ones, NUL and CR bytes, a few far larger
// than any window, and a last line without a newline.
std::string mixedInput(size_t lines, size_t longest, uint32_t seed, bool largeLines) {
  // A fixed seed gives the same input on every run, so a failing case can be repeated.
  std::mt19937 random(seed);
  std::string input;
  for (size_t i = 0; i < lines; ++i) {
    const unsigned kind = static_cast<unsigned>(random() % 1000);
    if (kind < 30) {
      input += '\n';
      continue;
    }
    // The index makes non-empty lines differ, so one that lands in the wrong place shows in the
    // comparison.
    input += std::to_string(i);
    // Kinds below 30 have already gone, so this takes 30 and 31: about 2 lines in 1000, or some 12
    // of 6000, each with 300 KiB to just under 1000 KiB added.
    if (largeLines && kind < 32) input += std::string(300 * kKiB + random() % (700 * kKiB), 'L');
    input += std::string(random() % longest, static_cast<char>('a' + i % 26));
    // The s suffix keeps both bytes; as a plain literal the string would end at the NUL.
    if (kind % 7 == 0) input += "\0\r"s;
    input += '\n';
  }
  return input + "last line without a newline";
}

TEST_F(ExternalPlanTest, GivesTheInMemoryOrder) {
  struct Case {
    const char* name;
    std::string input;
    uint64_t budget;
    unsigned workers;
  } cases[] = {
      {"many windows", mixedInput(20000, 200, 1, false), 512 * kKiB, 1},
      {"many windows, several writers", mixedInput(20000, 200, 2, false), 768 * kKiB, 4},
      {"lines longer than a window and than a read", mixedInput(6000, 300, 3, true), 512 * kKiB, 2},
      // More windows than the buffers allow: each one is scattered again.
      {"windows scattered again", mixedInput(10000, 2000, 4, false), 336 * kKiB, 4},
      {"one line", std::string(2 * kMiB, 'x'), 300 * kKiB, 1},
      {"newlines only", std::string(50000, '\n'), 700 * kKiB, 1},
  };
  for (const Case& c : cases) {
    std::string in = put("in", c.input);
    const uint32_t seed = 1767225600;
    // The budgets are those of the buffers, beside the plan's threads.
    FileStatus status =
        run(in, externalPlanFixedBytes(c.workers) + c.budget, c.workers, seed, dir_);
    ASSERT_TRUE(status.ok()) << c.name << ": fault " << status.fault;
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(contents(dir_ + "/out") == expected(c.input, seed)) << c.name;
    EXPECT_EQ(names(), (std::vector<std::string>{"in", "out"})) << c.name;
  }
}

TEST_F(ExternalPlanTest, AnInputChangedAfterItsCountIsRefused) {
  struct Case {
    const char* name;
    std::string counted;
    std::string scattered;
    FileStatus::Fault fault;
  } cases[] = {
      {"shrank", std::string(30000, 'a') + "\n" + std::string(30000, 'b') + "\n", "a\n",
       FileStatus::kShrank},
      {"a line more", "a\nb\nc\n", "a\nb\nc\nd\n", FileStatus::kChanged},
      {"same size, a line less", "a\nb\nc\n", "aa\nbbc\n", FileStatus::kChanged},
  };
  for (const Case& c : cases) {
    std::string in = put("in", c.counted);
    int fd = open(in.c_str(), O_RDONLY);
    ExternalPlan plan(fd, {externalPlanFixedBytes(1) + kMiB, dir_, 1});
    ASSERT_TRUE(plan.count().ok());
    RandomSource random;
    random.seed(7);
    OutputFile output;
    std::string out = dir_ + "/out";
    ASSERT_TRUE(output.openFile(out.c_str(), {}).ok());
    // The rewrite falls between count() and run(), so the places are drawn for the old number of
    // lines and the scatter meets other ones: three counted against four found, for example.
    put("in", c.scattered);
    EXPECT_EQ(plan.run(random, output).fault, c.fault) << c.name;
    close(fd);
  }
}

TEST_F(ExternalPlanTest, AScratchFolderThatCannotHoldBucketsFails) {
  std::string in = put("in", mixedInput(20000, 200, 5, false));
  FileStatus status = run(in, externalPlanFixedBytes(1) + 512 * kKiB, 1, 1, dir_ + "/missing");
  EXPECT_EQ(status.fault, FileStatus::kScratch);
  EXPECT_EQ(status.error, ENOENT);
  // The scatter fails before run() begins the output, and nothing is committed, so only the input
  // remains.
  EXPECT_EQ(names(), std::vector<std::string>{"in"});
}

// The buckets take the space of the copy as it is read, unless a line is
// too large for them: that one is copied from the copy when written.
TEST_F(ExternalPlanTest, SpillsAReadHeadAndTheRestAndCountsTheirLines) {
  struct Case {
    const char* name;
    std::string rest;
  } cases[] = {
      {"lines that all fit a bucket", mixedInput(20000, 200, 6, false)},
      {"lines longer than a window", mixedInput(6000, 300, 7, true)},
  };
  for (const Case& c : cases) {
    // The head stops in the middle of a line, which the first line of the rest completes: the
    // count must carry over from one to the other.
    const std::string head = "head\nof the in";
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    ThreadGroup feeder;
    // A pipe holds only so much, so the writing needs its own thread while spill() reads.
    ASSERT_TRUE(feeder.start([&] {
      for (size_t done = 0; done < c.rest.size();) {
        ssize_t wrote = write(pipes[1], c.rest.data() + done, c.rest.size() - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
      }
      // Closing the write end gives spill() its end of input; otherwise it would wait for more.
      close(pipes[1]);
    }));
    ExternalPlan plan({externalPlanFixedBytes(2) + 768 * kKiB, dir_, 2});
    ASSERT_TRUE(plan.spill(head, pipes[0]).ok()) << c.name;
    feeder.joinAll();
    close(pipes[0]);
    const std::string input = head + c.rest;
    // The last line has no newline, hence the one added.
    EXPECT_EQ(plan.lines(), static_cast<uint64_t>(std::count(input.begin(), input.end(), '\n')) + 1)
        << c.name;
    RandomSource random;
    random.seed(99);
    OutputFile output;
    std::string out = dir_ + "/out";
    ASSERT_TRUE(output.openFile(out.c_str(), {}).ok());
    FileStatus ran = plan.run(random, output);
    ASSERT_TRUE(ran.ok()) << c.name << ": fault " << ran.fault;
    ASSERT_TRUE(output.commit().ok());
    EXPECT_TRUE(contents(out) == expected(input, 99)) << c.name;
    // The plan is still alive here, so even a copy it still holds must not appear in the folder.
    EXPECT_EQ(names(), std::vector<std::string>{"out"}) << c.name;
  }
}

}  // namespace
