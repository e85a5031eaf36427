#include "external/line_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "line_input.h"
#include "scratch_file.h"
#include "testing/test_folder.h"

namespace {

using namespace std::string_literals;

// Inputs whose lines run across chunk edges of every size tried: empty
// lines, NUL and CR bytes, a line far longer than a chunk, and last lines
// with and without a newline.
std::vector<std::pair<const char*, std::string>> splitInputs() {
  std::string ladder;
  for (size_t i = 0; i < 40; ++i)
    ladder += std::string(i % 13, static_cast<char>('a' + i % 26)) + "\n";
  return {
      {"empty", ""},
      {"one newline", "\n"},
      {"one byte, no newline", "x"},
      {"newlines only", "\n\n\n\n\n"},
      {"two lines, the last open", "ab\ncd"},
      {"NUL and CR bytes", "a\0b\r\n\0\n\r\r\nend"s},
      {"lines of rising length", ladder},
      {"a line longer than a chunk", "head\n" + std::string(9000, 'L') + "\ntail\n"},
      {"a long last line", "a\n" + std::string(5000, 'z')},
  };
}

// Size 1 puts an edge after every byte, so even a newline arrives alone in a chunk. The largest is
// still shorter than the long lines: the 9000 bytes from offset 5 on touch three chunks of 4096,
// so a carried line must also grow by a chunk without a newline.
constexpr size_t kChunkSizes[] = {1, 2, 7, 4096};

class LineStreamTest : public TestFolder {
 protected:
  // `input` as a source read from the file it is put in.
  Source sourceOf(const std::string& input) {
    // Only one file is open at a time, so a Source from an earlier call must not be read after
    // this. On the first call fd_ is -1 and the close merely fails.
    close(fd_);
    fd_ = open(put("in", input).c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
    Source source;
    source.fd = fd_;
    source.bytes = input.size();
    return source;
  }
  void TearDown() override {
    close(fd_);
    TestFolder::TearDown();
  }

  int fd_ = -1;
};

// What one call of take was given. The bytes are copied because the pointer is valid only during
// the call, and `kept` tells a null pointer from an empty line.
struct TakenLine {
  uint64_t index;
  bool kept;
  std::string bytes;
  uint64_t offset;
  uint64_t length;
};

TEST_F(LineStreamTest, SplitsAcrossChunkEdgesAsTheLineTableDoes) {
  for (const auto& [name, input] : splitInputs()) {
    // The table's lines are views into `input`, which lets the offset expected of each be worked
    // out below by subtracting pointers.
    LineTable table(input);
    ASSERT_TRUE(table.fill().ok()) << name;
    for (size_t chunk : kChunkSizes) {
      // Lines past 4 bytes with their newline are large.
      for (uint64_t largeLine : {uint64_t{4}, UINT64_MAX}) {
        const std::string row = std::string(name) + ", chunks of " + std::to_string(chunk) +
                                ", large past " + std::to_string(largeLine);
        Source source = sourceOf(input);
        std::vector<TakenLine> taken;
        auto take = [&](uint64_t line, const char* data, uint64_t offset, uint64_t length) {
          taken.push_back({line, data != nullptr,
                           data == nullptr ? "" : std::string(data, static_cast<size_t>(length)),
                           offset, length});
          return FileStatus();
        };
        uint64_t seen = 0;
        uint64_t lines = 0;
        ASSERT_TRUE(eachLine(source, chunk, largeLine, take, seen, lines).ok()) << row;
        EXPECT_EQ(seen, input.size()) << row;
        EXPECT_EQ(lines, table.count()) << row;
        // Must hold before the loop, which uses the index of a taken line to look up the table.
        ASSERT_EQ(taken.size(), table.count()) << row;
        for (size_t i = 0; i < taken.size(); ++i) {
          const std::string_view expected = table.line(i);
          const uint64_t offset = static_cast<uint64_t>(expected.data() - input.data());
          EXPECT_EQ(taken[i].index, i) << row << ", line " << i;
          EXPECT_EQ(taken[i].offset, offset) << row << ", line " << i;
          EXPECT_EQ(taken[i].length, expected.size()) << row << ", line " << i;
          // Only a large line may come without its bytes.
          if (!taken[i].kept) {
            // The reverse is not demanded: with a limit of 4, "head" counts 5 bytes and is large,
            // yet it comes with its bytes from a chunk of 4096 and without them from chunks of 2.
            EXPECT_GT(expected.size() + 1, largeLine) << row << ", line " << i;
          } else {
            EXPECT_EQ(taken[i].bytes, expected) << row << ", line " << i;
          }
        }
      }
    }
  }
}

TEST(LineMeterTest, CountsAndMeasuresTheLinesOfAnyChunking) {
  for (const auto& [name, input] : splitInputs()) {
    LineTable table(input);
    ASSERT_TRUE(table.fill().ok()) << name;
    uint64_t longest = 0;
    // The newline is counted for an open last line too, as LineMeter does; for the empty input the
    // result stays 0.
    for (size_t i = 0; i < table.count(); ++i)
      longest = std::max<uint64_t>(longest, table.line(i).size() + 1);
    for (size_t chunk : kChunkSizes) {
      LineMeter meter;
      // An empty view has a null pointer; adding it must change nothing, even before the first
      // byte.
      meter.add({});
      for (size_t at = 0; at < input.size(); at += chunk) {
        meter.add(std::string_view(input).substr(at, chunk));
      }
      EXPECT_EQ(meter.lines(), table.count()) << name << ", chunks of " << chunk;
      EXPECT_EQ(meter.longest(), longest) << name << ", chunks of " << chunk;
    }
  }
}

TEST_F(LineStreamTest, CountsTheLinesOfTheWholeFile) {
  for (const auto& [name, input] : splitInputs()) {
    LineTable table(input);
    Source source = sourceOf(input);
    // The size named beforehand does not limit the count.
    source.bytes = 1;
    uint64_t lines = 0;
    ASSERT_TRUE(countLines(source, lines).ok()) << name;
    EXPECT_EQ(lines, table.count()) << name;
    EXPECT_EQ(source.bytes, input.size()) << name;
  }
}

TEST_F(LineStreamTest, DropsWhatItReadFromThePageCacheWhenAsked) {
  if (folderInMemory(dir_)) GTEST_SKIP() << "the folder is in memory: its pages stay";
  // 64 pages of lines, on the disk and in the cache; read whole, or as
  // two extents with the 16 pages between them left out of the source.
  std::string input;
  while (input.size() < 64 * 4096) input += "a line of the input\n";
  input.resize(64 * 4096);
  const std::string path = put("in", input);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fsync(fd), 0);
  struct Case {
    const char* name;
    std::vector<Extent> extents;
    size_t leftCached;  // pages of the file no read of the source touches
  };
  const Case cases[] = {
      {"the whole file", {}, 0},
      {"two extents", {{0, 24 * 4096, 0}, {40 * 4096, 24 * 4096, 24 * 4096}}, 16}};
  for (const Case& c : cases) {
    for (bool drop : {false, true}) {
      // Every page in the cache again.
      std::vector<char> all(input.size());
      ASSERT_EQ(pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
      ASSERT_EQ(cachedPages(path), 64u) << c.name;
      Source source;
      source.fd = fd;
      source.extents = c.extents;
      source.dropAfterRead = drop;
      uint64_t lines = 0;
      ASSERT_TRUE(countLines(source, lines, 8192).ok()) << c.name;
      EXPECT_EQ(source.bytes, c.extents.empty() ? input.size() : 48u * 4096) << c.name;
      EXPECT_EQ(cachedPages(path), drop ? c.leftCached : 64u) << c.name << ", drop " << drop;
    }
  }
  close(fd);
}

// A source with a descriptor that reads around the page cache reads the
// whole blocks of each piece through it, where the piece lies on a block
// in the file and in memory, and the rest through the cache: the same
// bytes either way, and only the pages read through the cache cached.
TEST_F(LineStreamTest, ReadsWholeBlocksAroundThePageCache) {
  constexpr size_t kBlock = ScratchFile::kDirectBlock;
  if (sysconf(_SC_PAGESIZE) != static_cast<long>(kBlock)) GTEST_SKIP() << "pages are not blocks";
  if (folderInMemory(dir_)) GTEST_SKIP() << "the folder is in memory: every page stays";
  std::string file(16 * kBlock + 300, '?');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + (i / 97) % 26);
  const std::string path = put("in", file);
  const int fd = open(path.c_str(), O_RDONLY);
  const int direct = open(path.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  if (direct < 0) GTEST_SKIP() << "the file system here takes no O_DIRECT";
  ASSERT_EQ(fsync(fd), 0);
  // No read-ahead: a read through the cache takes just its own pages.
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
  const uint64_t k = kBlock;
  struct Case {
    const char* name;
    std::vector<Extent> extents;  // none: the file from its start
    uint64_t from, size;          // the read
    size_t shift;                 // of the memory read into, from a block
    std::vector<size_t> cached;   // the pages read through the cache
  };
  const Case cases[] = {
      {"the whole file", {}, 0, 16 * k + 300, 0, {16}},
      {"from a block into memory off one", {}, k, 3 * k, 8, {1, 2, 3}},
      {"from within a block", {}, 100, 3 * k, 0, {0, 1, 2, 3}},
      {"a block and a bit", {}, 2 * k, k + 10, 0, {3}},
      {"extents on blocks", {{4 * k, 2 * k, 0}, {k, k + 50, 2 * k}}, 0, 3 * k + 50, 0, {2}},
      {"an extent off its block, then one on",
       {{2 * k + 10, k, 0}, {8 * k, 2 * k, k}},
       0,
       3 * k,
       0,
       {2, 3}},
      {"from within an extent", {{3 * k, 4 * k, 0}}, k, 2 * k, 0, {}},
  };
  void* memory = aligned_alloc(kBlock, 20 * kBlock);
  ASSERT_NE(memory, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(cachedPages(path), 0u);
    Source source;
    source.fd = fd;
    source.directFd = direct;
    source.extents = c.extents;
    std::string whole;
    for (const Extent& e : c.extents) whole += file.substr(e.offset, e.size);
    const std::string expected = (c.extents.empty() ? file : whole).substr(c.from, c.size);
    char* into = static_cast<char*>(memory) + c.shift;
    ASSERT_EQ(source.readFull(into, c.size, c.from), static_cast<ssize_t>(expected.size()));
    EXPECT_TRUE(std::string(into, expected.size()) == expected);
    const std::vector<bool> resident = residentPages(fd);
    std::vector<size_t> cached;
    for (size_t page = 0; page < resident.size(); ++page)
      if (resident[page]) cached.push_back(page);
    EXPECT_EQ(cached, c.cached);
  }
  free(memory);
  close(direct);
  close(fd);
}

TEST_F(LineStreamTest, StopsAtTheFirstFault) {
  struct Case {
    const char* name;
    bool scratch;
    bool unreadable;  // the source's descriptor is not open
    // UINT64_MAX is a line that never comes, for the cases where the read itself fails.
    uint64_t failAt;  // the line whose take fails
    FileStatus expected;
  } cases[] = {
      {"the input cannot be read", false, true, UINT64_MAX, FileStatus::readError(EBADF)},
      {"a scratch file cannot be read", true, true, UINT64_MAX, FileStatus::scratchError(EBADF)},
      {"a line cannot be taken", false, false, 2, FileStatus::scratchError(ENOSPC)},
  };
  for (const Case& c : cases) {
    for (size_t chunk : kChunkSizes) {
      Source source = sourceOf("a\nb\nc\nd\n");
      // Only the copy in `source` is changed; the fixture keeps its own descriptor and closes it
      // later.
      if (c.unreadable) source.fd = -1;
      source.scratch = c.scratch;
      uint64_t calls = 0;
      auto take = [&](uint64_t line, const char*, uint64_t, uint64_t) {
        ++calls;
        return line == c.failAt ? c.expected : FileStatus();
      };
      // Both are set only when eachLine() succeeds, so they are not compared here.
      uint64_t seen = 0;
      uint64_t lines = 0;
      FileStatus status = eachLine(source, chunk, UINT64_MAX, take, seen, lines);
      EXPECT_EQ(status.fault, c.expected.fault) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(status.error, c.expected.error) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(calls, std::min<uint64_t>(c.failAt + 1, c.unreadable ? 0 : 4))
          << c.name << ", chunks of " << chunk;
    }
  }
}

TEST_F(LineStreamTest, CopiesWhatIsLeftToReadAndMeasuresIt) {
  const std::string input = "first\nsecond line\nlast";
  // Offset 6 is just past "first\n", so the copy begins at a line's start and loses exactly one
  // line. The longest is "second line" either way: 11 bytes and its newline make 12.
  for (uint64_t offset : {uint64_t{0}, uint64_t{6}}) {
    Source source = sourceOf(input);
    ScratchFile copy;
    ASSERT_TRUE(copy.create(dir_).ok());
    LineMeter meter;
    ASSERT_TRUE(copyStream(source.fd, offset, copy, meter).ok()) << "from " << offset;
    const std::string rest = input.substr(static_cast<size_t>(offset));
    EXPECT_EQ(copy.size(), rest.size()) << "from " << offset;
    std::string copied(rest.size(), '\0');
    EXPECT_EQ(pread(copy.descriptor(), copied.data(), copied.size(), 0),
              static_cast<ssize_t>(copied.size()));
    EXPECT_EQ(copied, rest) << "from " << offset;
    EXPECT_EQ(meter.lines(), offset == 0 ? 3u : 2u) << "from " << offset;
    EXPECT_EQ(meter.longest(), 12u) << "from " << offset;
  }
  // A pipe is read from where it stands.
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  ASSERT_EQ(write(pipes[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The copy ends only when the pipe reports its end, which needs every writing descriptor closed;
  // otherwise the read would wait forever. The few bytes written before fit in the pipe without a
  // reader.
  close(pipes[1]);
  ScratchFile copy;
  ASSERT_TRUE(copy.create(dir_).ok());
  LineMeter meter;
  ASSERT_TRUE(copyStream(pipes[0], kAtPosition, copy, meter).ok());
  close(pipes[0]);
  EXPECT_EQ(copy.size(), input.size());
  EXPECT_EQ(meter.lines(), 3u);
  // A descriptor that is not open cannot be read.
  EXPECT_EQ(copyStream(-1, 0, copy, meter).fault, FileStatus::kRead);
}

}  // namespace
