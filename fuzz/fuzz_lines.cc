// libFuzzer target for the whole path of a run: the input block, its line
// table and line reader, the shuffle, and the writer with its output file;
// then the external plan over the same bytes in a small budget.
//
// An input is a 4-byte seed (little-endian) followed by the block to
// shuffle; an input shorter than 4 bytes is all block, with seed 0. Bits of
// the seed also pick how the block is read in, how the writer divides its
// work and where the output goes, so that every path is reachable from a
// seed alone:
//   bits 0-1   input: 0, 1 a mapped file; 2 a pipe; 3 the fuzzer's bytes
//              themselves with an InputBlock that was never opened
//   bits 2-4   writer: 0-3 the defaults; 4-7 small blocks, 0-3 workers
//   bit  5     write through the 64-bit order instead of the 32-bit one
//   bits 6-7   output: 0, 1 a new file; 2 an existing file, replaced; 3 the
//              input file itself (a new file when the input is not a file)
//   bits 8-23  the block size for writer settings 4-7; also, for the
//              external plan, the bytes of its budget past the least (by
//              16s) and of a piped input's head
//   bits 16-23 also a second delimiter for readLine
//   bits 24-25 threads for the line table and the external plan
//   bits 26-28 the umask (never taking the owner's own bits)
//   bits 29-31 set-user-id, set-group-id and sticky bits on a replaced file;
//              with output 3 over a mapped file, bit 29 makes the block
//              private and then overwrites the input file before the write
// Every result is checked against plain versions: the split written here,
// the shuffle in testing/reference_shuffle.h. On any difference the target prints
// what differed and traps, and libFuzzer keeps the input.

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The plain versions and the checks below are not what is being explored:
// kept out of the coverage feedback, their byte-by-byte loops neither slow
// the target down nor draw the fuzzer towards them.
#define NOT_EXPLORED __attribute__((no_sanitize("coverage")))
#define LINETOSS_REFERENCE_ATTRIBUTES NOT_EXPLORED

#include "external/plan.h"
#include "line_input.h"
#include "line_writer.h"
#include "output_file.h"
#include "shuffle.h"
#include "testing/reference_shuffle.h"

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("fuzz_lines: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  __builtin_trap();
}

// --- the scratch directory, one per process --------------------------------

std::string scratchDir;

void removeScratchDir() {
  if (scratchDir.empty()) return;
  if (DIR* dir = opendir(scratchDir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((scratchDir + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(scratchDir.c_str());
  scratchDir.clear();
}

const std::string& scratch() {
  if (scratchDir.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fuzz-lines-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      fail("cannot create a directory from %s", pattern.c_str());
    }
    scratchDir = pattern;
    atexit(removeScratchDir);
  }
  return scratchDir;
}

// The names in the scratch directory other than `allowed`; a temporary
// output file left behind shows up here.
std::string strayNames(const std::vector<std::string>& allowed) {
  std::string stray;
  DIR* dir = opendir(scratch().c_str());
  if (dir == nullptr) fail("cannot list %s", scratch().c_str());
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool known = false;
    for (const std::string& a : allowed) known = known || name == a;
    if (!known) stray += " " + name;
  }
  closedir(dir);
  return stray;
}

void writeFile(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create %s", path.c_str());
  while (!bytes.empty()) {
    ssize_t done = write(fd, bytes.data(), bytes.size());
    if (done <= 0) fail("cannot write %s", path.c_str());
    bytes.remove_prefix(static_cast<size_t>(done));
  }
  if (close(fd) != 0) fail("cannot close %s", path.c_str());
}

std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open %s to read it back", path.c_str());
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) fail("cannot read %s back", path.c_str());
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return bytes;
}

// Where two byte strings first differ, for a diagnosis.
NOT_EXPLORED size_t firstDifference(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// --- plain versions of what is under test ----------------------------------

// The lines of `block`: split at each `delimiter`; a delimiter at the very
// end starts no line, an empty block has none, and all other bytes stay.
NOT_EXPLORED std::vector<std::string_view> plainSplit(std::string_view block, char delimiter) {
  const char* bytes = block.data();
  const size_t size = block.size();
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) count += bytes[i] == delimiter;
  if (size > 0 && bytes[size - 1] != delimiter) ++count;
  // Filled through a pointer: the vector's own members, compiled out of
  // line with coverage, would cost more than the split itself.
  std::vector<std::string_view> lines(count);
  std::string_view* next = lines.data();
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == delimiter) {
      *next++ = std::string_view(bytes + start, i - start);
      start = i + 1;
    }
  }
  if (start < size) *next++ = std::string_view(bytes + start, size - start);
  return lines;
}

// --- the checks --------------------------------------------------------------

NOT_EXPLORED void checkReadLine(std::string_view block, char delimiter) {
  const std::vector<std::string_view> expected = plainSplit(block, delimiter);
  LineCursor cursor{block.data(), block.data() + block.size()};
  std::string_view line;
  size_t total = 0;
  size_t count = 0;
  for (;;) {
    const char* at = cursor.pos;
    size_t taken = readLine(cursor, line, delimiter);
    if (taken == 0) break;
    if (count >= expected.size()) {
      fail("readLine (delimiter %d) gave line %zu of only %zu", delimiter, count, expected.size());
    }
    const bool last = count + 1 == expected.size();
    const bool ended = !last || block.back() == delimiter;
    const std::string_view want = expected[count];
    if (line.data() != at || line != want) {
      fail("readLine (delimiter %d) line %zu: %zu bytes at offset %td, expected %zu at %td",
           delimiter, count, line.size(), line.data() - block.data(), want.size(),
           want.data() - block.data());
    }
    if (taken != line.size() + (ended ? 1 : 0)) {
      fail("readLine (delimiter %d) line %zu of %zu bytes took %zu, %s", delimiter, count,
           line.size(), taken, ended ? "ended on the delimiter" : "ended at the end");
    }
    if (cursor.pos != at + taken || cursor.end != block.data() + block.size()) {
      fail("readLine (delimiter %d) line %zu: the cursor moved %td for %zu taken", delimiter, count,
           cursor.pos - at, taken);
    }
    total += taken;
    ++count;
  }
  if (!line.empty()) fail("readLine returned 0 with a %zu-byte line", line.size());
  if (count != expected.size() || total != block.size()) {
    fail("readLine (delimiter %d) gave %zu lines taking %zu bytes; expected %zu lines, %zu bytes",
         delimiter, count, total, expected.size(), block.size());
  }
  // Once at the end it stays there.
  line = block.substr(0, block.empty() ? 0 : 1);
  if (readLine(cursor, line, delimiter) != 0 || !line.empty()) fail("readLine read past the end");
}

NOT_EXPLORED void checkTable(const LineTable& table, std::string_view block,
                             const std::vector<std::string_view>& expected) {
  if (table.count() != expected.size()) {
    fail("the table has %zu lines, expected %zu, of a %zu-byte block", table.count(),
         expected.size(), block.size());
  }
  uint64_t total = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    std::string_view got = table.line(i);
    // No line is copied: each one must be the very bytes of the block.
    if (got.data() != expected[i].data() || got.size() != expected[i].size()) {
      fail("table line %zu: %zu bytes at offset %td, expected %zu at %td", i, got.size(),
           got.data() - block.data(), expected[i].size(), expected[i].data() - block.data());
    }
    total += expected[i].size() + 1;
  }
  if (table.totalBytes() != total) {
    fail("the table counts %llu bytes, expected %llu",
         static_cast<unsigned long long>(table.totalBytes()),
         static_cast<unsigned long long>(total));
  }
}

template <typename Index>
NOT_EXPLORED std::vector<Index> checkShuffle(size_t n, uint32_t seed, const char* width) {
  std::vector<Index> order(n);
  std::iota(order.begin(), order.end(), Index{0});
  RandomSource random;
  random.seed(seed);
  shuffleLines(std::span<Index>(order), random);

  std::vector<Index> expected(n);
  std::iota(expected.begin(), expected.end(), Index{0});
  ReferenceRandom reference{seed};
  referenceShuffle(expected, reference);

  std::vector<char> seen(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (order[i] >= n || seen[order[i]]) {
      fail("%s shuffle of %zu entries, seed %u: entry %zu is %llu, not a permutation", width, n,
           seed, i, static_cast<unsigned long long>(order[i]));
    }
    seen[order[i]] = 1;
  }
  for (size_t i = 0; i < n; ++i) {
    if (order[i] != expected[i]) {
      fail("%s shuffle of %zu entries, seed %u: entry %zu is %llu, expected %llu", width, n, seed,
           i, static_cast<unsigned long long>(order[i]),
           static_cast<unsigned long long>(expected[i]));
    }
  }
  // Exactly 2n + 2 draws, or none below two entries: the generators must
  // still be in step.
  int32_t after = random.next();
  uint64_t referenceAfter = reference.next();
  if (static_cast<uint64_t>(after) != referenceAfter) {
    fail("%s shuffle of %zu entries, seed %u: made a different number of draws than %s", width, n,
         seed, n < 2 ? "none" : "2n + 2");
  }
  return order;
}

// Each line of `order`, with a newline after it.
NOT_EXPLORED std::string joinLines(const std::vector<std::string_view>& lines,
                                   const std::vector<uint32_t>& order) {
  size_t total = 0;
  for (uint32_t i : order) total += lines[i].size() + 1;
  std::string joined(total, '\0');
  char* out = joined.data();
  for (uint32_t i : order) {
    memcpy(out, lines[i].data(), lines[i].size());
    out += lines[i].size();
    *out++ = '\n';
  }
  return joined;
}

// Feeds `bytes` through a pipe, opened by name as a user would name it.
class PipeFeeder {
 public:
  explicit PipeFeeder(std::string_view bytes) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fail("cannot make a pipe");
    readEnd_ = ends[0];
    path_ = "/dev/fd/" + std::to_string(readEnd_);
    writer_ = std::thread([bytes, fd = ends[1]]() mutable {
      while (!bytes.empty()) {
        ssize_t done = write(fd, bytes.data(), bytes.size());
        if (done <= 0) break;  // the reader went away; its check will tell
        bytes.remove_prefix(static_cast<size_t>(done));
      }
      close(fd);
    });
  }
  ~PipeFeeder() {
    writer_.join();
    if (readEnd_ >= 0) close(readEnd_);
  }
  const std::string& path() const { return path_; }
  // Once the block reopened the pipe by name, the original read end goes,
  // so that no one else holds the pipe open for reading.
  void closeReadEnd() {
    close(readEnd_);
    readEnd_ = -1;
  }

 private:
  int readEnd_ = -1;
  std::string path_;
  std::thread writer_;
};

// What an input's seed picks; the table at the top of this file.
struct Settings {
  uint32_t seed;
  unsigned inputMode;
  unsigned writerMode;
  bool wide;
  unsigned outputMode;
  size_t smallPiece;
  char delimiter;
  unsigned threads;
  mode_t mask;
  mode_t specialBits;

  // The output replaces the input's own file.
  bool replacesInput() const { return outputMode == 3 && inputMode <= 1; }
  // The same, once the block was made private and its file overwritten.
  bool overwritesInput() const { return replacesInput() && ((seed >> 29) & 1); }
};

Settings settingsFor(uint32_t seed) {
  static constexpr mode_t kMasks[8] = {022, 0, 002, 027, 077, 007, 070, 020};
  return Settings{
      .seed = seed,
      .inputMode = seed & 3,
      .writerMode = (seed >> 2) & 7,
      .wide = ((seed >> 5) & 1) != 0,
      .outputMode = (seed >> 6) & 3,
      .smallPiece = (seed >> 8) & 0xFFFF,
      .delimiter = static_cast<char>((seed >> 16) & 0xFF),
      .threads = 1 + ((seed >> 24) & 3),
      .mask = kMasks[(seed >> 26) & 7],
      .specialBits = static_cast<mode_t>((seed >> 29) & 7) << 9,
  };
}

// Where a run's files go: the input's file, and the output's when it is
// not the input.
struct Paths {
  std::string in;
  std::string out;
};

// Loads `fuzzed` into `input` the way `settings` picks and checks that the
// block holds exactly those bytes; returns the block.
std::string_view loadInput(InputBlock& input, std::string_view fuzzed, const Settings& settings,
                           const Paths& paths) {
  std::string_view block = fuzzed;
  if (settings.inputMode == 3) {
    // Never opened: its block is empty and it can never be damaged.
  } else if (settings.inputMode == 2) {
    PipeFeeder feeder(fuzzed);
    FileStatus opened = input.openPath(feeder.path().c_str());
    if (!opened.ok()) {
      fail("opening %s failed: fault %d, errno %d", feeder.path().c_str(), opened.fault,
           opened.error);
    }
    feeder.closeReadEnd();
    FileStatus loaded = input.load();
    if (!loaded.ok()) fail("loading a pipe failed: fault %d, errno %d", loaded.fault, loaded.error);
    block = input.bytes();
  } else {
    writeFile(paths.in, fuzzed);
    struct stat st;
    if (stat(paths.in.c_str(), &st) != 0) fail("cannot stat %s", paths.in.c_str());
    FileStatus opened = input.openPath(paths.in.c_str());
    if (!opened.ok()) {
      fail("opening the input failed: fault %d, errno %d", opened.fault, opened.error);
    }
    if (!(input.id() == FileId::of(st))) {
      fail("the input's identity is not that of its file");
    }
    FileStatus loaded = input.load();
    if (!loaded.ok()) {
      fail("loading the input failed: fault %d, errno %d", loaded.fault, loaded.error);
    }
    block = input.bytes();
  }
  if (block != fuzzed) {
    fail("the loaded block (%zu bytes) differs from the input (%zu bytes) from offset %zu",
         block.size(), fuzzed.size(), firstDifference(block, fuzzed));
  }
  if (!input.health().ok()) fail("a freshly loaded input reads as damaged");
  return block;
}

// Splitting: checks readLine at newlines and at `delimiter`, and `table`,
// built from `block`, against the plain split; returns the plain lines.
std::vector<std::string_view> checkSplit(const LineTable& table, std::string_view block,
                                         char delimiter) {
  checkReadLine(block, '\n');
  checkReadLine(block, delimiter);
  std::vector<std::string_view> lines = plainSplit(block, '\n');
  checkTable(table, block, lines);
  return lines;
}

// Makes the block private and overwrites its file: the block, and the
// table over it, must stay as they were.
void checkPrivateCopy(InputBlock& input, const LineTable& table, std::string_view fuzzed,
                      const std::vector<std::string_view>& lines, const Paths& paths) {
  const std::string_view block = input.bytes();
  FileStatus copied = input.makePrivate();
  if (!copied.ok()) fail("makePrivate failed: fault %d, errno %d", copied.fault, copied.error);
  if (input.bytes().data() != block.data() || input.bytes().size() != block.size()) {
    fail("makePrivate moved the block of %zu bytes", block.size());
  }
  writeFile(paths.in, std::string(block.size() / 2, '#'));
  if (!input.health().ok()) fail("a private block reads as damaged once its file shrank");
  if (block != fuzzed) {
    fail("the private block changed with its file, from offset %zu",
         firstDifference(block, fuzzed));
  }
  checkTable(table, block, lines);
}

// The order of the lines, in both widths.
struct Orders {
  std::vector<uint32_t> narrow;
  std::vector<uint64_t> wide;
};

// Shuffling: both widths of the order of `n` lines under `seed`, each
// checked against the reference and against the other.
Orders checkShuffles(size_t n, uint32_t seed) {
  Orders orders{checkShuffle<uint32_t>(n, seed, "32-bit"),
                checkShuffle<uint64_t>(n, seed, "64-bit")};
  for (size_t i = 0; i < n; ++i) {
    if (orders.narrow[i] != orders.wide[i]) {
      fail("the 32-bit and 64-bit shuffles differ at entry %zu", i);
    }
  }
  return orders;
}

// The file the output goes to, and the mode it must end with.
struct Target {
  std::string path;
  mode_t mode;
  bool replaced;  // an existing file, whose mode is kept
};

// Sets up the output's file as `settings` pick: none, an old one with
// unusual mode bits, or the input's own file.
Target prepareTarget(const Settings& settings, const Paths& paths) {
  std::string path = paths.out;
  if (settings.replacesInput()) {
    path = paths.in;  // the input is replaced under its own mapping
  } else if (settings.outputMode == 2) {
    writeFile(paths.out, "old contents\n");
    // Bits that a new file never gets; the system may refuse set-group-id
    // to a group the process is not in, so the bits kept are read back.
    if (chmod(paths.out.c_str(), 0600 | (settings.seed & 07) | settings.specialBits) != 0) {
      fail("cannot chmod %s", paths.out.c_str());
    }
  } else {
    unlink(paths.out.c_str());
  }
  struct stat before;
  if (stat(path.c_str(), &before) == 0) return Target{path, before.st_mode & 07777, true};
  return Target{path, static_cast<mode_t>(0664 & ~settings.mask), false};
}

// The writer's division of work as `settings` pick.
WriteOptions writeOptionsFor(const Settings& settings) {
  WriteOptions options;
  if (settings.writerMode >= 4) {
    options.workers = settings.writerMode - 4;
    const size_t most = settings.writerMode == 4 ? 64 : settings.writerMode == 5 ? 512 : 65536;
    options.batchBytes = 1 + settings.smallPiece % most;
  }
  return options;
}

// Writing: the lines of `table` in `orders` (the width `settings` picks)
// through the writer and the output file to `target`, each step required
// to succeed.
void writeOutput(const InputBlock& input, const LineTable& table, const Orders& orders,
                 const Settings& settings, const Target& target) {
  OutputFile output;
  FileStatus opened = output.openFile(target.path.c_str(), input.id());
  if (!opened.ok()) {
    fail("openFile(%s) failed: fault %d, errno %d", target.path.c_str(), opened.fault,
         opened.error);
  }
  if (output.overwritesInput()) {
    fail("openFile(%s) would write the input in place", target.path.c_str());
  }
  opened = output.begin();
  if (!opened.ok()) fail("begin failed: fault %d, errno %d", opened.fault, opened.error);
  WriteOptions options = writeOptionsFor(settings);
  options.checkInput = [&] { return input.health(); };
  FileStatus written =
      settings.wide ? writeLines(output, table, std::span<const uint64_t>(orders.wide), options)
                    : writeLines(output, table, std::span<const uint32_t>(orders.narrow), options);
  if (!written.ok()) {
    fail("writeLines of %zu lines (%s, %u workers, %zu-byte blocks) failed: fault %d, errno %d",
         orders.narrow.size(), settings.wide ? "64-bit" : "32-bit", options.workers,
         options.batchBytes, written.fault, written.error);
  }
  FileStatus committed = output.commit();
  if (!committed.ok()) fail("commit failed: fault %d, errno %d", committed.fault, committed.error);
}

// What writing must leave: `expected`, the `n` lines in their order, in
// the target, with its mode, and no other file beside the input and the
// output.
void checkWritten(const Target& target, std::string_view expected, size_t n,
                  const Settings& settings) {
  const std::string got = readFile(target.path);
  if (got != expected) {
    const WriteOptions options = writeOptionsFor(settings);
    fail(
        "output of %zu lines (%s, %u workers, %zu-byte blocks, seed %u): %zu bytes, expected %zu; "
        "first difference at offset %zu",
        n, settings.wide ? "64-bit" : "32-bit", options.workers, options.batchBytes, settings.seed,
        got.size(), expected.size(), firstDifference(got, expected));
  }
  struct stat after;
  if (stat(target.path.c_str(), &after) != 0) fail("cannot stat %s", target.path.c_str());
  if ((after.st_mode & 07777) != target.mode) {
    fail("the output has mode %o, expected %o (%s)", after.st_mode & 07777, target.mode,
         target.replaced ? "kept from the replaced file" : "a new file");
  }
  std::string stray = strayNames({"in", "out"});
  if (!stray.empty()) fail("left in the output's directory:%s", stray.c_str());
}

// The external plan over the same bytes, in a budget just large enough for
// the order of `n` lines and the least buffers besides (more by bits 8-23),
// written by as many threads as the line table had: it must write
// `expected`, the bytes of the in-memory plan, and leave no file behind.
// A file input is counted in place, its output beside it or, with output
// 3, over it (the input is then copied first); a piped input is spilled,
// its first bytes taken as read already.
void checkExternal(std::string_view fuzzed, const Settings& settings, std::string_view expected,
                   size_t n) {
  const std::string in = scratch() + "/external-in";
  const std::string out = settings.outputMode == 3 ? in : scratch() + "/external-out";
  // The least budget, to the next 4 KiB, that holds the plan at all,
  // beside the plan's threads and small allocations.
  uint64_t least = 8 * n;
  while (!externalLayout(least, n, fuzzed.size() + 1, settings.threads)) least += 4096;
  least += externalPlanFixedBytes(settings.threads);
  const ExternalOptions options{least + 16 * settings.smallPiece, scratch(), settings.threads};
  int fd = -1;
  std::optional<PipeFeeder> feeder;
  std::optional<ExternalPlan> plan;
  FileStatus status;
  if (settings.inputMode == 2) {
    const size_t head = std::min(fuzzed.size(), settings.smallPiece);
    feeder.emplace(fuzzed.substr(head));
    fd = open(feeder->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open %s", feeder->path().c_str());
    feeder->closeReadEnd();
    plan.emplace(options);
    status = plan->spill(fuzzed.substr(0, head), fd);
  } else {
    writeFile(in, fuzzed);
    fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open %s", in.c_str());
    plan.emplace(fd, options);
    status = plan->count();
  }
  if (!status.ok())
    fail("the external plan's count failed: fault %d, errno %d", status.fault, status.error);
  if (plan->lines() != n)
    fail("the external plan counted %zu lines, not %zu", static_cast<size_t>(plan->lines()), n);
  if (!plan->fits())
    fail("a budget of %zu bytes does not fit %zu lines", static_cast<size_t>(options.budget), n);
  RandomSource random;
  random.seed(settings.seed);
  struct stat st;
  if (settings.inputMode != 2 && stat(in.c_str(), &st) != 0) fail("cannot stat %s", in.c_str());
  const FileId input = settings.inputMode == 2 ? FileId{} : FileId{st.st_dev, st.st_ino};
  OutputFile output;
  status = output.openFile(out.c_str(), input);
  if (status.ok()) status = plan->run(random, output);
  if (status.ok()) status = output.commit();
  if (!status.ok()) {
    fail("the external plan over %zu lines in %zu bytes failed: fault %d, errno %d", n,
         static_cast<size_t>(options.budget), status.fault, status.error);
  }
  plan.reset();
  close(fd);
  feeder.reset();
  const std::string got = readFile(out);
  if (got != expected) {
    fail(
        "the external plan wrote %zu bytes, expected %zu (%zu lines, budget %zu, seed %u); first "
        "difference at offset %zu",
        got.size(), expected.size(), n, static_cast<size_t>(options.budget), settings.seed,
        firstDifference(got, expected));
  }
  unlink(in.c_str());
  unlink(out.c_str());
  std::string stray = strayNames({"in", "out"});
  if (!stray.empty()) fail("the external plan left:%s", stray.c_str());
}

}  // namespace

// The stages of a run in order, each checked as it goes: load, split,
// shuffle, write.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seed = 0;
  std::string_view fuzzed(reinterpret_cast<const char*>(data), size);
  if (size >= 4) {
    memcpy(&seed, data, 4);
    fuzzed.remove_prefix(4);
  }
  const Settings settings = settingsFor(seed);
  umask(settings.mask);
  const Paths paths{scratch() + "/in", scratch() + "/out"};

  InputBlock input;
  const std::string_view block = loadInput(input, fuzzed, settings, paths);

  LineTable table(block, settings.threads);
  if (!table.fill().ok()) fail("the table of an unchanged block reads as changed");
  const std::vector<std::string_view> lines = checkSplit(table, block, settings.delimiter);
  if (settings.overwritesInput()) checkPrivateCopy(input, table, fuzzed, lines, paths);

  const Orders orders = checkShuffles(lines.size(), seed);

  const Target target = prepareTarget(settings, paths);
  writeOutput(input, table, orders, settings, target);
  const std::string expected = joinLines(lines, orders.narrow);
  checkWritten(target, expected, lines.size(), settings);
  // The output replaced the input's file, not the block mapped from it.
  if (block != fuzzed) fail("the input block changed while it was written out");
  // Replacing the input's own file takes a link from its old inode, which
  // its status shows: the driver asks before it commits, not after.
  if (!settings.replacesInput() && !input.health().ok()) fail("the input reads as changed");
  checkExternal(fuzzed, settings, expected, lines.size());
  return 0;
}
