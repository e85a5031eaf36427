// The driver: the whole run, from the banner to the exit status. It alone
// prints and picks the status; the units report what happened.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "file_status.h"
#include "line_input.h"
#include "line_writer.h"
#include "output_file.h"
#include "shuffle.h"
#include "threads.h"

namespace {

enum ExitStatus {
  kSuccess = 0,
  kUsage = 1,
  kInputFailed = 2,
  kOutputFailed = 3,
  // Memory ran out, or the process could not even hold its standard
  // descriptors: either way it cannot run.
  kNoResources = 255,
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
  // Threads may run out side by side (the table and the order are made at
  // once): one says so and ends the process, the others wait for that.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) {
    for (;;) pause();
  }
  removePendingOutput();
  ssize_t ignored = write(STDERR_FILENO, kOutOfMemoryMessage, sizeof kOutOfMemoryMessage - 1);
  (void)ignored;
  _exit(kNoResources);
}

// A descriptor 0, 1 or 2 that the process started without would be taken
// by the first file it opens. Each is held by /dev/null opened read-only,
// so reading it gives end of input and writing it fails with EBADF.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd) _exit(kNoResources);
  }
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

std::string reason(const FileStatus& status) {
  if (status.fault == FileStatus::kShrank) return "the file shrank while it was read";
  if (status.fault == FileStatus::kChanged) return "the file changed while it was read";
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
  // The order depends only on the seed and the number of lines, so it is
  // made while the table is still being filled.
  const unsigned processors = processorCount();
  LineTable table(input.bytes(), processors);
  LineOrder order;
  {
    ThreadGroup beside;
    auto makeOrder = [&] { order = LineOrder(table.count(), random); };
    bool started = beside.start(makeOrder);
    status = table.fill();
    if (!started) makeOrder();
  }
  // Lost pages read as zeros, and so count as a change too: the loss is
  // what to report.
  if (FileStatus health = input.health(); !health.ok()) status = health;
  if (!status.ok()) return inputFailed(argv[1], status);

  OutputFile output;
  const char* outputName = argc < 3 ? nullptr : argv[2];
  if (outputName == nullptr) {
    output.useStandardOutput();
  } else {
    status = output.openFile(outputName, {input.device(), input.inode()});
    if (!status.ok()) return outputFailed(outputName, status);
  }
  if (output.overwritesInput()) {
    status = input.makePrivate();
    if (!status.ok()) return inputFailed(argv[1], status);
  }
  status = output.begin();
  if (!status.ok()) return outputFailed(outputName, status);
  // One worker a processor; past a few, the memory, not the processors,
  // sets the pace.
  WriteOptions options;
  options.workers = std::min(processors, 8u);
  options.checkInput = [&] { return input.health(); };
  options.oneWriter = output.waitsForReader();
  status = order.visit([&](auto indexes) { return writeLines(output, table, indexes, options); });
  if (status.ok()) status = output.commit();
  if (!status.ok()) {
    // A write from a page the input lost fails too: the input is to blame.
    FileStatus in = input.health();
    if (!in.ok()) return inputFailed(argv[1], in);
    return outputFailed(outputName, status);
  }
  return kSuccess;
}
