#include "external/window_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "testing/external_inputs.h"
#include "testing/test_folder.h"

namespace {

using Kind = std::function<LineKind(uint64_t line, uint64_t place)>;

// Lines are 16 bytes at most with their newline, lest they go straight
// from the input.
constexpr uint64_t kLargeLine = 16;

// The output of the reference order of `lines` under `places`, with each
// of `inserts` (sorted by place) before the place it names, and those past
// the last place at the end.
template <typename Index>
std::string expectedOutput(const std::vector<InputLine>& lines, const std::vector<Index>& places,
                           const std::vector<std::pair<uint64_t, std::string>>& inserts) {
  std::vector<const std::string*> order(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) order[places[i]] = &lines[i].bytes;
  std::string out;
  size_t next = 0;
  for (uint64_t p = 0; p < order.size(); ++p) {
    while (next < inserts.size() && inserts[next].first == p) out += inserts[next++].second + "\n";
    out += *order[p] + "\n";
  }
  while (next < inserts.size()) out += inserts[next++].second + "\n";
  return out;
}

class WindowWriterTest : public TestFolder {
 protected:
  void TearDown() override {
    closeInput();
    TestFolder::TearDown();
  }

  void closeInput() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Scatters `input` by `places` under `layout` into `out`, from `source`:
  // the file the input is put in, or, when `copy` is given, a scratch
  // copy of it that the buckets share, as the plan scatters a copy.
  template <typename Index>
  void scatterInput(const std::string& input, const std::vector<Index>& places,
                    const ExternalLayout& layout, Source& source, ScratchFile* copy,
                    Scattered& out) {
    if (copy != nullptr) {
      ASSERT_TRUE(copy->create(dir_).ok());
      ASSERT_TRUE(copy->append(input).ok());
      copy->rewind();
      source = {copy->descriptor(), input.size(), true, {}};
      out.shared = copy;
    } else {
      closeInput();
      fd_ = open(put("in", input).c_str(), O_RDONLY);
      ASSERT_GE(fd_, 0);
      source = {fd_, input.size(), false, {}};
    }
    out.layout = layout;
    const FileStatus status = scatter(source, std::span<const Index>(places), dir_, out);
    ASSERT_TRUE(status.ok()) << "fault " << status.fault << ", error " << status.error;
  }

  // Writes the windows of `out` to `path`, and commits it if all went well.
  template <typename Index>
  static FileStatus gather(Scattered& out, uint64_t places, std::span<const PlacedLine> inserts,
                           const ExternalOptions& options, const std::string& path) {
    OutputFile output;
    FileStatus status = output.openFile(path.c_str(), {});
    if (status.ok()) status = output.begin();
    if (status.ok()) status = writeWindows<Index>(output, options, out, places, inserts);
    if (status.ok()) status = output.commit();
    return status;
  }

  // Puts each of `texts` on a line of the file "inserted", and names
  // them as large lines of `inserted` before `places`.
  std::vector<PlacedLine> insertsAt(const std::vector<uint64_t>& places,
                                    std::vector<std::pair<uint64_t, std::string>>& texts,
                                    Source& inserted) {
    std::string file;
    std::vector<PlacedLine> inserts;
    for (size_t k = 0; k < places.size(); ++k) {
      const std::string text = "inserted " + std::to_string(k) + std::string(40 + k, 'I');
      inserts.push_back({places[k], {&inserted, file.size(), text.size()}});
      texts.push_back({places[k], text});
      file += text + "\n";
    }
    if (insertedFd_ < 0) insertedFd_ = open(put("inserted", file).c_str(), O_RDONLY);
    inserted = {insertedFd_, file.size(), false, {}};
    return inserts;
  }

  std::string outPath() const { return dir_ + "/out"; }

  int fd_ = -1;
  int insertedFd_ = -1;
};

// Bucket by bucket, each line goes out at its place, and each large line
// and each line inserted before its own, whatever the windows' edges.
TEST_F(WindowWriterTest, WritesTheReferenceOrderWindowByWindow) {
  const Kind shortOnes = [](uint64_t, uint64_t) { return LineKind::kShort; };
  struct Case {
    const char* name;
    size_t lines;
    uint64_t windowLines;
    Kind kind;  // of line i, at place p
    bool newlineAtEnd = true;
    std::vector<uint64_t> inserts = {};  // places, sorted
    unsigned workers = 1;
    size_t batchBytes = 4096;
    size_t bufferBytes = 0;  // of each bucket's lines and offsets, in whole blocks; 0: a few
                             // lines' worth
  } cases[] = {
      {"empty input", 0, 4, shortOnes},
      {"empty input, a line inserted", 0, 4, shortOnes, true, {0}},
      {"one line without a newline", 1, 4, shortOnes, false},
      {"windows of one line", 15, 1, shortOnes},
      {"one window for all", 20, 20, shortOnes},
      {"lines that exactly fill every window", 24, 6, shortOnes},
      {"a last window short of its size", 23, 6, shortOnes, false},
      {"empty lines and lines that just fit", 40, 7,
       [](uint64_t i, uint64_t) { return i % 2 ? LineKind::kEmpty : LineKind::kFull; }},
      {"large lines at the first place of every window", 30, 6,
       [](uint64_t, uint64_t p) { return p % 6 == 0 ? LineKind::kHuge : LineKind::kShort; }},
      {"large lines at the last place of every window", 29, 6,
       [](uint64_t, uint64_t p) {
         return p % 6 == 5 || p == 28 ? LineKind::kLarge : LineKind::kShort;
       }},
      {"every line large, the last without a newline", 13, 4,
       [](uint64_t i, uint64_t) { return i % 2 ? LineKind::kLarge : LineKind::kHuge; }, false},
      {"lines inserted at the ends, at a window's edge and at large lines",
       30,
       6,
       [](uint64_t, uint64_t p) {
         return p % 6 == 0 || p == 13 ? LineKind::kHuge : LineKind::kShort;
       },
       true,
       {0, 0, 6, 7, 13, 13, 29, 30, 30}},
      {"many windows, four writers, small batches",
       3000,
       97,
       [](uint64_t i, uint64_t p) { return static_cast<LineKind>((i * 7 + p) % 5); },
       false,
       {5, 96, 97, 1000, 2999, 3000},
       4,
       256},
      // Buckets of megabytes, written and read back around the page cache,
      // each read in stretches at once.
      {"windows of megabytes in whole blocks",
       800000,
       400000,
       shortOnes,
       true,
       {0, 400000, 800000},
       2,
       size_t{1} << 20,
       64 << 10},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> narrow = referencePlaces<uint32_t>(c.lines, 1767225600);
    const std::string input = makeInput(narrow, kLargeLine, c.kind, c.newlineAtEnd);
    const std::vector<InputLine> lines = linesOf(input);
    const bool anyLarge = std::any_of(lines.begin(), lines.end(), [](const InputLine& line) {
      return line.bytes.size() + 1 > kLargeLine;
    });
    auto check = [&](auto index, bool shared) {
      using Index = decltype(index);
      const std::string row = std::string(c.name) + (sizeof(Index) == 4 ? ", 32-bit" : ", 64-bit") +
                              (shared ? ", shared file" : ", own files");
      const std::vector<Index> places(narrow.begin(), narrow.end());
      ExternalLayout layout = smallLayout(c.lines, c.windowLines, sizeof(Index), kLargeLine, 32);
      layout.workers = c.workers;
      layout.batchBytes = c.batchBytes;
      if (c.bufferBytes > 0) {
        layout.bucketBytes = layout.offsetBytes = c.bufferBytes;
        layout.wholeBlocks = true;
        layout.readBytes = c.bufferBytes;
      }
      Source source;
      ScratchFile copy;
      Scattered out;
      scatterInput(input, places, layout, source, shared ? &copy : nullptr, out);
      Source inserted;
      std::vector<std::pair<uint64_t, std::string>> texts;
      const std::vector<PlacedLine> inserts = insertsAt(c.inserts, texts, inserted);
      Progress progress;
      progress.begin("writing the lines", c.lines);
      const ExternalOptions options{0, dir_, c.workers, &progress};
      const FileStatus status = gather<Index>(out, c.lines, inserts, options, outPath());
      ASSERT_TRUE(status.ok()) << row << ": fault " << status.fault << ", error " << status.error;
      EXPECT_TRUE(contents(outPath()) == expectedOutput(lines, places, texts)) << row;
      EXPECT_EQ(progress.read().done, c.lines) << row;
      // A bucket's own file is closed once its window is out; a shared one
      // stays for the caller.
      for (size_t w = 0; w < out.files.size(); ++w) {
        EXPECT_EQ(out.files[w].descriptor(), -1) << row << ", window " << w;
      }
      if (shared) {
        EXPECT_GE(copy.descriptor(), 0) << row;
      }
      close(insertedFd_);
      insertedFd_ = -1;
    };
    check(uint32_t{}, false);
    check(uint64_t{}, false);
    // Large lines are copied from the source when written: a copy the
    // buckets wrote over no longer has them.
    if (!anyLarge) {
      check(uint32_t{}, true);
      check(uint64_t{}, true);
    }
  }
}

// From a window memory that holds every window down to one too small to
// scatter any of them again: each gives the reference order, or fails for
// want of memory. A missing scratch folder tells which it was: a window
// scattered again needs one, a window held in memory does not. Once every
// window is held, a larger memory holds them too; a window scattered again
// may still fail in more memory than one that worked, when its own windows
// turn out too large and too small to be scattered once more.
TEST_F(WindowWriterTest, AWindowTooLargeForItsMemoryIsScatteredAgain) {
  constexpr size_t kLines = 10000;
  constexpr uint64_t kWindowLines = 2000;
  struct Case {
    const char* name;
    Kind kind;
    uint64_t inputLarge;  // the largeLine the input is made for
    uint64_t largeLine;   // the layout's
    uint64_t fromMemory, toMemory, step;
  } cases[] = {
      // A window is held without the places of its large lines once they
      // are known, in less memory than it is read ahead in. Its other
      // lines are long enough that it is scattered again in less memory
      // still, beside its offsets as read and its places.
      {"a quarter of the places large lines",
       [](uint64_t i, uint64_t) { return i % 4 == 1 ? LineKind::kHuge : LineKind::kFull; }, 32, 32,
       28 << 10, 92 << 10, 2048},
      // Lines that fit the buckets of the scatter but not those of the
      // window's own: they go out straight from the bucket.
      {"lines large only in a window scattered again",
       [](uint64_t i, uint64_t) { return i % 50 == 7 ? LineKind::kHuge : LineKind::kShort; }, 150,
       8192, 28 << 10, 196 << 10, 8192},
  };
  enum Outcome { kOutOfMemory, kScatteredAgain, kHeld };
  const char* const kOutcomes[] = {"out of memory", "scattered again", "held"};
  const std::vector<uint32_t> places = referencePlaces<uint32_t>(kLines, 42);
  for (const Case& c : cases) {
    const std::string input = makeInput(places, c.inputLarge, c.kind);
    const std::string expected = expectedOutput(linesOf(input), places, {});
    std::vector<Outcome> seen;
    for (uint64_t memory = c.fromMemory; memory <= c.toMemory; memory += c.step) {
      const std::string row = std::string(c.name) + ", window memory " + std::to_string(memory);
      // Without a scratch folder first, and with one when it was needed.
      Outcome outcome = kHeld;
      for (bool folder : {false, true}) {
        ExternalLayout layout = smallLayout(kLines, kWindowLines, 4, c.largeLine, 4096);
        layout.windowMemory = memory;
        layout.bucketBytes = 16384;
        layout.offsetBytes = 1024;
        Source source;
        Scattered out;
        scatterInput(input, places, layout, source, nullptr, out);
        Progress progress;
        progress.begin("writing the lines", kLines);
        const ExternalOptions options{0, folder ? dir_ : dir_ + "/missing", 2, &progress};
        const FileStatus status = gather<uint32_t>(out, kLines, {}, options, outPath());
        if (status.fault == FileStatus::kMemory) {
          outcome = kOutOfMemory;
          break;
        }
        if (!folder && status.fault == FileStatus::kScratch && status.error == ENOENT) {
          outcome = kScatteredAgain;
          continue;
        }
        ASSERT_TRUE(status.ok()) << row << ": fault " << status.fault << ", error " << status.error;
        ASSERT_TRUE(contents(outPath()) == expected) << row;
        // The lines of a window scattered again are counted once.
        EXPECT_EQ(progress.read().done, kLines) << row;
        break;
      }
      ASSERT_TRUE(seen.empty() || seen.back() != kHeld || outcome == kHeld)
          << row << ": " << kOutcomes[outcome] << " after " << kOutcomes[seen.back()];
      seen.push_back(outcome);
    }
    EXPECT_EQ(seen.front(), kOutOfMemory) << c.name << ": the least memory of the sweep";
    EXPECT_EQ(seen.back(), kHeld) << c.name << ": the most memory of the sweep";
    EXPECT_NE(std::find(seen.begin(), seen.end(), kScatteredAgain), seen.end())
        << c.name << ": no window memory of the sweep had a window scattered again";
  }
}

// A window's large lines take no memory while it is held: once their
// places are known, a window is held in the memory of its bucket's bytes,
// its line table (8 bytes a line) and its offsets as read and as placed,
// and scattered again in less.
TEST_F(WindowWriterTest, AWindowIsHeldWithoutThePlacesOfItsLargeLines) {
  // Enough lines that a held window's memory, less its offsets as read and
  // its places, still holds a scatter of its lines.
  constexpr size_t kLines = 8000;
  const std::vector<uint32_t> places = referencePlaces<uint32_t>(kLines, 9);
  const std::string input = makeInput(places, kLargeLine, [](uint64_t i, uint64_t) {
    return i % 4 == 1 ? LineKind::kHuge : LineKind::kShort;
  });
  const std::string expected = expectedOutput(linesOf(input), places, {});
  struct Case {
    const char* name;
    int64_t spare;  // bytes of memory beyond those of a held window
    bool held;
  } cases[] = {
      {"held with a little to spare", 64, true},
      {"a little short: scattered again", -64, false},
  };
  for (const Case& c : cases) {
    Source source;
    Scattered out;
    scatterInput(input, places, smallLayout(kLines, kLines, 4, kLargeLine, 4096), source, nullptr,
                 out);
    const Bucket& bucket = out.buckets.at(0);
    // Far less than the window would take with the places of its large
    // lines (4 bytes each, a quarter of them).
    out.layout.windowMemory = bucket.bytes + (8 + 4 + 4) * bucket.lines + c.spare;
    // Without a scratch folder, a window scattered again fails.
    const ExternalOptions options{0, dir_ + "/missing", 1, nullptr};
    const FileStatus status = gather<uint32_t>(out, kLines, {}, options, outPath());
    if (c.held) {
      ASSERT_TRUE(status.ok()) << c.name << ": fault " << status.fault << ", error "
                               << status.error;
      EXPECT_TRUE(contents(outPath()) == expected) << c.name;
    } else {
      EXPECT_EQ(status.fault, FileStatus::kScratch) << c.name;
      EXPECT_EQ(status.error, ENOENT) << c.name;
    }
  }
}

// A read or a write that fails comes back as the fault of the file it
// failed on: the output's, a scratch file's, or the input's, for the large
// lines read from it.
TEST_F(WindowWriterTest, AFailedReadOrWriteIsTheFaultOfItsFile) {
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  int pipes[2] = {-1, -1};
  // Writes `bytes` over those of `bucket` from `at` on, within its first
  // part (a full part listed by number, or an extent).
  auto overwrite = [](const Bucket& bucket, uint64_t at, const void* bytes, size_t size) {
    const std::vector<Extent> parts = bucketExtents(bucket);
    ASSERT_FALSE(parts.empty());
    ASSERT_GE(parts[0].size, at + size);
    ASSERT_EQ(
        pwrite(bucket.file->descriptor(), bytes, size, static_cast<off_t>(parts[0].offset + at)),
        static_cast<ssize_t>(size));
  };
  // Gives the second line of window `w` the offset of its first.
  auto sameOffset = [&](Scattered& out, size_t w) {
    const std::vector<Extent> parts = bucketExtents(out.offsets[w]);
    ASSERT_FALSE(parts.empty());
    uint32_t first;
    ASSERT_EQ(pread(out.offsetFile.descriptor(), &first, 4, static_cast<off_t>(parts[0].offset)),
              4);
    overwrite(out.offsets[w], 4, &first, 4);
  };
  using Damage = std::function<void(Scattered&, Source & input, std::string & path)>;
  struct Case {
    const char* name;
    Damage damage;
    FileStatus::Fault fault;
    int error;
  } cases[] = {
      {"the output is a full device",
       [](Scattered&, Source&, std::string& path) { path = "/dev/full"; }, FileStatus::kWrite,
       ENOSPC},
      {"the output is a pipe with no reader",
       [&](Scattered&, Source&, std::string& path) {
         ASSERT_EQ(pipe(pipes), 0);
         close(pipes[0]);
         path = "/dev/fd/" + std::to_string(pipes[1]);
       },
       FileStatus::kWrite, EPIPE},
      // The first window is read before the writing begins, a later one
      // while the one before it is written.
      {"the first bucket is short",
       [](Scattered& out, Source&, std::string&) {
         ASSERT_EQ(
             ftruncate(out.files[0].descriptor(), static_cast<off_t>(out.buckets[0].bytes - 1)), 0);
       },
       FileStatus::kScratch, EIO},
      {"a later bucket is short",
       [](Scattered& out, Source&, std::string&) {
         ASSERT_EQ(ftruncate(out.files[3].descriptor(), 0), 0);
       },
       FileStatus::kScratch, EIO},
      {"a bucket holds a line more than was sent to it",
       [&](Scattered& out, Source&, std::string&) { overwrite(out.buckets[2], 1, "\n", 1); },
       FileStatus::kScratch, EIO},
      {"a bucket of offsets is short",
       [](Scattered& out, Source&, std::string&) { out.offsets[4].bytes -= 4; },
       FileStatus::kScratch, EIO},
      {"a line of a bucket at a large line's place",
       [](Scattered& out, Source&, std::string&) {
         // One line more in its bucket, and its offset in the offsets'.
         const PlacedLine& large = out.large.at(0);
         const uint64_t w = large.place / 10;
         Bucket& bucket = out.buckets[w];
         const uint64_t end = out.files[w].size();
         ASSERT_TRUE(out.files[w].append("extra\n").ok());
         bucket.extents.push_back({end, 6, bucket.bytes});
         bucket.bytes += 6;
         ++bucket.lines;
         Bucket& offsets = out.offsets[w];
         const uint32_t offset = static_cast<uint32_t>(large.place % 10);
         const uint64_t at = out.offsetFile.size();
         ASSERT_TRUE(out.offsetFile.append({reinterpret_cast<const char*>(&offset), 4}).ok());
         offsets.extents.push_back({at, 4, offsets.bytes});
         offsets.bytes += 4;
       },
       FileStatus::kScratch, EIO},
      // Windows 0 to 2 have a large line each, the others none.
      {"two lines of a bucket at one offset",
       [&](Scattered& out, Source&, std::string&) { sameOffset(out, 1); }, FileStatus::kScratch,
       EIO},
      {"two lines of a bucket at one offset, in a window without large lines",
       [&](Scattered& out, Source&, std::string&) { sameOffset(out, 4); }, FileStatus::kScratch,
       EIO},
      {"an offset past its window",
       [&](Scattered& out, Source&, std::string&) {
         const uint32_t past = 10;
         overwrite(out.offsets[0], 0, &past, 4);
       },
       FileStatus::kScratch, EIO},
      {"an offset past its window, in a window without large lines",
       [&](Scattered& out, Source&, std::string&) {
         const uint32_t past = 10;
         overwrite(out.offsets[5], 4, &past, 4);
       },
       FileStatus::kScratch, EIO},
      {"the input of the large lines shrank",
       [](Scattered&, Source& input, std::string&) { ASSERT_EQ(ftruncate(input.fd, 3), 0); },
       FileStatus::kShrank, 0},
      {"the input of the large lines cannot be read",
       [this](Scattered&, Source& input, std::string&) { input.fd = open(dir_.c_str(), O_RDONLY); },
       FileStatus::kRead, EISDIR},
      {"the scratch copy of the large lines cannot be read",
       [this](Scattered&, Source& input, std::string&) {
         input.fd = open(dir_.c_str(), O_RDONLY);
         input.scratch = true;
       },
       FileStatus::kScratch, EISDIR},
  };
  const std::vector<uint32_t> places = referencePlaces<uint32_t>(60, 8);
  const std::string input = makeInput(places, kLargeLine, [](uint64_t, uint64_t p) {
    return p % 10 == 4 && p < 30 ? LineKind::kHuge : LineKind::kShort;
  });
  for (const Case& c : cases) {
    Source source;
    Scattered out;
    scatterInput(input, places, smallLayout(60, 10, 4, kLargeLine, 32), source, nullptr, out);
    // Opened for writing: the input of the large lines is cut short.
    closeInput();
    fd_ = open((dir_ + "/in").c_str(), O_RDWR);
    source.fd = fd_;
    std::string path = outPath();
    c.damage(out, source, path);
    const ExternalOptions options{0, dir_, 1, nullptr};
    const FileStatus status = gather<uint32_t>(out, places.size(), {}, options, path);
    EXPECT_EQ(status.fault, c.fault) << c.name;
    EXPECT_EQ(status.error, c.error) << c.name;
    if (source.fd != fd_) close(source.fd);
    if (pipes[1] >= 0) close(pipes[1]);
    pipes[1] = -1;
  }
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
