// The driver: the whole run, from the banner to the exit status. It alone
// prints and picks the status; the units report what happened.
#include <malloc.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "external/plan.h"
#include "file_io.h"
#include "file_status.h"
#include "in_memory_plan.h"
#include "line_input.h"
#include "memory_budget.h"
#include "memory_claims.h"
#include "output_file.h"
#include "output_path.h"
#include "plan_choice.h"
#include "process_state.h"
#include "progress.h"
#include "readable_size.h"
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
// Back to the start of the line, and the line cleared from there.
constexpr char kEraseLine[] = "\r\033[K";

// Standard error is written with plain system calls, unbuffered; a
// message that cannot be written is lost.
void say(const std::string& text) { writeFull(STDERR_FILENO, text); }

// Memory ran out: no output may be left half-made, so the pending file goes
// and the process ends at once. Threads that run out together would each
// say so: only the first speaks, the others wait for the end.
[[noreturn]] void outOfMemory() {
  static std::atomic_flag reported = ATOMIC_FLAG_INIT;
  if (reported.test_and_set()) {
    for (;;) pause();
  }
  removePendingOutput();
  // A progress line may stand where the message goes; on a terminal the
  // line is cleared either way, and it is empty when none was shown.
  if (isatty(STDERR_FILENO)) {
    ssize_t ignored = write(STDERR_FILENO, kEraseLine, sizeof kEraseLine - 1);
    (void)ignored;
  }
  ssize_t ignored = write(STDERR_FILENO, kOutOfMemoryMessage, sizeof kOutOfMemoryMessage - 1);
  (void)ignored;
  _exit(kNoResources);
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The progress line of a run on a terminal: once the run has taken a
// second, one line on standard error shows the step and how far it is,
// rewritten in place a few times a second, and erased at the end, or by
// the handler of a signal that ends the run, so that the terminal is left
// with the banner alone. Off a terminal nothing of it is written.
class ProgressLine {
 public:
  explicit ProgressLine(const Progress& progress)
      : progress_(progress), screen_(STDERR_FILENO, kEraseLine) {
    if (isatty(STDERR_FILENO)) thread_.start([this] { show(); });
  }
  ~ProgressLine() { stop(); }

  // Ends the line, erasing what it showed: before a message is said, and
  // at the end.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.joinAll();
    if (shown_) {
      say(kEraseLine);
      screen_.erased();
    }
    shown_ = false;
  }

 private:
  void show() {
    constexpr auto kFirst = std::chrono::seconds(1);
    constexpr auto kEvery = std::chrono::milliseconds(250);
    std::unique_lock lock(mutex_);
    if (stopped_.wait_for(lock, kFirst, [this] { return stop_; })) return;
    std::string last;
    do {
      std::string text = progressText(progress_.read());
      if (!text.empty() && text != last) {
        const std::string line = "\r" + text + "\033[K";
        // Refused once a signal is ending the run: its handler has the
        // terminal, and the line is gone or going.
        if (!screen_.claim()) return;
        say(line);
        screen_.release();
        shown_ = true;
        last = text;
      }
    } while (!stopped_.wait_for(lock, kEvery, [this] { return stop_; }));
  }

  const Progress& progress_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  bool shown_ = false;  // written by the thread, read once it is joined
  ScreenLine screen_;
  ThreadGroup thread_;
};

// What the run works with, settled before its input is read.
struct Run {
  const char* inputName = nullptr;
  // The output named on the command line, or null for standard output,
  // and where its path leads (or why it leads nowhere).
  const char* outputName = nullptr;
  OutputLocation outputLocation;
  FileStatus outputLocated;
  FileId input;
  // The output is the input's own file.
  bool outputIsInput = false;
  uint64_t budget = 0;
  unsigned processors = 1;
  // The limits found at the start, and the registry through which the run
  // shares its memory cgroups' room with the runs beside it there: null
  // when it takes no part (no cgroup limit, or LINETOSS_MEMORY set).
  MemoryLimits limits;
  ClaimRegistry* claims = nullptr;
  std::string scratchFolder;
  // The scratch folder is in memory, and a memory cgroup counts its pages
  // against the limit: a run that needs scratch files would be killed
  // once they filled it.
  bool scratchInLimitedMemory = false;
  // Under a memory cgroup, whose reclaim on cgroup v1 cannot write out
  // dirty pages itself, the output is sent to disk as it grows, in the
  // in-memory plan too.
  bool boundDirtyPages = false;
  // The input is larger than the room of its memory cgroup: what the
  // external plan reads of it is dropped from the page cache at once.
  bool dropReadPages = false;
  // How far the run has got, and the line that shows it, if any.
  Progress progress;
  ProgressLine* progressLine = nullptr;
};

// Ends the run with the message and the exit status that `status` calls
// for; `kept` names the file beside the output that holds the whole
// output, if the output itself could no longer be left as it was.
int finish(const FileStatus& status, const Run& run, const std::string& kept = {}) {
  if (run.progressLine != nullptr && !status.ok()) run.progressLine->stop();
  auto reason = [&] {
    if (status.fault == FileStatus::kShrank)
      return std::string("the file shrank while it was read");
    if (status.fault == FileStatus::kChanged)
      return std::string("the file changed while it was read");
    if (status.fault == FileStatus::kSamePipe)
      return std::string("it is the pipe the input is read from");
    if (status.fault == FileStatus::kScratchInMemory) {
      return std::string(
          "the folder is in memory under a memory limit; set TMPDIR to a folder on disk");
    }
    return std::string(strerror(status.error));
  };
  switch (status.fault) {
    case FileStatus::kNone:
      return kSuccess;
    case FileStatus::kOpen:
      say("Unable to open file " + quoted(run.inputName) + "\n");
      return kInputFailed;
    case FileStatus::kRead:
    case FileStatus::kShrank:
    case FileStatus::kChanged:
      say("Error reading file " + quoted(run.inputName) + ": " + reason() + "\n");
      return kInputFailed;
    case FileStatus::kWrite:
    case FileStatus::kSamePipe: {
      std::string shown =
          run.outputName == nullptr ? "standard output" : "file " + quoted(run.outputName);
      std::string rescue = kept.empty() ? "" : "; the whole output is in " + quoted(kept);
      say("Error writing " + shown + ": " + reason() + rescue + "\n");
      return kOutputFailed;
    }
    case FileStatus::kScratch:
    case FileStatus::kScratchInMemory:
      say("Error writing file " + quoted(run.scratchFolder) + ": " + reason() + "\n");
      return kOutputFailed;
    case FileStatus::kMemory:
      break;
  }
  outOfMemory();
}

// Ends a run whose scratch folder has too little room for it, before any
// scratch is written: the need is shown rounded up and the room rounded
// down, so that the two never read the same.
int finishShortOfScratch(const ScratchShortfall& shortfall, const Run& run) {
  if (run.progressLine != nullptr) run.progressLine->stop();
  say("Error writing file " + quoted(run.scratchFolder) + ": needs " +
      readableSize(shortfall.needed, Rounding::kUp) + " of scratch space, and it has " +
      readableSize(shortfall.available, Rounding::kDown) +
      " free; set TMPDIR to a folder with more room\n");
  return kOutputFailed;
}

// One worker a processor; past a few, the memory, not the processors,
// sets the pace.
unsigned writers(unsigned processors) { return std::min(processors, 8u); }

// The in-memory plan's writer holds at most two batches a worker, of this
// many bytes at least and at most.
constexpr size_t kLeastBatch = size_t{64} << 10;
constexpr size_t kMostBatch = size_t{1} << 20;

// The budget the plans are chosen by: the in-memory plan's least batches
// are kept out of it.
uint64_t choiceBudget(const Run& run, uint64_t budget) {
  const uint64_t batches = 2 * uint64_t{writers(run.processors)} * kLeastBatch;
  return budget > batches ? budget - batches : 0;
}
uint64_t choiceBudget(const Run& run) { return choiceBudget(run, run.budget); }

// Fewer bytes than this waiting to be written would send the disk pieces
// too small to write well.
constexpr uint64_t kLeastUnsent = uint64_t{1} << 20;

// Opens the output of the run.
FileStatus openOutput(OutputFile& output, Run& run) {
  if (run.outputName == nullptr) return output.useStandardOutput(run.input);
  if (!run.outputLocated.ok()) return run.outputLocated;
  return output.openFile(std::move(run.outputLocation), run.input);
}

// A run beside others that claim its groups' room waits for them until it
// has at least this budget, unless its input fits in less: less would not
// even count the lines of a large file (two reads of kCountBytes at once).
constexpr uint64_t kLeastSharedBudget = uint64_t{8} << 20;

// Takes the budget of a run that shares its groups: the room they have
// left less what the other runs there claimed and do not hold yet, claimed
// in turn before any of it is charged, so that runs started together do not
// each plan with the whole room. While `enough` refuses that budget and
// others claim room, waits for them (see takeRoom). The pages waiting to
// be written then have an eighth of it, as they would alone.
void shareRoom(Run& run, const std::function<bool(uint64_t)>& enough) {
  if (run.claims == nullptr) return;
  run.budget = takeRoom(*run.claims, "", run.limits, run.processors, enough);
  WriteBehind::limitUnsent(std::max(run.budget / 8, kLeastUnsent));
}

ExternalOptions externalOptions(Run& run) {
  return {run.budget, run.scratchFolder, writers(run.processors), &run.progress, run.dropReadPages};
}

// The run for an input larger than the budget, from a plan whose lines
// were counted. The order is the one the in-memory run makes.
int runExternally(ExternalPlan& plan, RandomSource& random, Run& run) {
  if (run.scratchInLimitedMemory) return finish(FileStatus::scratchInMemory(), run);
  if (!plan.fits() && run.claims != nullptr) {
    // The runs beside it hold the room the order needs: they give it back
    // as they end.
    shareRoom(run, [&plan](uint64_t budget) {
      plan.resize(budget);
      return plan.fits();
    });
    plan.resize(run.budget);
  }
  if (!plan.fits()) return finish(FileStatus::outOfMemory(), run);
  OutputFile output;
  FileStatus status = openOutput(output, run);
  // Once the output is open, whether it overwrites the input, and so
  // whether the input is copied first, is known.
  if (status.ok()) {
    if (std::optional<ScratchShortfall> lack = plan.scratchShortfall(output.overwritesInput())) {
      return finishShortOfScratch(*lack, run);
    }
  }
  if (status.ok()) status = plan.run(random, output);
  if (status.ok()) status = output.commit();
  return finish(status, run, output.keptName());
}

// The run for an input held in memory, from its counted table.
int runInMemory(InputBlock& input, LineTable& table, RandomSource& random, Run& run) {
  InMemoryOptions options{writers(run.processors), run.boundDirtyPages};
  // The batches take what the budget leaves beside the input, its table
  // and its order.
  const uint64_t need = inMemoryNeed(input.bytes().size(), table.count());
  const uint64_t left = run.budget > need ? run.budget - need : 0;
  options.batchBytes = static_cast<size_t>(
      std::clamp<uint64_t>(left / (2 * uint64_t{options.workers}), kLeastBatch, kMostBatch));
  InMemoryPlan plan(input, table, options);
  FileStatus status = plan.order(random);
  if (!status.ok()) return finish(status, run);
  OutputFile output;
  status = openOutput(output, run);
  if (status.ok()) status = plan.run(output);
  if (status.ok()) status = output.commit();
  return finish(status, run, output.keptName());
}

// The pipes the run reads from and writes to, which may join it to
// another run.
RunPipes pipesOf(const Run& run, const InputBlock& input) {
  RunPipes pipes;
  struct stat st;
  if (fstat(input.descriptor(), &st) == 0 && S_ISFIFO(st.st_mode)) pipes.input = FileId::of(st);
  const bool found =
      run.outputName == nullptr ? fstat(STDOUT_FILENO, &st) == 0 : stat(run.outputName, &st) == 0;
  if (found && S_ISFIFO(st.st_mode)) pipes.output = FileId::of(st);
  return pipes;
}

// Takes the plan that the input calls for, and runs it.
int runPlan(InputBlock& input, RandomSource& random, Run& run) {
  InputExtent extent{input.reportedSize(), std::nullopt, true, run.outputIsInput};
  // The size of a regular file bounds what it needs; anything else may
  // need the whole budget.
  struct stat st;
  const bool sized = fstat(input.descriptor(), &st) == 0 && S_ISREG(st.st_mode);
  // Read through the cache, such an input would only be pushed out of it
  // again, by a reclaim that every allocation of the group then waits on.
  run.dropReadPages = run.limits.cgroup && (!sized || extent.bytes > *run.limits.cgroup);
  shareRoom(run, [&](uint64_t budget) {
    return budget >= kLeastSharedBudget ||
           (sized && choosePlan(extent, choiceBudget(run, budget)) == Plan::kInMemory);
  });
  // A file whose size leaves doubt is counted first, without holding it.
  if (extent.bytes > 0 && choosePlan(extent, choiceBudget(run)) == Plan::kCountFirst) {
    ExternalPlan plan(input.descriptor(), externalOptions(run));
    FileStatus status = plan.count();
    if (!status.ok()) return finish(status, run);
    extent.lines = plan.lines();
    if (run.claims != nullptr && choosePlan(extent, choiceBudget(run)) == Plan::kExternal &&
        !plan.fits()) {
      // Too little room for the order, beside the others: more comes as
      // they end, perhaps enough to hold the input.
      shareRoom(run, [&](uint64_t budget) {
        if (choosePlan(extent, choiceBudget(run, budget)) == Plan::kInMemory) return true;
        plan.resize(budget);
        return plan.fits();
      });
      if (choosePlan(extent, choiceBudget(run)) == Plan::kExternal) plan.resize(run.budget);
    }
    if (choosePlan(extent, choiceBudget(run)) == Plan::kExternal)
      return runExternally(plan, random, run);
  }
  FileStatus status = input.load(streamLimit(run.budget));
  if (!status.ok()) return finish(status, run);
  std::optional<LineTable> table;
  if (input.complete()) table.emplace(input.bytes(), run.processors, input.newlineMarks());
  // What is read rather than mapped goes to a scratch file once it
  // outgrows the budget, and on from there.
  if (!input.isMapped()) {
    const InputExtent held{input.bytes().size(),
                           table ? std::optional<uint64_t>(table->count()) : std::nullopt,
                           input.complete()};
    if (choosePlan(held, choiceBudget(run)) == Plan::kExternal) {
      table.reset();
      if (run.scratchInLimitedMemory) return finish(FileStatus::scratchInMemory(), run);
      ExternalPlan plan(externalOptions(run));
      // Only what was read is known yet; the rest is weighed once it is
      // copied too.
      if (std::optional<ScratchShortfall> lack = plan.spillShortfall(input.bytes().size())) {
        return finishShortOfScratch(*lack, run);
      }
      status = plan.spill(input.bytes(), input.descriptor());
      if (!status.ok()) return finish(status, run);
      input.discard();
      return runExternally(plan, random, run);
    }
  }
  // What the plan holds is known now: the rest of the room goes back to
  // the runs beside it.
  if (run.claims != nullptr) {
    const uint64_t copy = run.outputIsInput ? input.bytes().size() : 0;
    lowerClaim(*run.claims,
               roomForBudget(inMemoryNeed(input.bytes().size(), table->count()) + copy));
  }
  return runInMemory(input, *table, random, run);
}

}  // namespace

int main(int argc, char** argv) {
  if (!holdStandardDescriptors()) return kNoResources;
  installProcessHandlers(outOfMemory);

  say(kBanner);
  if (argc <= 1) {
    say(kUsageLine);
    return kUsage;
  }

  Run run;
  run.inputName = argv[1];
  run.outputName = argc < 3 ? nullptr : argv[2];
  const MemoryLimits limits = currentMemoryLimits();
  // A thread's first allocation would give it a heap of its own, with
  // 64 MiB of address space reserved at once: under RLIMIT_AS that is
  // taken from what the budget counted on for the input and its order,
  // so there the threads share the one heap.
  if (limits.addressSpace) mallopt(M_ARENA_MAX, 1);
  // Under an address-space limit, fewer threads leave room for the input.
  run.processors = threadsWithin(limits, processorCount());
  const char* memoryValue = getenv("LINETOSS_MEMORY");
  BudgetResult budget = budgetFromEnvironment(memoryValue, limits, run.processors);
  if (!budget.valid) {
    say("Invalid LINETOSS_MEMORY " + quoted(memoryValue) +
        ": give a number of bytes, with an optional K, M or G\n");
    return kUsage;
  }
  run.budget = budget.bytes;
  // A budget set outright bounds the whole process: the program's own
  // pages come out of it.
  if (memoryValue != nullptr && *memoryValue != '\0') {
    run.budget = budgetBesideProgram(budget.bytes, residentMemory());
  }
  run.limits = limits;
  run.scratchFolder = scratchFolder(getenv("TMPDIR"));
  // The pages count against the limit whatever budget LINETOSS_MEMORY sets.
  run.scratchInLimitedMemory = limits.cgroup.has_value() && folderInMemory(run.scratchFolder);
  if (limits.cgroup) {
    // The output's and the scratch files' pages waiting to be written take
    // the group's memory beside the plan's: an eighth of its share.
    run.boundDirtyPages = true;
    WriteBehind::limitUnsent(std::max(memoryBudget(limits, run.processors) / 8, kLeastUnsent));
  }

  // Gone after the input, which the claim covers.
  std::optional<ClaimRegistry> claims;
  InputBlock input;
  if (FileStatus opened = input.openPath(run.inputName); !opened.ok()) return finish(opened, run);
  run.input = input.id();
  // Output into the input's own pipe would never be read; the input may
  // never end, so this is seen before it is read. A path that leads
  // nowhere is reported where the output is opened, once the input is in.
  if (run.outputName != nullptr)
    run.outputLocated = locateOutput(run.outputName, run.outputLocation);
  if (run.outputLocated.ok()) {
    const OutputLocation* location = run.outputName ? &run.outputLocation : nullptr;
    FileStatus same = checkOutputPipe(location, run.input);
    if (!same.ok()) return finish(same, run);
    // The input is then copied before the output is written, and the
    // copy takes the input's size again.
    run.outputIsInput = isInputFile(location, run.input);
  }
  // Runs beside each other in a memory cgroup share its room through their
  // claims; a budget set outright is the run's whatever the others take.
  if (limits.cgroup && (memoryValue == nullptr || *memoryValue == '\0')) {
    claims.emplace(claimFolder(), readLimitedCgroups(""), pipesOf(run, input));
    if (claims->usable()) run.claims = &*claims;
  }
  RandomSource random;
  random.seed(static_cast<uint32_t>(time(nullptr)));
  ProgressLine line(run.progress);
  run.progressLine = &line;
  return runPlan(input, random, run);
}
