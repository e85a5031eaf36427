#include "line_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_folder.h"

namespace {

using namespace std::string_literals;

std::vector<std::string> linesOf(std::string_view block) {
  LineTable table(block);
  EXPECT_TRUE(table.fill().ok());
  std::vector<std::string> lines;
  for (size_t i = 0; i < table.count(); ++i) lines.emplace_back(table.line(i));
  return lines;
}

// Expects the tables of `block` made with `marks` on a few thread counts to
// hold the lines one freshly counted table holds.
void expectLikeFreshCount(std::string_view block, std::span<const NewlineMark> marks,
                          const std::string& name) {
  LineTable fresh(block);
  ASSERT_TRUE(fresh.fill().ok()) << name;
  for (unsigned threads : {1u, 2u, 3u, 7u}) {
    LineTable marked(block, threads, marks);
    ASSERT_EQ(marked.count(), fresh.count()) << name << ", " << threads << " threads";
    ASSERT_TRUE(marked.fill().ok()) << name << ", " << threads << " threads";
    EXPECT_EQ(marked.totalBytes(), fresh.totalBytes()) << name << ", " << threads << " threads";
    for (size_t i = 0; i < fresh.count(); ++i) {
      ASSERT_EQ(marked.line(i), fresh.line(i))
          << name << ", line " << i << ", " << threads << " threads";
    }
  }
}

// Marks that say truly how many newlines lie before each of `offsets`.
std::vector<NewlineMark> trueMarks(std::string_view block, std::initializer_list<size_t> offsets) {
  std::vector<NewlineMark> marks;
  for (size_t offset : offsets) {
    marks.push_back(
        {offset, static_cast<uint64_t>(std::count(block.begin(), block.begin() + offset, '\n'))});
  }
  return marks;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

TEST(LineTableTest, SplitsAtNewlinesOnly) {
  struct Case {
    std::string block;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"abc", {"abc"}},
      {"abc\n", {"abc"}},
      {"a\n\n", {"a", ""}},
      {"x\ny\nz", {"x", "y", "z"}},
      {"x\r\ny\r\n", {"x\r", "y\r"}},
      {"nul\0inside\n\0\n"s, {"nul\0inside"s, "\0"s}},
      {"before\x1a"
       "after\n",
       {"before\x1a"
        "after"}},
      {"  padded \t\n", {"  padded \t"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linesOf(c.block), c.lines) << "block \"" << printable(c.block) << "\"";
  }
}

// Shares of the block that end inside a line, on a newline, or just past
// one must give the same table as one thread does.
TEST(LineTableTest, ThreadsSplitLikeOneThread) {
  std::string block;
  for (int i = 0; i < 3000000; ++i) block += std::string(static_cast<size_t>(i % 13), 'x') + "\n";
  for (std::string tail : {"", "unterminated"}) {
    std::string data = block + tail;
    LineTable one(data);
    ASSERT_TRUE(one.fill().ok());
    for (unsigned threads : {2u, 3u, 7u}) {
      LineTable many(data, threads);
      ASSERT_TRUE(many.fill().ok()) << threads << " threads";
      ASSERT_EQ(many.count(), one.count()) << threads << " threads, tail \"" << tail << "\"";
      for (size_t i = 0; i < one.count(); ++i) {
        ASSERT_EQ(many.line(i), one.line(i)) << "line " << i << ", " << threads << " threads";
      }
      EXPECT_EQ(many.totalBytes(), data.size() + (tail.empty() ? 0 : 1));
    }
  }
}

TEST(LineTableTest, ManyLinesKeepTheirOrder) {
  std::string block;
  for (int i = 0; i < 250; ++i) block += std::to_string(i) + "\n";
  std::vector<std::string> lines = linesOf(block);
  ASSERT_EQ(lines.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(lines[i], std::to_string(i));
}

// A mark inside a line, on a newline or just past one, marks spaced
// closer than the parts, give the table a fresh count gives; marks that
// stop short of the end are not used.
TEST(LineTableTest, TakesTheNewlinesFromMarks) {
  std::string block;
  for (int i = 0; block.size() < (size_t{13} << 20); ++i)
    block += std::string(static_cast<size_t>(i % 97), 'y') + "\n";
  block += "unterminated";
  // Near where the second part of three, and of four, would start, and
  // after a line that is not empty.
  size_t newline = block.find("y\n", size_t{9} << 19) + 1;
  struct Case {
    std::string name;
    std::vector<NewlineMark> marks;
  } cases[] = {
      {"the end only", trueMarks(block, {block.size()})},
      {"inside a line", trueMarks(block, {newline - 1, block.size()})},
      {"on a newline", trueMarks(block, {newline, block.size()})},
      {"past a newline", trueMarks(block, {newline + 1, block.size()})},
      {"every byte of a stretch", {}},
      {"short of the end", {{100, 0}, {block.size() - 1, 0}}},
  };
  for (size_t offset = newline - 300; offset < newline + 300; ++offset) {
    cases[4].marks.push_back(trueMarks(block, {offset})[0]);
  }
  cases[4].marks.push_back(trueMarks(block, {block.size()})[0]);
  for (const Case& c : cases) expectLikeFreshCount(block, c.marks, c.name);
}

// Marks that miscount the newlines are caught when the table is filled, and
// nothing is written past the table.
TEST(LineTableTest, MiscountedMarksAreReported) {
  std::string block =
      std::string(size_t{9} << 20, 'm') + "\n" + std::string(size_t{5} << 20, 'n') + "\n";
  for (uint64_t newlines : {uint64_t{1}, uint64_t{3}}) {
    std::vector<NewlineMark> marks = {{size_t{4} << 20, 0}, {block.size(), newlines}};
    for (unsigned threads : {1u, 3u}) {
      LineTable table(block, threads, marks);
      EXPECT_EQ(table.fill().fault, FileStatus::kChanged)
          << newlines << " newlines, " << threads << " threads";
    }
  }
}

TEST(ReadLineTest, ReturnsTheCharactersTaken) {
  struct Case {
    std::string block;
    std::vector<size_t> taken;  // every call, the final 0 included
  } cases[] = {
      {"", {0}},
      {"\n", {1, 0}},
      {"abc", {3, 0}},
      {"abc\n", {4, 0}},
      {"a\n\nbc", {2, 1, 2, 0}},
      {std::string(81, 'x') + "\n", {82, 0}},
  };
  for (const Case& c : cases) {
    LineCursor cursor{c.block.data(), c.block.data() + c.block.size()};
    std::vector<size_t> taken;
    std::string_view line;
    size_t total = 0;
    for (;;) {
      size_t n = readLine(cursor, line, '\n');
      taken.push_back(n);
      if (n == 0) break;
      EXPECT_EQ(line, std::string_view(c.block).substr(total, line.size()));
      total += n;
    }
    EXPECT_EQ(taken, c.taken) << "block \"" << printable(c.block) << "\"";
    EXPECT_TRUE(line.empty());
  }
}

using InputBlockTest = TestFolder;

// Writes `bytes` into `fd` in pieces of odd sizes on a thread of its own,
// then closes it.
std::thread writeInPieces(int fd, const std::string& bytes) {
  return std::thread([fd, &bytes] {
    for (size_t at = 0, piece = 1; at < bytes.size(); piece = piece * 3 % 200003 + 1) {
      ssize_t done = write(fd, bytes.data() + at, std::min(piece, bytes.size() - at));
      if (done <= 0) break;
      at += static_cast<size_t>(done);
    }
    close(fd);
  });
}

TEST_F(InputBlockTest, LoadsRegularFilesAndPipes) {
  std::string bytes = "one\ntwo\0three\nlast"s;
  std::string path = put("in", bytes);
  InputBlock mapped;
  ASSERT_TRUE(mapped.openPath(path.c_str()).ok());
  ASSERT_TRUE(mapped.load().ok());
  EXPECT_EQ(mapped.bytes(), bytes);

  // Larger than the first read buffer, so the buffer grows.
  std::string big(300000, 'p');
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    EXPECT_EQ(write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    close(fds[1]);
  });
  InputBlock piped;
  std::string name = "/dev/fd/" + std::to_string(fds[0]);
  ASSERT_TRUE(piped.openPath(name.c_str()).ok());
  ASSERT_TRUE(piped.load().ok());
  writer.join();
  close(fds[0]);
  EXPECT_EQ(piped.bytes(), big);
}

// A pipe of several MiB, written in pieces of odd sizes, is loaded whole,
// or up to just past a limit with the rest left in the pipe.
TEST_F(InputBlockTest, PipeStopsJustPastItsLimit) {
  std::string bytes(12 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
  for (size_t i = 0; i < bytes.size(); i += 61) bytes[i] = '\n';
  for (uint64_t limit :
       {uint64_t{0}, uint64_t{99999}, uint64_t{5} << 20, uint64_t{12} << 20, UINT64_MAX}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer = writeInPieces(fds[1], bytes);
    InputBlock piped;
    std::string name = "/dev/fd/" + std::to_string(fds[0]);
    ASSERT_TRUE(piped.openPath(name.c_str()).ok());
    ASSERT_TRUE(piped.load(limit).ok()) << "limit " << limit;
    const bool whole = limit >= bytes.size();
    EXPECT_EQ(piped.complete(), whole) << "limit " << limit;
    std::string got(piped.bytes());
    if (whole) {
      EXPECT_EQ(piped.descriptor(), -1) << "limit " << limit;
    } else {
      EXPECT_EQ(got.size(), limit + 1) << "limit " << limit;
      char rest[65536];
      ssize_t n;
      while ((n = read(piped.descriptor(), rest, sizeof rest)) > 0)
        got.append(rest, static_cast<size_t>(n));
    }
    writer.join();
    close(fds[0]);
    EXPECT_TRUE(got == bytes) << "limit " << limit << ": " << got.size() << " bytes";
  }
}

// The newlines of a pipe are counted as its reads come in, and the counts
// hold at every mark, whichever way the reads cut the lines.
TEST_F(InputBlockTest, CountsThePipesNewlinesAsItReads) {
  std::string odd;
  for (int i = 0; odd.size() < (size_t{5} << 20); ++i)
    odd += std::string(static_cast<size_t>(i % 13), 'o') + "\n";
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"lines of odd sizes", odd},
      {"no final newline", odd + "tail"},
      {"lines across many reads",
       std::string(size_t{3} << 20, 'x') + "\n" + std::string(size_t{2} << 20, 'z')},
      {"newlines only", std::string(size_t{3} << 20, '\n')},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer = writeInPieces(fds[1], c.bytes);
    InputBlock piped;
    std::string name = "/dev/fd/" + std::to_string(fds[0]);
    ASSERT_TRUE(piped.openPath(name.c_str()).ok());
    ASSERT_TRUE(piped.load().ok()) << c.name;
    writer.join();
    ASSERT_EQ(piped.bytes(), c.bytes) << c.name;
    std::span<const NewlineMark> marks = piped.newlineMarks();
    ASSERT_FALSE(marks.empty()) << c.name;
    EXPECT_EQ(marks.back().offset, c.bytes.size()) << c.name;
    uint64_t previous = 0;
    for (size_t i = 0; i < marks.size(); ++i) {
      const NewlineMark mark = marks[i];
      if (i + 1 < marks.size()) {
        EXPECT_GE(mark.offset, previous + (size_t{1} << 20)) << c.name << ", mark " << i;
      }
      EXPECT_EQ(mark.newlines, trueMarks(c.bytes, {mark.offset})[0].newlines)
          << c.name << ", mark " << i;
      previous = mark.offset;
    }
    expectLikeFreshCount(piped.bytes(), marks, c.name);
  }
}

TEST_F(InputBlockTest, ReportsWhatCannotBeRead) {
  struct Case {
    std::string path;
    FileStatus::Fault openFault, loadFault;
    int error;
  } cases[] = {
      {dir_ + "/missing", FileStatus::kOpen, FileStatus::kNone, ENOENT},
      {"", FileStatus::kOpen, FileStatus::kNone, ENOENT},
      {dir_, FileStatus::kNone, FileStatus::kRead, EISDIR},
  };
  for (const Case& c : cases) {
    InputBlock input;
    FileStatus status = input.openPath(c.path.c_str());
    EXPECT_EQ(status.fault, c.openFault) << "path \"" << c.path << "\"";
    if (status.ok()) status = input.load();
    EXPECT_EQ(status.fault, c.openFault == FileStatus::kNone ? c.loadFault : c.openFault)
        << "path \"" << c.path << "\"";
    EXPECT_EQ(status.error, c.error) << "path \"" << c.path << "\"";
  }
}

TEST_F(InputBlockTest, ReadsFilesThatReportNoSize) {
  InputBlock input;
  ASSERT_TRUE(input.openPath("/proc/self/status").ok());
  ASSERT_TRUE(input.load().ok());
  EXPECT_NE(input.bytes().find("Name:"), std::string_view::npos);
}

TEST_F(InputBlockTest, PrivateCopySurvivesTruncation) {
  std::string bytes(3 * 4096, 'q');
  std::string path = put("in", bytes);
  InputBlock input;
  ASSERT_TRUE(input.openPath(path.c_str()).ok());
  ASSERT_TRUE(input.load().ok());
  ASSERT_TRUE(input.makePrivate().ok());
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(input.bytes(), bytes);
  EXPECT_TRUE(input.health().ok());
}

TEST_F(InputBlockTest, ShrinkingUnderTheMappingIsDamageNotACrash) {
  long page = sysconf(_SC_PAGESIZE);
  std::string bytes(static_cast<size_t>(4 * page), 'r');
  std::string path = put("in", bytes);
  InputBlock input;
  ASSERT_TRUE(input.openPath(path.c_str()).ok());
  ASSERT_TRUE(input.load().ok());
  EXPECT_TRUE(input.health().ok());
  ASSERT_EQ(truncate(path.c_str(), page), 0);
  std::string_view seen = input.bytes();
  volatile char last = seen[seen.size() - 1];
  EXPECT_EQ(last, '\0');
  EXPECT_EQ(seen[0], 'r');
  EXPECT_EQ(input.health().fault, FileStatus::kShrank);
}

// Whatever another process does to the mapped file shows in its status.
TEST_F(InputBlockTest, ChangesToTheMappedFileAreSeen) {
  const std::string bytes(3 * 4096, 's');
  struct Case {
    const char* label;
    void (*change)(const std::string& path);
    FileStatus::Fault fault;
  } cases[] = {
      {"left alone", [](const std::string&) {}, FileStatus::kNone},
      {"rewritten in place, same size",
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "t\n", 2, 100), 2);
         close(fd);
       },
       FileStatus::kChanged},
      {"grown", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 5 * 4096), 0); },
       FileStatus::kChanged},
      {"shrunk", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 4096), 0); },
       FileStatus::kShrank},
      {"its mode changed", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); },
       FileStatus::kChanged},
  };
  for (const Case& c : cases) {
    std::string path = put("in", bytes);
    InputBlock input;
    ASSERT_TRUE(input.openPath(path.c_str()).ok()) << c.label;
    ASSERT_TRUE(input.load().ok()) << c.label;
    c.change(path);
    EXPECT_EQ(input.health().fault, c.fault) << c.label;
  }
}

// A bus error on a page the file still holds is the disk failing to read
// it (an I/O error); on a page past the file's end, the file shrank. The
// kernel's signal is stood in for by one the process sends itself with the
// same address, since no disk here fails on demand.
TEST_F(InputBlockTest, BusErrorsAreToldApartByTheFilesSize) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* label;
    bool truncateFirst;
    FileStatus::Fault fault;
    int error;
  } cases[] = {
      {"unreadable page inside the file", false, FileStatus::kRead, EIO},
      {"page past the truncated end", true, FileStatus::kShrank, 0},
  };
  for (const Case& c : cases) {
    std::string path = put("in", std::string(4 * page, 'r'));
    InputBlock input;
    ASSERT_TRUE(input.openPath(path.c_str()).ok()) << c.label;
    ASSERT_TRUE(input.load().ok()) << c.label;
    if (c.truncateFirst) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(page)), 0);
    }
    const char* faulty = input.bytes().data() + 2 * page;
    siginfo_t info = {};
    info.si_signo = SIGBUS;
    info.si_code = BUS_ADRERR;
    info.si_addr = const_cast<char*>(faulty);
    ASSERT_EQ(syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGBUS, &info), 0) << c.label;
    FileStatus health = input.health();
    EXPECT_EQ(health.fault, c.fault) << c.label;
    EXPECT_EQ(health.error, c.error) << c.label;
    // The lost pages read as zeros; the first, which the file still holds
    // either way, is as it was.
    EXPECT_EQ(faulty[0], '\0') << c.label;
    EXPECT_EQ(input.bytes()[page - 1], 'r') << c.label;
  }
}

// A table counted over one block and filled over another, as when another
// process rewrites a mapped file between the passes: newlines added past
// the count must not be written past the table, and any difference is
// reported rather than taken.
TEST(LineTableTest, BlockChangedBetweenPassesIsReported) {
  struct Case {
    const char* name;
    std::string before, after;
    bool changed;
  } cases[] = {
      {"unchanged", "a\nb\nc\n", "a\nb\nc\n", false},
      {"newlines added", "aaaa\nbbbb\n", "a\na\na\nbbb\n", true},
      {"newlines removed", "a\nb\nc\nd\n", "a\nbbcdd\n", true},
      {"final newline added", "a\nbc", "a\nb\n", true},
      {"final newline removed", "a\nb\n", "a\nbc", true},
      {"newline moved", "ab\ncd\n", "a\nbcd\n", false},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u}) {
      // The block is large enough for several parts, with the change at
      // its end.
      std::string prefix(size_t{12} << 20, 'p');
      prefix += '\n';
      std::string block = prefix + c.before;
      LineTable table(block, threads);
      const size_t counted = table.count();
      ASSERT_EQ(c.before.size(), c.after.size()) << c.name;
      block.replace(prefix.size(), c.after.size(), c.after);
      FileStatus status = table.fill();
      EXPECT_EQ(status.fault, c.changed ? FileStatus::kChanged : FileStatus::kNone)
          << c.name << ", " << threads << " threads";
      EXPECT_EQ(table.count(), counted) << c.name;
    }
  }
}

}  // namespace
