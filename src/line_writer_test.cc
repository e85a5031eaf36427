#include "line_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "line_input.h"
#include "output_file.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;
using LineWriterTest = ScratchDir;

TEST_F(LineWriterTest, WritesLinesInTheGivenOrder) {
  struct Case {
    std::string block;
    std::vector<uint32_t> order;
    std::string expected;
  } cases[] = {
      {"", {}, ""},
      {"solo", {0}, "solo\n"},
      {"a\nb\nc\n", {2, 0, 1}, "c\na\nb\n"},
      {"a\nno newline", {1, 0}, "no newline\na\n"},
      {"\n\nx\n", {2, 1, 0}, "x\n\n\n"},
      {"z\0z\nw\r\n"s, {1, 0}, "w\r\nz\0z\n"s},
  };
  for (const Case& c : cases) {
    LineTable table(c.block);
    ASSERT_TRUE(table.fill().ok());
    OutputFile output;
    std::string path = dir_ + "/out";
    ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
    ASSERT_TRUE(writeLines(output, table, std::span<const uint32_t>(c.order)).ok());
    ASSERT_TRUE(output.commit().ok());
    EXPECT_EQ(contents(path), c.expected) << "order of " << c.order.size() << " lines";
    EXPECT_EQ(names(), std::vector<std::string>{"out"});
  }
}

TEST_F(LineWriterTest, LinesLargerThanTheBufferPassWhole) {
  std::string huge(3 << 20, 'h');
  std::string block = "s\n" + huge + "\nt";
  LineTable table(block);
  ASSERT_TRUE(table.fill().ok());
  std::vector<uint64_t> order = {2, 1, 0, 1};
  OutputFile output;
  std::string path = dir_ + "/out";
  ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
  ASSERT_TRUE(writeLines(output, table, std::span<const uint64_t>(order)).ok());
  ASSERT_TRUE(output.commit().ok());
  EXPECT_TRUE(contents(path) == "t\n" + huge + "\ns\n" + huge + "\n");
}

// Many small blocks, lines longer than a block, and every way of dividing
// the work must give the same bytes as writing the lines one by one.

TEST_F(LineWriterTest, WorkersWriteWhatTheSerialWriterWrites) {
  std::string block;
  for (int i = 0; i < 8000; ++i) {
    block += std::to_string(i * 7919 % 10007);
    if (i % 997 == 0) block += std::string(static_cast<size_t>(i % 5000), 'L');
    block += '\n';
    if (i % 101 == 0) block += '\n';
  }
  // A last line without a newline, long enough to go out in place.
  block += "tail without newline" + std::string(5000, 'T');
  LineTable table(block);
  ASSERT_TRUE(table.fill().ok());
  std::vector<uint32_t> order(table.count());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i * 12347 % order.size());
  std::string expected;
  for (uint32_t i : order) expected += std::string(table.line(i)) + "\n";

  for (unsigned workers : {0u, 1u, 2u, 5u}) {
    for (size_t batchBytes : {size_t{0}, size_t{1}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
      OutputFile output;
      std::string path = dir_ + "/out";
      ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
      WriteOptions options{workers, batchBytes, {}};
      ASSERT_TRUE(writeLines(output, table, std::span<const uint32_t>(order), options).ok());
      ASSERT_TRUE(output.commit().ok());
      EXPECT_TRUE(contents(path) == expected) << workers << " workers, batches of " << batchBytes;
    }
  }
}

TEST_F(LineWriterTest, WorkersStopAtAWriteError) {
  std::string block;
  for (int i = 0; i < 100000; ++i) block += std::to_string(i) + "\n";
  LineTable table(block);
  ASSERT_TRUE(table.fill().ok());
  std::vector<uint64_t> order(table.count());
  for (size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  for (unsigned workers : {0u, 3u}) {
    OutputFile output;
    ASSERT_TRUE(output.openFile("/dev/full", {}).ok());
    FileStatus status =
        writeLines(output, table, std::span<const uint64_t>(order), {workers, 512, {}});
    EXPECT_EQ(status.fault, FileStatus::kWrite) << workers << " workers";
    EXPECT_EQ(status.error, ENOSPC) << workers << " workers";
  }
}

TEST_F(LineWriterTest, InputCheckStopsTheWriterBeforeABatchGoesOut) {
  std::string block;
  for (int i = 0; i < 20000; ++i) block += std::to_string(i) + "\n";
  LineTable table(block);
  ASSERT_TRUE(table.fill().ok());
  std::vector<uint32_t> order(table.count());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  for (unsigned workers : {0u, 4u}) {
    std::atomic<int> checks{0};
    WriteOptions options{workers, 256, [&] {
                           // The third batch finds the input damaged.
                           return ++checks >= 3 ? FileStatus::shrank() : FileStatus{};
                         }};
    std::string path = dir_ + "/out";
    OutputFile output;
    ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
    FileStatus status = writeLines(output, table, std::span<const uint32_t>(order), options);
    EXPECT_EQ(status.fault, FileStatus::kShrank) << workers << " workers";
    ASSERT_TRUE(output.commit().ok());
    // Two batches at most went out, each within its size.
    EXPECT_LE(contents(path).size(), 2u * 256) << workers << " workers";
  }
}

}  // namespace
