// The driver: the whole run, from the banner to the exit status. It alone
// prints and picks the status; the units report what happened.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <string>

#include "external_plan.h"
#include "file_status.h"
#include "line_input.h"
#include "line_writer.h"
#include "memory_budget.h"
#include "output_file.h"
#include "scratch_file.h"
#include "shuffle.h"
#include "threads.h"
#include "write_behind.h"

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
// and the process ends at once. Threads that run out together would each
// say so: only the first speaks, the others wait for the end.
[[noreturn]] void outOfMemory() {
  static std::atomic_flag reported = ATOMIC_FLAG_INIT;
  if (reported.test_and_set()) {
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
  if (status.fault == FileStatus::kSamePipe) return "it is the pipe the input is read from";
  return strerror(status.error);
}

// The folder of the run's scratch files, named when they fail.
std::string scratchFolderName;

int scratchFailed(const FileStatus& status) {
  say("Error writing file " + quoted(scratchFolderName.c_str()) + ": " + strerror(status.error) + "\n");
  return kOutputFailed;
}

// Set when the scratch folder is in memory and a memory cgroup limit
// counts its pages: a run that needs scratch files would be killed by the
// kernel once they filled the limit.
bool scratchInLimitedMemory = false;

// Set under a memory cgroup limit, whose reclaim on cgroup v1 cannot
// write out dirty pages itself: the output is then sent to disk as it
// grows, in the in-memory plan too.
bool boundDirtyPages = false;

int scratchRefused() {
  say("Error writing file " + quoted(scratchFolderName.c_str()) +
      ": the folder is in memory under a memory limit; set TMPDIR to a folder on disk\n");
  return kOutputFailed;
}

int inputFailed(const char* name, const FileStatus& status) {
  if (status.fault == FileStatus::kMemory) outOfMemory();
  if (status.fault == FileStatus::kScratch) return scratchFailed(status);
  say("Error reading file " + quoted(name) + ": " + reason(status) + "\n");
  return kInputFailed;
}

// `name` is the output file, or null for standard output; `kept` names the
// file beside it that holds the whole output, if the output file itself
// could no longer be left as it was.
int outputFailed(const char* name, const FileStatus& status, const std::string& kept = {}) {
  if (status.fault == FileStatus::kMemory) outOfMemory();
  if (status.fault == FileStatus::kScratch) return scratchFailed(status);
  std::string shown = name == nullptr ? "standard output" : "file " + quoted(name);
  std::string rescue = kept.empty() ? "" : "; the whole output is in " + quoted(kept.c_str());
  say("Error writing " + shown + ": " + reason(status) + rescue + "\n");
  return kOutputFailed;
}

// One worker a processor; past a few, the memory, not the processors,
// sets the pace.
unsigned writers(unsigned processors) { return std::min(processors, 8u); }

// True when the output named `name` (standard output when it is null) is
// already the input file: the input is then copied before the output is
// written, and the copy takes the input's size again in memory and in
// address space.
bool outputIsInput(const char* name, FileId input) {
  struct stat info;
  int found = name == nullptr ? fstat(STDOUT_FILENO, &info) : stat(name, &info);
  return found == 0 && S_ISREG(info.st_mode) && info.st_dev == input.device &&
         info.st_ino == input.inode;
}

// Opens the output named `name`, or standard output when it is null.
FileStatus openOutput(OutputFile& output, const char* name, FileId input) {
  return name == nullptr ? output.useStandardOutput(input) : output.openFile(name, input);
}

constexpr uint64_t kOutputWriteBehind = uint64_t{8} << 20;
// Fewer bytes than this waiting to be written would send the disk pieces
// too small to write well.
constexpr uint64_t kLeastUnsent = uint64_t{1} << 20;

// The run for an input larger than the budget, from a plan whose lines
// were counted. The order is the one the in-memory run makes.
int runExternally(ExternalPlan& plan, RandomSource& random, const char* inputName,
                  const char* outputName, FileId input) {
  if (scratchInLimitedMemory) return scratchRefused();
  if (!plan.fits()) outOfMemory();
  plan.makeOrder(random);
  OutputFile output;
  FileStatus status = openOutput(output, outputName, input);
  if (!status.ok()) return outputFailed(outputName, status);
  if (output.overwritesInput()) {
    status = plan.detachInput();
    if (!status.ok()) return inputFailed(inputName, status);
  }
  status = plan.scatter();
  if (!status.ok()) return inputFailed(inputName, status);
  status = output.begin();
  // The output is larger than memory too.
  output.writeBehind(kOutputWriteBehind);
  if (status.ok()) status = plan.write(output);
  if (status.ok()) status = output.commit();
  if (!status.ok()) {
    bool fromInput = status.fault == FileStatus::kRead || status.fault == FileStatus::kShrank ||
                     status.fault == FileStatus::kChanged;
    return fromInput ? inputFailed(inputName, status)
                     : outputFailed(outputName, status, output.keptName());
  }
  return kSuccess;
}

// The run for an input held in memory, from its counted table.
int runInMemory(InputBlock& input, LineTable& table, RandomSource& random, const char* inputName,
                const char* outputName, FileId inputId, unsigned processors) {
  // The order depends only on the seed and the number of lines, so it is
  // made while the table is still being filled.
  LineOrder order;
  FileStatus status;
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
  if (!status.ok()) return inputFailed(inputName, status);

  OutputFile output;
  status = openOutput(output, outputName, inputId);
  if (!status.ok()) return outputFailed(outputName, status);
  if (output.overwritesInput()) {
    status = input.makePrivate();
    if (!status.ok()) return inputFailed(inputName, status);
  }
  status = output.begin();
  if (!status.ok()) return outputFailed(outputName, status);
  if (boundDirtyPages) output.writeBehind(kOutputWriteBehind);
  WriteOptions options;
  options.workers = writers(processors);
  options.checkInput = [&] { return input.health(); };
  options.oneWriter = output.waitsForReader();
  status = order.visit([&](auto indexes) { return writeLines(output, table, indexes, options); });
  if (status.ok()) status = output.commit();
  if (!status.ok()) {
    // A write from a page the input lost fails too: the input is to blame.
    FileStatus in = input.health();
    if (!in.ok()) return inputFailed(inputName, in);
    return outputFailed(outputName, status, output.keptName());
  }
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

  const MemoryLimits limits = currentMemoryLimits();
  // Under an address space limit, fewer threads leave room for the input.
  const unsigned processors = threadsWithin(limits, processorCount());
  const char* memoryValue = getenv("LINETOSS_MEMORY");
  BudgetResult budget = budgetFromEnvironment(memoryValue, limits, processors);
  if (!budget.valid) {
    say("Invalid LINETOSS_MEMORY " + quoted(memoryValue) +
        ": give a number of bytes, with an optional K, M or G\n");
    return kUsage;
  }
  scratchFolderName = scratchFolder(getenv("TMPDIR"));
  // The pages count against the limit whatever budget LINETOSS_MEMORY sets.
  scratchInLimitedMemory = limits.cgroup.has_value() && folderInMemory(scratchFolderName);
  if (limits.cgroup) {
    // The output's and the scratch files' pages waiting to be written take
    // the group's memory beside the plan's: an eighth of its share.
    boundDirtyPages = true;
    WriteBehind::limitUnsent(std::max(memoryBudget(limits, processors) / 8, kLeastUnsent));
  }
  const char* outputName = argc < 3 ? nullptr : argv[2];

  std::optional<InputBlock> input;
  input.emplace();
  if (!input->open(argv[1]).ok()) {
    say("Unable to open file " + quoted(argv[1]) + "\n");
    return kInputFailed;
  }
  const FileId inputId{input->device(), input->inode()};
  // Output into the input's own pipe would never be read; the input may
  // never end, so this is seen before it is read.
  if (FileStatus same = checkOutputPipe(outputName, inputId); !same.ok()) {
    return outputFailed(outputName, same);
  }
  RandomSource random;
  random.seed(static_cast<uint32_t>(time(nullptr)));
  const ExternalOptions externalOptions{budget.bytes, scratchFolderName, writers(processors)};

  // A file whose size leaves doubt is counted first, without holding it.
  const uint64_t size = input->reportedSize();
  const uint64_t copy = outputIsInput(outputName, inputId) ? size : 0;
  if (size > 0 && inMemoryNeed(size, size) + copy > budget.bytes) {
    ExternalPlan plan(input->descriptor(), externalOptions);
    FileStatus status = plan.count();
    if (!status.ok()) return inputFailed(argv[1], status);
    if (inMemoryNeed(size, plan.lines()) + copy > budget.bytes) {
      return runExternally(plan, random, argv[1], outputName, inputId);
    }
  }
  // Room is kept for the buffers that copy a block past the budget on.
  FileStatus status = input->load(budget.bytes / 8 * 7);
  if (!status.ok()) return inputFailed(argv[1], status);
  std::optional<LineTable> table;
  if (input->complete()) table.emplace(input->bytes(), processors, input->newlineMarks());
  // What is read rather than mapped goes to a scratch file once it
  // outgrows the budget, and on from there.
  if (input->reportedSize() == 0 &&
      (!table || inMemoryNeed(input->bytes().size(), table->count()) > budget.bytes)) {
    table.reset();
    if (scratchInLimitedMemory) return scratchRefused();
    ExternalPlan plan(-1, externalOptions);
    status = plan.spill(input->bytes(), input->descriptor());
    if (!status.ok()) return inputFailed(argv[1], status);
    input.reset();
    return runExternally(plan, random, argv[1], outputName, inputId);
  }
  return runInMemory(*input, *table, random, argv[1], outputName, inputId, processors);
}
