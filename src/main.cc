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

int outputFailed(const Output& output, const FileStatus& status) {
  if (status.fault == FileStatus::kMemory) outOfMemory();
  const std::string& name = output.name();
  std::string shown = name == "standard output" ? name : "file " + quoted(name.c_str());
  say("Error writing " + shown + ": " + reason(status) + "\n");
  return kOutputFailed;
}

template <typename Index>
int shuffleAndWrite(int argc, char** argv, InputBlock& input, const LineTable& table,
                    RandomSource& random, unsigned workers) {
  LargeArray<Index> order(table.count());
  std::span<Index> items(order.data(), order.size());
  std::iota(items.begin(), items.end(), Index{0});
  shuffleLines(items, random);

  Output output;
  FileStatus status;
  if (argc < 3) {
    output.useStandardOutput();
  } else {
    status = output.openFile(argv[2], input);
    if (!status.ok()) return outputFailed(output, status);
  }
  WriteOptions options;
  options.workers = workers;
  status = writeLines(output, table, std::span<const Index>(items), input, options);
  if (status.fault == FileStatus::kShrank) return inputFailed(argv[1], status);
  if (status.ok()) status = output.commit();
  if (!status.ok()) return outputFailed(output, status);
  return kSuccess;
}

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
  // Workers gather while the calling thread writes; the writer mostly
  // waits on the kernel's copy, so one worker a processor keeps them all
  // busy. Past a few, the memory, not the processors, sets the pace.
  const unsigned processors = processorCount();
  const unsigned workers = processors == 1 ? 0 : std::min(processors, 8u);
  LineTable table(input.bytes(), processors);
  if (input.damaged()) return inputFailed(argv[1], {FileStatus::kShrank, 0});

  if (table.count() <= UINT32_MAX) {
    return shuffleAndWrite<uint32_t>(argc, argv, input, table, random, workers);
  }
  return shuffleAndWrite<uint64_t>(argc, argv, input, table, random, workers);
}
