#include "external/scatter.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "testing/external_inputs.h"
#include "testing/test_folder.h"

namespace {

// Places handed out a block of `blockLines` at a time, each block copied
// into the same buffer, so that a scatter still reading the block before
// the last reads wrong places. Records the first line each call asks for.
template <typename Index>
class BlockPlaces : public PlaceBlocks<Index> {
 public:
  BlockPlaces(const std::vector<Index>& places, size_t blockLines)
      : places_(places), blockLines_(blockLines) {}

  FileStatus next(uint64_t first, std::span<const Index>& block) override {
    asked.push_back(first);
    if (failAt == asked.size()) return failure;
    const size_t from = std::min<size_t>(static_cast<size_t>(first), places_.size());
    const size_t to = emptyAt == asked.size() ? from : std::min(places_.size(), from + blockLines_);
    buffer_.assign(blockLines_, static_cast<Index>(0x5A5A5A5A));
    std::copy(places_.begin() + from, places_.begin() + to, buffer_.begin());
    block = std::span<const Index>(buffer_.data(), to - from);
    return {};
  }

  std::vector<uint64_t> asked;
  // The call (counted from 1) that fails with `failure`, or gives an
  // empty block; 0 for none.
  size_t failAt = 0;
  FileStatus failure;
  size_t emptyAt = 0;

 private:
  const std::vector<Index>& places_;
  const size_t blockLines_;
  std::vector<Index> buffer_;
};

// The offsets of a bucket of offsets, as the gather reads them.
template <typename Index>
std::vector<uint64_t> offsetsIn(const Bucket& bucket) {
  const std::string bytes = bucketContents(bucket);
  std::vector<uint64_t> offsets(bytes.size() / sizeof(Index));
  for (size_t k = 0; k < offsets.size(); ++k) {
    Index value;
    std::memcpy(&value, bytes.data() + k * sizeof(Index), sizeof value);
    offsets[k] = value;
  }
  return offsets;
}

// What a row of the table varies besides its input.
struct ScatterRun {
  size_t readBytes;
  bool shared;        // the buckets write over the source's own scratch copy
  size_t blockLines;  // places given a block at a time; 0: all at once
};

class ScatterTest : public TestFolder {
 protected:
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    TestFolder::TearDown();
  }

  // `input` as the source of a scatter: the file it is put in, or, when
  // `copy` is set, a scratch copy of it in `copy`, which the buckets then
  // share, written over from its start as the plan does.
  Source sourceOf(const std::string& input, ScratchFile* copy = nullptr) {
    if (copy != nullptr) {
      EXPECT_TRUE(copy->create(dir_).ok());
      EXPECT_TRUE(copy->append(input).ok());
      copy->rewind();
      return {copy->descriptor(), input.size(), true, {}};
    }
    if (fd_ >= 0) close(fd_);
    fd_ = open(put("in", input).c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
    return {fd_, input.size(), false, {}};
  }

  // Scatters `input` under the places the reference order gives its lines,
  // in windows of `windowLines`, and checks each bucket and each large line
  // against what the lines and their places say they must be.
  template <typename Index>
  void checkScatter(const std::string& row, const std::string& input,
                    const std::vector<Index>& places, uint64_t windowLines, uint64_t largeLine,
                    const ScatterRun& run) {
    const std::vector<InputLine> lines = linesOf(input);
    ASSERT_EQ(lines.size(), places.size()) << row;
    Scattered out;
    out.layout = smallLayout(lines.size(), windowLines, sizeof(Index), largeLine, run.readBytes);
    ScratchFile copy;
    const Source source = sourceOf(input, run.shared ? &copy : nullptr);
    if (run.shared) out.shared = &copy;
    BlockPlaces<Index> blocks(places, run.blockLines);
    const FileStatus status = run.blockLines == 0
                                  ? scatter(source, std::span<const Index>(places), dir_, out)
                                  : scatter(source, blocks, places.size(), dir_, out);
    ASSERT_TRUE(status.ok()) << row << ": fault " << status.fault << ", error " << status.error;

    // Each window's lines in input order, and their offsets in the window.
    const uint64_t windows = out.layout.windows;
    std::vector<std::string> bytes(windows);
    std::vector<std::vector<uint64_t>> offsets(windows);
    std::vector<uint64_t> counts(windows, 0);
    std::vector<std::pair<uint64_t, uint64_t>> large;  // place, line
    for (uint64_t i = 0; i < lines.size(); ++i) {
      const uint64_t p = places[i];
      if (lines[i].bytes.size() + 1 > largeLine) {
        large.push_back({p, i});
        continue;
      }
      const uint64_t w = p / windowLines;
      bytes[w] += lines[i].bytes + "\n";
      offsets[w].push_back(p % windowLines);
      ++counts[w];
    }
    std::sort(large.begin(), large.end());

    ASSERT_EQ(out.buckets.size(), windows) << row;
    ASSERT_EQ(out.offsets.size(), windows) << row;
    EXPECT_EQ(out.files.size(), run.shared ? 0 : windows) << row;
    for (uint64_t w = 0; w < windows; ++w) {
      const Bucket& bucket = out.buckets[w];
      EXPECT_EQ(bucket.file, run.shared ? &copy : &out.files[w]) << row << ", window " << w;
      EXPECT_EQ(bucket.lines, counts[w]) << row << ", window " << w;
      EXPECT_EQ(bucket.bytes, bytes[w].size()) << row << ", window " << w;
      EXPECT_TRUE(bucketContents(bucket) == bytes[w]) << row << ", window " << w;
      EXPECT_EQ(bucket.buffer, nullptr) << row << ", window " << w;
      EXPECT_EQ(out.offsets[w].file, &out.offsetFile) << row << ", window " << w;
      EXPECT_EQ(offsetsIn<Index>(out.offsets[w]), offsets[w]) << row << ", window " << w;
    }
    ASSERT_EQ(out.large.size(), large.size()) << row;
    for (size_t k = 0; k < large.size(); ++k) {
      const PlacedLine& got = out.large[k];
      const InputLine& line = lines[large[k].second];
      EXPECT_EQ(got.place, large[k].first) << row << ", large line " << k;
      EXPECT_EQ(got.line.source, &source) << row << ", large line " << k;
      EXPECT_EQ(got.line.offset, line.offset) << row << ", large line " << k;
      EXPECT_EQ(got.line.length, line.bytes.size()) << row << ", large line " << k;
    }
    if (run.blockLines > 0) {
      // Each block asked for begins at the line after the last one's.
      std::vector<uint64_t> firsts;
      for (uint64_t first = 0; first < places.size(); first += run.blockLines)
        firsts.push_back(first);
      EXPECT_EQ(blocks.asked, firsts) << row;
    }
  }

  int fd_ = -1;
};

// Lines are 16 bytes at most with their newline, lest they go straight
// from the input.
constexpr uint64_t kLargeLine = 16;

TEST_F(ScatterTest, SendsEachLineToTheBucketOfItsWindowAtItsOffset) {
  using Kind = std::function<LineKind(uint64_t line, uint64_t place)>;
  const Kind shortOnes = [](uint64_t, uint64_t) { return LineKind::kShort; };
  struct Case {
    const char* name;
    size_t lines;
    uint64_t windowLines;
    Kind kind;  // of line i, at place p, for windows of windowLines
    bool newlineAtEnd = true;
  } cases[] = {
      {"empty input", 0, 4, shortOnes},
      {"one line without a newline", 1, 4, shortOnes, false},
      {"one window for all", 20, 20, shortOnes},
      {"a window wider than the input", 9, 50, shortOnes},
      {"windows of one line", 12, 1, shortOnes},
      {"a last window that is not full", 23, 5, shortOnes, false},
      {"empty lines", 30, 4,
       [](uint64_t i, uint64_t) { return i % 3 == 0 ? LineKind::kEmpty : LineKind::kShort; }},
      {"lines that just fit, and lines one byte over", 40, 6,
       [](uint64_t i, uint64_t) { return i % 2 == 0 ? LineKind::kFull : LineKind::kLarge; }},
      {"large lines at the first place of every window", 30, 6,
       [](uint64_t, uint64_t p) { return p % 6 == 0 ? LineKind::kHuge : LineKind::kShort; }},
      {"large lines at the last place of every window", 30, 6,
       [](uint64_t, uint64_t p) { return p % 6 == 5 ? LineKind::kLarge : LineKind::kFull; }},
      {"every line large", 25, 4,
       [](uint64_t i, uint64_t) { return i % 2 ? LineKind::kLarge : LineKind::kHuge; }},
      {"a large last line without a newline", 17, 3,
       [](uint64_t i, uint64_t) { return i == 16 ? LineKind::kHuge : LineKind::kShort; }, false},
      {"many windows and lines of every kind", 2000, 37,
       [](uint64_t i, uint64_t p) { return static_cast<LineKind>((i * 7 + p) % 5); }},
  };
  const ScatterRun runs[] = {
      // Reads shorter than a large line, and longer than many lines.
      {32, false, 0}, {4096, false, 0}, {32, true, 0},  {4096, true, 0},
      {32, false, 1}, {4096, true, 7},  {32, true, 64},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> places = referencePlaces<uint32_t>(c.lines, 20260101);
    const std::string input = makeInput(places, kLargeLine, c.kind, c.newlineAtEnd);
    const std::vector<uint64_t> widePlaces(places.begin(), places.end());
    for (const ScatterRun& run : runs) {
      const std::string row = std::string(c.name) + ", reads of " + std::to_string(run.readBytes) +
                              (run.shared ? ", shared file" : ", own files") + ", blocks of " +
                              std::to_string(run.blockLines);
      checkScatter(row + ", 32-bit", input, places, c.windowLines, kLargeLine, run);
      checkScatter(row + ", 64-bit", input, widePlaces, c.windowLines, kLargeLine, run);
    }
  }
}

// A source that is not what was counted: more or fewer bytes, more or
// fewer lines than there are places for. The input's fault, or the scratch
// copy's when the source is one.
TEST_F(ScatterTest, ASourceUnlikeItsCountFails) {
  struct Case {
    const char* name;
    std::string input;
    int64_t bytesOff;  // the source names this many bytes more than it has
    int64_t linesOff;  // there are places for this many lines more
    FileStatus::Fault fault;
  } cases[] = {
      {"shorter than counted", "a\nb\nc\n", 2, 0, FileStatus::kShrank},
      {"longer than counted", "a\nb\nc\n", -2, 0, FileStatus::kChanged},
      {"a line more than there are places", "a\nb\nc\nd", 0, -1, FileStatus::kChanged},
      {"a line less than there are places", "a\nb\nc\n", 0, 1, FileStatus::kChanged},
      {"lines but no places", "a\n", 0, -1, FileStatus::kChanged},
  };
  for (const Case& c : cases) {
    for (bool scratch : {false, true}) {
      const std::string row = std::string(c.name) + (scratch ? ", scratch copy" : ", input");
      const size_t n = linesOf(c.input).size() + c.linesOff;
      const std::vector<uint32_t> places = referencePlaces<uint32_t>(n, 3);
      ScratchFile copy;
      Source source = sourceOf(c.input, scratch ? &copy : nullptr);
      source.bytes += c.bytesOff;
      Scattered out;
      out.layout = smallLayout(n, 2, 4, kLargeLine, 4096);
      const FileStatus status = scatter(source, std::span<const uint32_t>(places), dir_, out);
      EXPECT_EQ(status.fault, scratch ? FileStatus::kScratch : c.fault) << row;
      EXPECT_EQ(status.error, scratch ? EIO : 0) << row;
    }
  }
}

TEST_F(ScatterTest, FaultsOfReadsAndScratchFilesAreReturned) {
  const std::vector<uint32_t> places = referencePlaces<uint32_t>(40, 11);
  const std::string input =
      makeInput(places, kLargeLine, [](uint64_t, uint64_t) { return LineKind::kShort; });
  ScratchFile never;  // not created: no descriptor to write to
  struct Case {
    const char* name;
    std::function<void(Source&, Scattered&, std::string& folder)> damage;
    FileStatus::Fault fault;
    int error;
  } cases[] = {
      {"a source that cannot be read",
       [this](Source& source, Scattered&, std::string&) {
         source.fd = open(dir_.c_str(), O_RDONLY);
       },
       FileStatus::kRead, EISDIR},
      {"a scratch copy that cannot be read",
       [this](Source& source, Scattered&, std::string&) {
         source.fd = open(dir_.c_str(), O_RDONLY);
         source.scratch = true;
       },
       FileStatus::kScratch, EISDIR},
      {"no folder for the buckets",
       [this](Source&, Scattered&, std::string& folder) { folder = dir_ + "/missing"; },
       FileStatus::kScratch, ENOENT},
      {"a shared file that cannot be written",
       [&never](Source&, Scattered& out, std::string&) { out.shared = &never; },
       FileStatus::kScratch, EBADF},
      // Its one write is only made once the last line is taken.
      {"a shared file that cannot be written, one buffer for all",
       [&never](Source&, Scattered& out, std::string&) {
         out.shared = &never;
         out.layout.windowLines = 40;
         out.layout.windows = 1;
         out.layout.bucketBytes = 4096;
       },
       FileStatus::kScratch, EBADF},
  };
  for (const Case& c : cases) {
    Source source = sourceOf(input);
    Scattered out;
    out.layout = smallLayout(places.size(), 3, 4, kLargeLine, 64);
    std::string folder = dir_;
    c.damage(source, out, folder);
    const FileStatus status = scatter(source, std::span<const uint32_t>(places), folder, out);
    EXPECT_EQ(status.fault, c.fault) << c.name;
    EXPECT_EQ(status.error, c.error) << c.name;
    if (source.fd != fd_) close(source.fd);
  }
}

TEST_F(ScatterTest, FaultsOfThePlacesAreReturned) {
  const std::vector<uint32_t> places = referencePlaces<uint32_t>(50, 5);
  const std::string input =
      makeInput(places, kLargeLine, [](uint64_t, uint64_t) { return LineKind::kShort; });
  struct Case {
    const char* name;
    size_t failAt;
    size_t emptyAt;
    FileStatus failure;
    FileStatus::Fault fault;
    int error;
  } cases[] = {
      {"the first block fails", 1, 0, FileStatus::outOfMemory(), FileStatus::kMemory, 0},
      {"a later block fails", 4, 0, FileStatus::scratchError(ENOSPC), FileStatus::kScratch, ENOSPC},
      {"the first block is empty", 0, 1, {}, FileStatus::kScratch, EIO},
      {"a later block is empty", 0, 3, {}, FileStatus::kScratch, EIO},
  };
  for (const Case& c : cases) {
    const Source source = sourceOf(input);
    Scattered out;
    out.layout = smallLayout(places.size(), 8, 4, kLargeLine, 64);
    BlockPlaces<uint32_t> blocks(places, 6);
    blocks.failAt = c.failAt;
    blocks.failure = c.failure;
    blocks.emptyAt = c.emptyAt;
    const FileStatus status = scatter(source, blocks, places.size(), dir_, out);
    EXPECT_EQ(status.fault, c.fault) << c.name;
    EXPECT_EQ(status.error, c.error) << c.name;
    // Nothing is asked for past the block that failed.
    EXPECT_EQ(blocks.asked.size(), std::max(c.failAt, c.emptyAt)) << c.name;
  }
}

}  // namespace
