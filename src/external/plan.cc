#include "external/plan.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "external/line_stream.h"
#include "external/order.h"
#include "external/scatter.h"
#include "external/window_writer.h"
#include "file_identity.h"
#include "process_state.h"
#include "scratch_file.h"
#include "shuffle.h"
#include "threads.h"
#include "write_behind.h"

namespace {

constexpr uint64_t kPlanSpare = uint64_t{256} << 10;
constexpr uint64_t kPlanThreadMemory = uint64_t{64} << 10;
// Below this a bucket's buffer, the buckets share one scratch file.
constexpr size_t kSharedBucketsBelow = size_t{2} << 20;

// The places of the lines made through scratch files on a thread of their
// own, a block at a time: each block is copied as it comes, and the next
// one is made while the scatter works through the copy.
template <typename Place>
class StreamedPlaces : public PlaceBlocks<Place> {
 public:
  // Once the first block is at hand, `progress` (when given) has the
  // step "scattering the lines" of `bytes`.
  StreamedPlaces(uint64_t lines, const RandomSource& random, ExternalOrderOptions options,
                 uint64_t bytes)
      : progress_(options.progress), bytes_(bytes) {
    if (!thread_.start([this, lines, random, options] { make(lines, random, options); })) {
      status_ = FileStatus::outOfMemory();
      finished_ = true;
    }
  }
  // Stops the work where it is, if it is not done, and frees its scratch.
  ~StreamedPlaces() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.joinAll();
  }

  FileStatus next(uint64_t first, std::span<const Place>& block) override {
    std::unique_lock lock(mutex_);
    if (inUse_) {
      inUse_ = false;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return ready_ || finished_; });
    if (!ready_) return status_.ok() ? FileStatus::scratchError(EIO) : status_;
    if (first_ != first) return FileStatus::scratchError(EIO);
    ready_ = false;
    inUse_ = true;
    block = std::span<const Place>(copy_.data(), size_);
    if (first == 0 && progress_ != nullptr) progress_->begin("scattering the lines", bytes_);
    return {};
  }

 private:
  void make(uint64_t lines, const RandomSource& random, const ExternalOrderOptions& options) {
    const PlaceSink<Place> sink = [this](uint64_t first, std::span<const Place> places) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return (!ready_ && !inUse_) || stop_; });
      if (stop_) return FileStatus::scratchError(ECANCELED);
      // The first block is the largest.
      if (copy_.size() < places.size()) copy_ = LargeArray<Place>(places.size());
      std::copy(places.begin(), places.end(), copy_.data());
      first_ = first;
      size_ = places.size();
      ready_ = true;
      changed_.notify_all();
      return FileStatus();
    };
    FileStatus status = deliverPlaces<Place>(lines, random, options, sink);
    std::lock_guard lock(mutex_);
    status_ = status;
    finished_ = true;
    changed_.notify_all();
  }

  Progress* progress_;
  uint64_t bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  LargeArray<Place> copy_;
  uint64_t first_ = 0;     // the copy's first line
  size_t size_ = 0;        // and its places
  bool ready_ = false;     // the copy waits for the scatter
  bool inUse_ = false;     // the scatter works through the copy
  bool finished_ = false;  // the work ended, with status_
  bool stop_ = false;
  FileStatus status_;
  ThreadGroup thread_;
};

// The bytes a pass that counts or copies the input reads at a time: an
// eighth of the budget, for its two buffers, up to kCountBytes.
size_t passBytes(uint64_t budget) {
  return static_cast<size_t>(std::clamp<uint64_t>(budget / 8, 64 << 10, kCountBytes));
}

}  // namespace

uint64_t externalPlanFixedBytes(unsigned workers) {
  // The reader, the two bucket writers, the order's thread, the window
  // reader and the file closers, the line writer's workers: their stacks
  // and heaps, and the plan's small allocations.
  return kPlanSpare + (uint64_t{std::max(workers, 1u)} + 6) * kPlanThreadMemory;
}

struct ExternalPlan::State {
  ExternalOptions options;
  Source input;
  // The input file as the plan found it, while its bytes are still read
  // from it: -1 for an input the plan copied.
  int original = -1;
  FileVersion version;
  // A scratch copy of the input, once there is one, and its longest line.
  ScratchFile detached;
  uint64_t longest = 0;
  // Whether the buckets share one file, and that file where they do not
  // take the copy's space.
  bool sharedBuckets = false;
  ScratchFile bucketFile;
  // The scratch of the places made beside the scatter, handed back when
  // they are all made: freed beside the gather (see scatterLines()).
  ScratchFile orderFile;
  // Set when the output overwrites the input: the copy then stays as it
  // was until the output is complete, and a target written in place is
  // put back from it when the run fails.
  bool keepCopy = false;
  uint64_t lines = 0;
  // Sized once the lines are counted; none when the budget cannot hold
  // them.
  std::optional<ExternalLayout> layout;
  // Each line's place in the output, while the scatter needs them: in
  // the narrowest type that holds them, 32 bits up to 2^32 lines.
  LargeArray<uint32_t> narrowPlaces;
  LargeArray<uint64_t> widePlaces;
  // Set when not even the places fit the budget: they are then made
  // through scratch files, a block at a time, beside the scatter, in
  // orderShare of the budget, from the generator as the run was given it.
  bool streamed = false;
  uint64_t orderShare = 0;
  RandomSource random;
  Scattered scattered;
  // Closes the copy of the input once the scatter is done with it, beside
  // the gather: the file system takes a while to free a large file.
  ThreadGroup release;

  void sizeUp() {
    const uint64_t withNewlines = input.bytes + 1;
    layout.reset();
    streamed = false;
    // The plan's threads and its small allocations come first.
    const uint64_t fixed = externalPlanFixedBytes(options.workers);
    if (options.budget <= fixed) return;
    const uint64_t budget = options.budget - fixed;
    // The buckets share one file where the lists of its parts fit: a copy
    // of the input, or one of their own (see scatterLines()). Buckets
    // whose buffers are large have files of their own unless they can
    // take the copy's space: their writes are few, and each bucket is
    // then read back as one stretch (the 910 MB of words in 256 MiB on two
    // cores took 2.1-2.2 s in one file, 1.7-1.9 in files of their own).
    const bool copied = detached.descriptor() >= 0;
    auto sized = [&](std::optional<uint64_t> share) {
      auto own = externalLayout(budget, lines, withNewlines, options.workers, false, share, false);
      sharedBuckets = copied || !own || own->bucketBytes < kSharedBucketsBelow;
      layout = sharedBuckets ? externalLayout(budget, lines, withNewlines, options.workers, false,
                                              share, true)
                             : own;
      if (!layout) {
        layout = own;
        sharedBuckets = false;
      }
      return layout.has_value();
    };
    if (sized(std::nullopt) || lines < 2) return;
    // Half the budget for the work that makes the places, or what it
    // cannot do without if that is more; the rest for the scatter. The
    // work has all of the budget until it hands on the first places.
    const size_t placeBytes = placeBytesFor(lines);
    const uint64_t least = externalOrderLeastShare(lines, options.workers, placeBytes, budget);
    if (least == 0) return;
    for (uint64_t share : {std::max(least, budget / 2), least}) {
      if (share < budget && sized(share)) {
        streamed = true;
        orderShare = share;
        return;
      }
    }
  }

  // The options of the places made through scratch beside the scatter.
  ExternalOrderOptions orderOptions() const {
    ExternalOrderOptions order;
    // The order has all of the budget until it hands the first places on,
    // since the scatter holds nothing before it has them, nor have the
    // threads of the scatter and the gather started: of the plan's fixed
    // memory, only the spare and its own thread's and the caller's are
    // taken. (40M lines in 24 MiB: three planes of a bit at once in
    // 15.2 MiB, not two of a bit or one of two in 14.1.)
    order.memoryBudget = options.budget - kPlanSpare - 2 * kPlanThreadMemory;
    order.deliveryShare = orderShare;
    order.scratchFolder = options.scratchFolder;
    order.workers = options.workers;
    order.progress = options.progress;
    return order;
  }

  // ok while the input file, if the plan still reads it, is as it was
  // found; kShrank, kChanged or kRead otherwise.
  FileStatus checkOriginal() const {
    return original < 0 ? FileStatus() : compareVersion(original, version);
  }
};

ExternalPlan::ExternalPlan(int fd, ExternalOptions options) : state_(new State) {
  state_->options = std::move(options);
  state_->input.fd = fd;
  state_->input.dropAfterRead = state_->options.dropReadPages;
  // Every change to the file that its status shows is caught, including
  // one that keeps its lines and its size, which the passes cannot see.
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    state_->original = fd;
    state_->version = FileVersion::of(st);
  }
}

ExternalPlan::~ExternalPlan() = default;

uint64_t ExternalPlan::lines() const { return state_->lines; }

FileStatus ExternalPlan::count() {
  Progress* progress = state_->options.progress;
  if (progress != nullptr)
    progress->begin("counting the lines", static_cast<uint64_t>(state_->version.size));
  state_->input.progress = progress;
  FileStatus status = countLines(state_->input, state_->lines, passBytes(state_->options.budget));
  if (status.ok()) state_->sizeUp();
  return status;
}

bool ExternalPlan::fits() const { return state_->layout.has_value(); }

std::optional<ScratchShortfall> ExternalPlan::scratchShortfall(bool overwritesInput) const {
  const State& s = *state_;
  if (!s.layout) return std::nullopt;
  std::optional<ScratchSpace> space = scratchSpace(s.options.scratchFolder);
  if (!space) return std::nullopt;
  ScratchShape shape;
  shape.bytes = s.input.bytes;
  shape.lines = s.lines;
  shape.placeBytes = s.layout->placeBytes;
  shape.windows = s.layout->windows;
  shape.block = space->block;
  // As scatterLines() has it: the buckets go over a copy made of a stream
  // unless it has a line too large for them.
  const bool copied = s.detached.descriptor() >= 0;
  if (overwritesInput) {
    shape.copy = InputCopy::kHeld;
  } else if (copied) {
    shape.copy = s.longest <= s.layout->largeLine ? InputCopy::kWrittenOver : InputCopy::kHeld;
  }
  if (s.streamed)
    shape.order = externalOrderScratchNeed(s.lines, s.orderOptions(), s.layout->placeBytes);
  const uint64_t needed = externalScratchNeed(shape);
  // The copy made already is the run's own: its space is for the run.
  const uint64_t held =
      copied ? (s.detached.size() + space->block - 1) / space->block * space->block : 0;
  if (needed <= space->free + held) return std::nullopt;
  return ScratchShortfall{needed, space->free + held};
}

std::optional<ScratchShortfall> ExternalPlan::spillShortfall(uint64_t bytes) const {
  std::optional<ScratchSpace> space = scratchSpace(state_->options.scratchFolder);
  if (!space) return std::nullopt;
  const uint64_t needed = (bytes + space->block - 1) / space->block * space->block;
  if (needed <= space->free) return std::nullopt;
  return ScratchShortfall{needed, space->free};
}

void ExternalPlan::resize(uint64_t budget) {
  state_->options.budget = budget;
  state_->sizeUp();
}

FileStatus ExternalPlan::spill(std::string_view head, int rest) {
  Source& input = state_->input;
  ScratchFile& copy = state_->detached;
  FileStatus status = copy.create(state_->options.scratchFolder);
  if (!status.ok()) return status;
  // The lines are counted as they go by, so the copy is not read twice.
  LineMeter meter;
  meter.add(head);
  status = copy.append(head);
  Progress* progress = state_->options.progress;
  if (progress != nullptr) progress->begin("reading the input into scratch", 0);
  if (status.ok() && rest >= 0) {
    status =
        copyStream(rest, kAtPosition, copy, meter, progress, passBytes(state_->options.budget));
  }
  if (!status.ok()) return status;
  input.fd = copy.descriptor();
  input.bytes = copy.size();
  state_->lines = meter.lines();
  state_->longest = meter.longest();
  state_->sizeUp();
  return {};
}

FileStatus ExternalPlan::run(RandomSource& random, OutputFile& output) {
  State& s = *state_;
  if (!s.layout) return FileStatus::outOfMemory();
  if (s.options.progress != nullptr) s.options.progress->begin("making the order", 0);
  // The places come straight from the draws, made backwards: the order
  // itself is never held.
  // Streamed places are made beside the scatter, from the generator as it
  // is now.
  s.random = random;
  if (!s.streamed && placeBytesFor(s.lines) == 8) {
    s.widePlaces = LargeArray<uint64_t>(s.lines);
    shufflePlaces(std::span<uint64_t>(s.widePlaces.data(), s.lines), random);
  } else if (!s.streamed) {
    s.narrowPlaces = LargeArray<uint32_t>(s.lines);
    shufflePlaces(std::span<uint32_t>(s.narrowPlaces.data(), s.lines), random);
  }
  if (output.overwritesInput()) {
    FileStatus status = detachInput();
    if (!status.ok()) return status;
    s.keepCopy = true;
  }
  FileStatus status = scatterLines();
  if (!status.ok()) return status;
  if (s.keepCopy) output.protectInPlace(s.detached.descriptor(), s.detached.size());
  status = output.begin();
  output.writeBehind(kOutputWriteBehindStep);
  if (status.ok()) status = write(output);
  // The status says what failed, the target put back or not.
  if (!status.ok()) restorePendingTarget();
  return status;
}

FileStatus ExternalPlan::detachInput() {
  Source& input = state_->input;
  FileStatus status = state_->detached.create(state_->options.scratchFolder);
  if (!status.ok()) return status;
  LineMeter meter;
  Progress* progress = state_->options.progress;
  if (progress != nullptr) progress->begin("copying the input", input.bytes);
  status =
      copyStream(input.fd, 0, state_->detached, meter, progress, passBytes(state_->options.budget));
  if (!status.ok()) return status;
  // What was counted is checked by the scatter, against the copy; a change
  // that keeps the count shows in the file's status.
  status = state_->checkOriginal();
  if (!status.ok()) return status;
  input.fd = state_->detached.descriptor();
  state_->original = -1;
  state_->longest = meter.longest();
  return {};
}

FileStatus ExternalPlan::scatterLines() {
  State& s = *state_;
  if (s.options.progress != nullptr)
    s.options.progress->begin("scattering the lines", s.input.bytes);
  s.input.progress = s.options.progress;
  s.scattered.layout = *s.layout;
  // The buckets take the space of a scratch copy as it is read, rather
  // than space of their own while the copy's is freed: with no large
  // line, nothing of the copy is read again. A copy that must stay as it
  // was keeps its space.
  const bool copied = s.detached.descriptor() >= 0;
  const bool reuse = s.sharedBuckets && copied && s.longest <= s.layout->largeLine && !s.keepCopy;
  if (reuse) {
    s.detached.rewind();
    s.scattered.shared = &s.detached;
  } else if (s.sharedBuckets) {
    // Else they share a file of their own. A file for each would have the
    // disk take their small buffers at as many places: under a small
    // memory limit, whose page cache is written back a few pages at a
    // time, the writes then set the pace (10 million lines of 8 bytes in a
    // 16 MiB group took 1.56 s, in one file 1.22).
    FileStatus made = s.bucketFile.create(s.options.scratchFolder);
    if (!made.ok()) return made;
    s.scattered.shared = &s.bucketFile;
  }
  auto scatterStreamed = [&](auto place) {
    using Place = decltype(place);
    ExternalOrderOptions order = s.orderOptions();
    order.handBack = &s.orderFile;
    StreamedPlaces<Place> places(s.lines, s.random, order, s.input.bytes);
    return scatter(s.input, places, s.lines, s.options.scratchFolder, s.scattered);
  };
  FileStatus status;
  if (s.streamed) {
    status =
        placeBytesFor(s.lines) == 8 ? scatterStreamed(uint64_t{}) : scatterStreamed(uint32_t{});
  } else if (placeBytesFor(s.lines) == 8) {
    status = scatter(s.input, std::span<const uint64_t>(s.widePlaces.data(), s.lines),
                     s.options.scratchFolder, s.scattered);
  } else {
    status = scatter(s.input, std::span<const uint32_t>(s.narrowPlaces.data(), s.lines),
                     s.options.scratchFolder, s.scattered);
  }
  // Freeing a large file takes the file system a while, where it
  // discards the freed blocks at once: 2.8 s for the order's scratch of
  // 400 million lines, which held the scatter's end and the gather's start
  // until it was done.
  if (s.orderFile.descriptor() >= 0 && !s.release.start([&s] { s.orderFile.discard(); }))
    s.orderFile.discard();
  // The gather has the places' memory for its windows.
  s.narrowPlaces = LargeArray<uint32_t>();
  s.widePlaces = LargeArray<uint64_t>();
  // A large line is still to be copied from the copy when written.
  const bool copyNeeded =
      std::any_of(s.scattered.large.begin(), s.scattered.large.end(),
                  [&](const PlacedLine& large) { return large.line.source == &s.input; });
  if (status.ok() && copied && !reuse && !copyNeeded && !s.keepCopy) {
    s.input.fd = -1;
    s.release.start([&s] { s.detached.discard(); });
  }
  return status;
}

FileStatus ExternalPlan::write(OutputFile& output) {
  State& s = *state_;
  if (s.options.progress != nullptr) s.options.progress->begin("writing the lines", s.lines);
  FileStatus status = placeBytesFor(s.lines) == 8
                          ? writeWindows<uint64_t>(output, s.options, s.scattered, s.lines, {})
                          : writeWindows<uint32_t>(output, s.options, s.scattered, s.lines, {});
  // Lines too large for a window were copied from the input only now.
  if (status.ok()) status = s.checkOriginal();
  return status;
}
