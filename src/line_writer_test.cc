#include "line_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "line_input.h"
#include "output_file.h"
#include "testing/test_folder.h"

namespace {

using namespace std::string_literals;

class LineWriterTest : public TestFolder {
 protected:
  std::string outPath() const { return dir_ + "/out"; }

  // Writes the lines of `table` in `order` to the file outPath(), as the
  // driver writes a named output: opens it, writes them with `options`,
  // and commits it whatever the writing returned. Returns what writeLines
  // returned, or the failure to open the file.
  template <typename Index>
  FileStatus writeToFile(const LineTable& table, const std::vector<Index>& order,
                         const WriteOptions& options = {}) {
    OutputFile output;
    FileStatus opened = output.openFile(outPath().c_str(), {});
    EXPECT_TRUE(opened.ok()) << "opening " << outPath();
    if (!opened.ok()) return opened;
    FileStatus written = writeLines(output, table, std::span<const Index>(order), options);
    EXPECT_TRUE(output.commit().ok()) << "committing " << outPath();
    return written;
  }
};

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
    SCOPED_TRACE(testing::Message() << "order of " << c.order.size() << " lines");
    ASSERT_TRUE(writeToFile(table, c.order).ok());
    EXPECT_EQ(contents(outPath()), c.expected) << "order of " << c.order.size() << " lines";
    EXPECT_EQ(names(), std::vector<std::string>{"out"});
  }
}

TEST_F(LineWriterTest, LinesLargerThanTheBufferPassWhole) {
  std::string huge(3 << 20, 'h');
  std::string block = "s\n" + huge + "\nt";
  LineTable table(block);
  ASSERT_TRUE(table.fill().ok());
  std::vector<uint64_t> order = {2, 1, 0, 1};
  ASSERT_TRUE(writeToFile(table, order).ok());
  EXPECT_TRUE(contents(outPath()) == "t\n" + huge + "\ns\n" + huge + "\n");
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
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<uint32_t>(i * 12347 % order.size());
  std::string expected;
  for (uint32_t i : order) expected += std::string(table.line(i)) + "\n";

  // Workers that watch for their turn, and, on as many processors as
  // workers, that sleep until it comes.
  for (bool oneWriter : {false, true}) {
    for (unsigned workers : {0u, 1u, 2u, 5u}) {
      for (unsigned processors : {64u, workers}) {
        for (size_t batchBytes :
             {size_t{0}, size_t{1}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
          SCOPED_TRACE(testing::Message()
                       << workers << " workers on " << processors << " processors, batches of "
                       << batchBytes << ", one writer " << oneWriter);
          WriteOptions options{workers, batchBytes, {}, oneWriter, processors};
          ASSERT_TRUE(writeToFile(table, order, options).ok());
          EXPECT_TRUE(contents(outPath()) == expected);
        }
      }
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
  for (bool oneWriter : {false, true}) {
    for (unsigned workers : {0u, 3u}) {
      OutputFile output;
      ASSERT_TRUE(output.openFile("/dev/full", {}).ok());
      FileStatus status = writeLines(output, table, std::span<const uint64_t>(order),
                                     {workers, 512, {}, oneWriter});
      EXPECT_EQ(status.fault, FileStatus::kWrite)
          << workers << " workers, one writer " << oneWriter;
      EXPECT_EQ(status.error, ENOSPC) << workers << " workers, one writer " << oneWriter;
    }
  }
}

TEST_F(LineWriterTest, InputCheckStopsTheWriterBeforeABatchGoesOut) {
  std::string block;
  for (int i = 0; i < 20000; ++i) block += std::to_string(i) + "\n";
  LineTable table(block);
  ASSERT_TRUE(table.fill().ok());
  std::vector<uint32_t> order(table.count());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  for (auto [workers, oneWriter] :
       {std::pair{0u, false}, std::pair{4u, false}, std::pair{4u, true}}) {
    std::atomic<int> checks{0};
    WriteOptions options{workers, 256,
                         [&] {
                           // The third batch finds the input damaged.
                           return ++checks >= 3 ? FileStatus::shrank() : FileStatus{};
                         },
                         oneWriter};
    FileStatus status = writeToFile(table, order, options);
    EXPECT_EQ(status.fault, FileStatus::kShrank) << workers << " workers, one writer " << oneWriter;
    // Two batches at most went out, each within its size.
    EXPECT_LE(contents(outPath()).size(), 2u * 256)
        << workers << " workers, one writer " << oneWriter;
  }
}

// Into a pipe whose reader takes small pieces, slowly, or goes away: the
// writes wait on it, and what it read is a prefix of the lines in order.
TEST_F(LineWriterTest, OneWriterFeedsAPipe) {
  std::string block;
  for (int i = 0; i < 60000; ++i)
    block += std::to_string(i * 7 % 60000) + std::string(i % 37, '-') + "\n";
  LineTable table(block);
  ASSERT_TRUE(table.fill().ok());
  std::vector<uint32_t> order(table.count());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<uint32_t>(i * 4099 % order.size());
  std::string expected;
  for (uint32_t i : order) expected += std::string(table.line(i)) + "\n";
  struct Case {
    const char* label;
    unsigned workers;
    size_t readBytes;  // the reader's piece
    size_t readLimit;  // it closes the pipe after this many bytes
  } cases[] = {
      {"two workers, small reads", 2, 1000, SIZE_MAX},
      {"five workers, large reads", 5, 1 << 16, SIZE_MAX},
      {"reader goes away", 5, 4096, 100000},
  };
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    std::thread reader([&] {
      std::vector<char> piece(c.readBytes);
      while (got.size() < c.readLimit) {
        ssize_t n = read(fds[0], piece.data(), piece.size());
        if (n <= 0) break;
        got.append(piece.data(), static_cast<size_t>(n));
      }
      close(fds[0]);
    });
    FileStatus status;
    {
      // The output holds a descriptor of its own, which it closes with it.
      OutputFile output;
      std::string name = "/dev/fd/" + std::to_string(fds[1]);
      ASSERT_TRUE(output.openFile(name.c_str(), {}).ok());
      ASSERT_TRUE(output.begin().ok());
      status =
          writeLines(output, table, std::span<const uint32_t>(order), {c.workers, 8192, {}, true});
      close(fds[1]);
    }
    reader.join();
    if (c.readLimit == SIZE_MAX) {
      EXPECT_TRUE(status.ok()) << c.label;
      EXPECT_TRUE(got == expected) << c.label << ": " << got.size() << " bytes";
    } else {
      EXPECT_EQ(status.fault, FileStatus::kWrite) << c.label;
      EXPECT_EQ(status.error, EPIPE) << c.label;
      EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << c.label;
    }
  }
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
