// The driver: the whole run, from the banner to the exit status. It alone
// prints and picks the status; the units report what happened.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <numeric>
#include <string>

#include "line_input.h"
#include "output.h"
#include "shuffle.h"
#include "system.h"

namespace {

enum ExitStatus {
  kSuccess = 0,
  kUsage = 1,
  kInputFailed = 2,
  kOutputFailed = 3,
  kOutOfMemory = 255,
};

constexpr char kBanner[] = "LINETOSS v0.4b by the linetoss developers\n";
constexpr char kUsageLine[] = "Usage: LINETOSS filename [outfile]\n";
constexpr char kOutOfMemoryMessage[] = "Virtual memory exceeded in `new'\n";

// Standard error is written with plain system calls, unbuffered.
void say(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t done = write(STDERR_FILENO, data, left);
    if (done <= 0) return;
    data += done;
    left -= static_cast<size_t>(done);
  }
}

// Memory ran out: no output may be left half-made, so the pending file goes
// and the process ends at once.
[[noreturn]] void outOfMemory() {
  removePendingOutput();
  ssize_t ignored = write(STDERR_FILENO, kOutOfMemoryMessage, sizeof kOutOfMemoryMessage - 1);
  (void)ignored;
  _exit(kOutOfMemory);
}

// A descriptor 0, 1 or 2 that the process started without would be taken
// by the first file it opens. Each is held by /dev/null opened read-only,
// so reading it gives end of input and writing it fails with EBADF.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd) _exit(kOutOfMemory);
  }
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

std::string reason(const FileStatus& status) {
  if (status.fault == FileStatus::kShrank) return "the file shrank while it was read";
  return strerror(status.error);
}

int inputFailed(const char* name, const FileStatus& status) {
  if (status.fault == FileStatus::kMemory) outOfMemory();
  say("Error reading file " + quoted(name) + ": " + reason(status) + "\n");
  return kInputFailed;
}

// `name` is the output file, or null for standard output.
int outputFailed(const char* name, const FileStatus& status) {
  if (status.fault == FileStatus::kMemory) outOfMemory();
  std::string shown = name == nullptr ? "standard output" : "file " + quoted(name);
  say("Error writing " + shown + ": " + reason(status) + "\n");
  return kOutputFailed;
}

// The shuffled order of the lines, in indexes of the narrowest type that
// holds them.
struct Order {
  LargeArray<uint32_t> narrow;
  LargeArray<uint64_t> wide;

  template <typename Index>
  static void make(LargeArray<Index>& items, size_t count, RandomSource& random) {
    items = LargeArray<Index>(count);
    std::span<Index> order(items.data(), count);
    std::iota(order.begin(), order.end(), Index{0});
    shuffleLines(order, random);
  }

  void make(size_t count, RandomSource& random) {
    if (count <= UINT32_MAX) {
      make(narrow, count, random);
    } else {
      make(wide, count, random);
    }
  }

  FileStatus write(Output& output, const LineTable& table, const InputBlock& input,
                   const WriteOptions& options) const {
    if (wide.size() > 0) {
      return writeLines(output, table, std::span(wide.data(), wide.size()), input, options);
    }
    return writeLines(output, table, std::span(narrow.data(), narrow.size()), input, options);
  }
};

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  std::set_new_handler(outOfMemory);
  // A file-size limit then comes back as a write error, not a kill.
  signal(SIGXFSZ, SIG_IGN);

  say(kBanner);
  if (argc <= 1) {
    say(kUsageLine);
    return kUsage;
  }

  InputBlock input;
  if (!input.open(argv[1]).ok()) {
    say("Unable to open file " + quoted(argv[1]) + "\n");
    return kInputFailed;
  }
  RandomSource random;
  random.seed(static_cast<uint32_t>(time(nullptr)));

  FileStatus status = input.load();
  if (!status.ok()) return inputFailed(argv[1], status);
  // The order depends only on the seed and the number of lines, so the
  // shuffle runs while the table is still being filled.
  const unsigned processors = processorCount();
  Order order;
  LineTable table(input.bytes(), processors,
                  [&](size_t count) { order.make(count, random); });
  if (input.damaged()) return inputFailed(argv[1], {FileStatus::kShrank, 0});

  Output output;
  const char* outputName = argc < 3 ? nullptr : argv[2];
  if (outputName == nullptr) {
    output.useStandardOutput();
  } else {
    status = output.openFile(outputName, input);
    if (!status.ok()) return outputFailed(outputName, status);
  }
  // One worker a processor; past a few, the memory, not the processors,
  // sets the pace.
  WriteOptions options;
  options.workers = std::min(processors, 8u);
  status = order.write(output, table, input, options);
  if (status.fault == FileStatus::kShrank) return inputFailed(argv[1], status);
  if (status.ok()) status = output.commit();
  if (!status.ok()) return outputFailed(outputName, status);
  return kSuccess;
}
