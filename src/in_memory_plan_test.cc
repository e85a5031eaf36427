/*
 * Runs the plan from file to file and compares the output with a reference shuffle of the same
 * lines under the same seed. Further cases write over the input itself and cut the input short
 * between loading it and filling the table. The order of steps matters: the input is loaded before
 * the table is built over its bytes, order() comes before run(), and the output is opened before
 * run() and committed after it.
 */
#include "in_memory_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/reference_shuffle.h"
#include "testing/test_folder.h"

namespace {

class InMemoryPlanTest : public TestFolder {
 protected:
  // The lines of `lines` in the reference order under `seed`, each with
  // its newline.
  static std::string expected(const std::vector<std::string>& lines, uint32_t seed) {
    std::string out;
    // Each value is the index of the line that comes next: an order of 2, 0, 1 starts with
    // lines[2].
    for (uint32_t i : referenceOrder(lines.size(), seed)) out += lines[i] + "\n";
    return out;
  }

  // Runs the plan over the file `in` into the file `out`, as the driver
  // does, with `workers` writers.
  static FileStatus run(const std::string& in, const std::string& out, uint32_t seed,
                        unsigned workers) {
    InputBlock input;
    FileStatus status = input.openPath(in.c_str());
    if (status.ok()) status = input.load();
    if (!status.ok()) return status;
    LineTable table(input.bytes(), 2, input.newlineMarks());
    InMemoryPlan plan(input, table, {workers, false});
    RandomSource random;
    random.seed(seed);
    status = plan.order(random);
    OutputFile output;
    // Reached only when order() succeeded, so an input that failed leaves `out` unopened. The
    // input's identity goes along because run() asks the output whether it overwrites the input.
    if (status.ok()) status = output.openFile(out.c_str(), input.id());
    if (status.ok()) status = plan.run(output);
    if (status.ok()) status = output.commit();
    return status;
  }
};

TEST_F(InMemoryPlanTest, WritesTheLinesInTheShufflesOrder) {
  struct Case {
    const char* label;
    size_t lines;
    unsigned workers;
  } cases[] = {
      {"no line", 0, 1}, {"one line", 1, 1}, {"a few", 7, 1}, {"many, four writers", 20000, 4}};
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    std::string bytes;
    for (size_t i = 0; i < c.lines; ++i) {
      lines.push_back("line " + std::to_string(i) + std::string(i % 13, 'x'));
      bytes += lines.back() + "\n";
    }
    const std::string in = put("in", bytes);
    const std::string out = dir_ + "/out";
    ASSERT_TRUE(run(in, out, 77, c.workers).ok()) << c.label;
    EXPECT_EQ(contents(out), expected(lines, 77)) << c.label;
  }
}

TEST_F(InMemoryPlanTest, WritesOverItsOwnInput) {
  std::vector<std::string> lines;
  std::string bytes;
  for (int i = 0; i < 3000; ++i) {
    lines.push_back(std::to_string(i * 7919));
    bytes += lines.back() + "\n";
  }
  const std::string path = put("in", bytes);
  ASSERT_TRUE(run(path, path, 5, 2).ok());
  EXPECT_EQ(contents(path), expected(lines, 5));
}

TEST_F(InMemoryPlanTest, InputThatShrankBeforeItsTableIsFilledIsReported) {
  const long page = sysconf(_SC_PAGESIZE);
  std::string bytes;
  while (bytes.size() < static_cast<size_t>(8 * page)) bytes += "a line of the input\n";
  const std::string path = put("in", bytes);
  InputBlock input;
  ASSERT_TRUE(input.openPath(path.c_str()).ok());
  ASSERT_TRUE(input.load().ok());
  LineTable table(input.bytes(), 1, input.newlineMarks());
  // The table was built over at least eight pages; now the file has one, and order() has yet to
  // fill the table.
  ASSERT_EQ(truncate(path.c_str(), page), 0);
  InMemoryPlan plan(input, table, {1, false});
  RandomSource random;
  random.seed(1);
  // fill() may take the lost pages for a change, but order() lets the input's health() override
  // its result.
  EXPECT_EQ(plan.order(random).fault, FileStatus::kShrank);
}

}  // namespace
