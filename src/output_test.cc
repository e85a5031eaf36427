/*
 * Drives Output together with writeLines(): a block of text is split by a LineTable, its lines are
 * written in the order given by a list of indexes, and commit() makes the result visible for
 * comparison. Some tests vary the number of workers and the piece size, which must not affect the
 * bytes or the reported error. The rest use write() directly to check replacement, modes, links
 * and failing destinations. An InputBlock is passed on opening and again to writeLines(); here it
 * is default-constructed, and the text comes from strings in the tests.
 */
#include "output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "line_input.h"
#include "scratch_dir_test.h"

namespace {

using namespace std::string_literals;
using OutputTest = ScratchDir;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission, set-ID and sticky bits, so the result compares
  // directly with a value such as 0640.
  return st.st_mode & 07777;
}

TEST_F(OutputTest, WritesLinesInTheGivenOrder) {
  // Each written line ends in a newline even if the block's last one did not: "a\nno newline" in
  // order 1, 0 gives "no newline\na\n". Empty lines count as lines, and '\r' and null bytes are
  // ordinary content; the `s` suffix keeps the nulls in the literals.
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
    InputBlock input;
    Output output;
    // Each case commits over the file of the case before, so leftover bytes from a longer earlier
    // result would make the comparison fail.
    std::string path = dir_ + "/out";
    ASSERT_TRUE(output.openFile(path.c_str(), input).ok());
    ASSERT_TRUE(writeLines(output, table, std::span<const uint32_t>(c.order), input).ok());
    ASSERT_TRUE(output.commit().ok());
    EXPECT_EQ(contents(path), c.expected) << "order of " << c.order.size() << " lines";
    EXPECT_EQ(names(), std::vector<std::string>{"out"});
  }
}

TEST_F(OutputTest, LinesLargerThanTheBufferPassWhole) {
  std::string huge(3 << 20, 'h');
  std::string block = "s\n" + huge + "\nt";
  LineTable table(block);
  std::vector<uint64_t> order = {2, 1, 0, 1};
  InputBlock input;
  Output output;
  std::string path = dir_ + "/out";
  ASSERT_TRUE(output.openFile(path.c_str(), input).ok());
  ASSERT_TRUE(writeLines(output, table, std::span<const uint64_t>(order), input).ok());
  ASSERT_TRUE(output.commit().ok());
  // Comparing inside EXPECT_TRUE keeps a failure from printing several megabytes of text.
  EXPECT_TRUE(contents(path) == "t\n" + huge + "\ns\n" + huge + "\n");
}

// Many small blocks, lines longer than a block, and every way of dividing
// the work must give the same bytes as writing the lines one by one.
TEST_F(OutputTest, WorkersWriteWhatTheSerialWriterWrites) {
  std::string block;
  for (int i = 0; i < 8000; ++i) {
    block += std::to_string(i * 7919 % 10007);
    // Adds a long run to every 997th line: none at 0, 997 bytes at 997, 4985 at 4985 and, past the
    // modulus, 982 at 5982.
    if (i % 997 == 0) block += std::string(static_cast<size_t>(i % 5000), 'L');
    block += '\n';
    if (i % 101 == 0) block += '\n';
  }
  // A last line without a newline, long enough to go out in place.
  block += "tail without newline" + std::string(5000, 'T');
  LineTable table(block);
  std::vector<uint32_t> order(table.count());
  // Steps through the lines by 12347 modulo their count. The block has 8000 numbered lines, 80
  // empty ones and the tail, 8081 in all; that is prime, so each index comes up exactly once: 0,
  // 4266, 451 and so on.
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i * 12347 % order.size());
  std::string expected;
  for (uint32_t i : order) expected += std::string(table.line(i)) + "\n";

  InputBlock input;
  for (unsigned workers : {0u, 1u, 2u, 5u}) {
    // The sizes run from 0 and 1, below the length of nearly any line, to 1 MiB, which exceeds the
    // whole text of about 74 KB.
    for (size_t pieceBytes : {size_t{0}, size_t{1}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
      Output output;
      std::string path = dir_ + "/out";
      ASSERT_TRUE(output.openFile(path.c_str(), input).ok());
      WriteOptions options{workers, pieceBytes};
      ASSERT_TRUE(writeLines(output, table, std::span<const uint32_t>(order), input, options).ok());
      ASSERT_TRUE(output.commit().ok());
      EXPECT_TRUE(contents(path) == expected) << workers << " workers, blocks of " << pieceBytes;
    }
  }
}

TEST_F(OutputTest, WorkersStopAtAWriteError) {
  std::string block;
  // About 589 KB of text, over a thousand pieces of 512 bytes, so plenty of work is still waiting
  // when the first write fails.
  for (int i = 0; i < 100000; ++i) block += std::to_string(i) + "\n";
  LineTable table(block);
  std::vector<uint64_t> order(table.count());
  for (size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  InputBlock input;
  for (unsigned workers : {0u, 3u}) {
    Output output;
    ASSERT_TRUE(output.openFile("/dev/full", input).ok());
    // commit() is not called here: writeLines() itself must return the write error, with workers
    // and without.
    FileStatus status =
        writeLines(output, table, std::span<const uint64_t>(order), input, {workers, 512});
    EXPECT_EQ(status.fault, FileStatus::kWrite) << workers << " workers";
    EXPECT_EQ(status.error, ENOSPC) << workers << " workers";
  }
}

TEST_F(OutputTest, TargetStaysUntilCommit) {
  std::string path = put("target", "old\n", 0640);
  InputBlock input;
  {
    // Destroyed at the end of this block without a commit, which must remove the temporary and
    // leave the target untouched.
    Output output;
    ASSERT_TRUE(output.openFile(path.c_str(), input).ok());
    ASSERT_TRUE(output.write("new\n").ok());
    EXPECT_EQ(contents(path), "old\n");
    EXPECT_EQ(names().size(), 2u) << "a temporary file beside the target";
  }
  // Abandoned: the temporary is gone and the target as it was.
  EXPECT_EQ(contents(path), "old\n");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  Output output;
  ASSERT_TRUE(output.openFile(path.c_str(), input).ok());
  ASSERT_TRUE(output.write("new\n").ok());
  ASSERT_TRUE(output.commit().ok());
  EXPECT_EQ(contents(path), "new\n");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(OutputTest, NewFilesGetTheUsualModeLessTheUmask) {
  InputBlock input;
  for (mode_t mask : {022, 002, 077}) {
    mode_t saved = umask(mask);
    // A fresh name for each mask (18, 2 and 63 in decimal), because an existing file would keep
    // its own mode.
    std::string path = dir_ + "/new" + std::to_string(mask);
    Output output;
    ASSERT_TRUE(output.openFile(path.c_str(), input).ok());
    ASSERT_TRUE(output.commit().ok());
    umask(saved);
    EXPECT_EQ(modeOf(path), 0664u & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_F(OutputTest, SymbolicLinksStayAndTheirFileIsReplaced) {
  std::string real = put("real", "old\n");
  ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  InputBlock input;
  // One link has a file to replace; the other points to a missing name, which commit() must
  // create.
  for (const char* name : {"link", "dangling"}) {
    Output output;
    std::string path = dir_ + "/" + name;
    ASSERT_TRUE(output.openFile(path.c_str(), input).ok()) << name;
    ASSERT_TRUE(output.write(std::string(name) + "\n").ok());
    ASSERT_TRUE(output.commit().ok()) << name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    EXPECT_EQ(contents(path), std::string(name) + "\n");
  }
  EXPECT_EQ(contents(real), "link\n");
  EXPECT_EQ(contents(dir_ + "/nowhere"), "dangling\n");
}

TEST_F(OutputTest, ReportsDestinationsThatCannotBeWritten) {
  struct Case {
    std::string path;
    bool opens;
    int error;
  } cases[] = {
      {dir_, false, EISDIR},
      {dir_ + "/no/such/dir/out", false, ENOENT},
      {"/dev/full", true, ENOSPC},
  };
  InputBlock input;
  for (const Case& c : cases) {
    Output output;
    FileStatus status = output.openFile(c.path.c_str(), input);
    EXPECT_EQ(status.ok(), c.opens) << c.path;
    if (status.ok()) {
      // /dev/full may report its error here or at commit(), depending on when the bytes are passed
      // on, so commit() is tried if write() succeeds.
      status = output.write("x\n");
      if (status.ok()) status = output.commit();
    }
    EXPECT_EQ(status.fault, FileStatus::kWrite) << c.path;
    EXPECT_EQ(status.error, c.error) << c.path;
  }
  // None of the failures may leave a temporary file in the folder, which started out empty.
  EXPECT_TRUE(names().empty());
}

}  // namespace
