#include "external/layout.h"

#include <algorithm>

#include "line_stream.h"
#include "scratch_file.h"
#include "shuffle.h"

namespace {

// Below these the plan does not run: a scatter with smaller buffers would
// spend its time in system calls.
constexpr uint64_t kLeastWorking = uint64_t{256} << 10;
constexpr size_t kLeastBucket = size_t{4} << 10;
// A bucket of its own file holds a descriptor; the usual limit on them is
// 1024.
constexpr uint64_t kMostWindows = 512;
// Bucket buffers beyond one a bucket: full ones wait for the disk in them.
constexpr uint64_t kSpareBuckets = 4;
// From this size, buffers are cut to whole blocks, a few percent less.
constexpr size_t kAlignedFrom = size_t{64} << 10;
constexpr size_t kBlock = ScratchFile::kDirectBlock;

uint64_t clampTo(uint64_t value, uint64_t least, uint64_t most) {
  return std::max(least, std::min(value, most));
}

// The lists of where the buckets' parts lie, with room for them to grow:
// a number for each full part of offsets, all in one file, and of lines
// when the buckets share a file, and an extent for each bucket's last
// parts.
uint64_t extentBytes(uint64_t lines, uint64_t bytes, uint64_t windows, const ExternalLayout& layout,
                     bool shared) {
  const uint64_t fullParts = lines * layout.placeBytes / std::max<size_t>(layout.offsetBytes, 1) +
                             (shared ? bytes / std::max<size_t>(layout.bucketBytes, 1) : 0);
  return 2 * (fullParts * sizeof(uint32_t) + 2 * windows * sizeof(Extent));
}

}  // namespace

std::optional<ExternalLayout> externalLayout(uint64_t budget, uint64_t lines, uint64_t bytes,
                                             unsigned workers, bool split,
                                             std::optional<uint64_t> held, bool shared) {
  const uint64_t placeBytes = placeBytesFor(lines);
  const uint64_t order = held ? *held : placeBytes * lines;
  // A window scattered again gets by with less: its buffers are small
  // because it is.
  const uint64_t least = split ? kLeastWorking / 8 : kLeastWorking;
  if (budget < order || budget - order < least) return std::nullopt;
  workers = std::max(workers, 1u);
  ExternalLayout layout;
  layout.placeBytes = static_cast<unsigned>(placeBytes);
  // While scattering, the places (or the work that makes them) are held,
  // and besides them two read buffers, a line running across them, the
  // buffers of the buckets, and where each bucket's parts lie in its file.
  // A read is a thirty-second of the working memory: the kernel reads
  // ahead of it anyway, while each byte more in the buckets' buffers makes
  // their writes fewer (an eighth, three of them, took over a third of
  // what a small budget leaves: the 910 MB of words in a 24 MiB group took
  // 12.7-13.9 s, now 11.1-12.4, and 4.3-5.0 s in 64 MiB, now 3.7-3.8).
  const uint64_t working = budget - order;
  layout.readBytes = static_cast<size_t>(clampTo(working / 32, 4 << 10, 8 << 20));
  // While gathering, the places are gone: the writer's batches (two a
  // worker at most), a read buffer, and two windows, one written, the
  // next one read. Each batch is a sixteenth of the working memory over
  // the workers, both of its batches counted: halved, the writer's calls
  // and its hand-offs between threads double, for a few windows' worth
  // of lines more.
  layout.batchBytes = static_cast<size_t>(clampTo(working / 16 / workers, 4 << 10, 1 << 20));
  if (uint64_t{workers} * layout.batchBytes > working / 8) workers = 1;
  layout.workers = workers;
  const uint64_t batches = 2 * uint64_t{workers} * layout.batchBytes;
  if (budget < batches + layout.readBytes + 2 * least / 8) return std::nullopt;
  const uint64_t gathering = budget - batches - layout.readBytes;
  layout.windowMemory = gathering / 2;
  // A window is sized for a quarter of room to spare: its lines are a
  // random draw, and only rarely much larger than the average.
  const uint64_t average = std::max<uint64_t>(1, bytes / std::max<uint64_t>(1, lines));
  layout.windowLines =
      std::max<uint64_t>(1, layout.windowMemory / 4 * 3 / (average + 8 + 2 * placeBytes));
  if (split)
    layout.windowLines = std::min(layout.windowLines, std::max<uint64_t>(1, (lines + 1) / 2));
  layout.windows = std::max<uint64_t>(1, (lines + layout.windowLines - 1) / layout.windowLines);
  // More windows than buffers or descriptors: fewer, larger windows, each
  // scattered again when it is written.
  if (working < 3 * layout.readBytes) return std::nullopt;
  const uint64_t room = (working - 3 * layout.readBytes) / kLeastBucket;
  const uint64_t mostWindows = std::max<uint64_t>(2, std::min(kMostWindows, room));
  bool again = false;
  if (layout.windows > mostWindows) {
    layout.windows = mostWindows;
    layout.windowLines = (lines + mostWindows - 1) / mostWindows;
    layout.windows = (lines + layout.windowLines - 1) / layout.windowLines;
    again = true;
  }
  layout.spareBuckets = room >= layout.windows + kSpareBuckets ? kSpareBuckets : 0;
  // Each bucket's buffer is shared between its lines and their offsets as
  // they take room: average + 1 bytes a line against placeBytes. The
  // lists of the buckets' parts take from the buffers: the smaller those,
  // the more parts.
  uint64_t buffers = working - 3 * layout.readBytes;
  for (int pass = 0; pass < 4; ++pass) {
    const uint64_t perBucket =
        std::min<uint64_t>(buffers / (layout.windows + layout.spareBuckets), 4 << 20);
    const uint64_t forOffsets =
        std::max<uint64_t>(2 * placeBytes, perBucket * placeBytes / (average + 1 + placeBytes) /
                                               placeBytes * placeBytes);
    if (perBucket <= forOffsets) return std::nullopt;
    layout.offsetBytes = static_cast<size_t>(forOffsets);
    layout.bucketBytes = static_cast<size_t>(perBucket - forOffsets);
    // Large buffers are whole blocks, so that their parts go to scratch
    // and back around the page cache.
    layout.wholeBlocks = layout.offsetBytes >= kAlignedFrom && layout.bucketBytes >= kAlignedFrom;
    if (layout.wholeBlocks) {
      layout.offsetBytes = layout.offsetBytes / kBlock * kBlock;
      layout.bucketBytes = layout.bucketBytes / kBlock * kBlock;
    }
    const uint64_t parts = extentBytes(lines, bytes, layout.windows, layout, shared);
    const uint64_t total = parts + perBucket * (layout.windows + layout.spareBuckets);
    if (total <= working - 3 * layout.readBytes) break;
    // Twice the lists' room: smaller buffers make more parts.
    if (pass == 3 || 2 * parts >= working - 3 * layout.readBytes) return std::nullopt;
    buffers = working - 3 * layout.readBytes - 2 * parts;
  }
  if (layout.bucketBytes < kLeastBucket / 2) return std::nullopt;
  // A line that is not large must fit a bucket's buffer with its newline.
  layout.largeLine = std::max<uint64_t>(
      1, std::min<uint64_t>({layout.windowMemory / 4, layout.readBytes / 2, layout.bucketBytes}));
  // A window too large for its memory is scattered again in it, beside
  // its offsets as read and as placed: that must fit as well, at the top
  // level (a window scattered again is seen to when it is).
  if (again && !split && !windowFits(layout, layout.windowLines, layout.windowLines * average)) {
    const uint64_t inner = innerBudget(layout, layout.windowLines);
    if (inner == 0 || !externalLayout(inner, layout.windowLines,
                                      layout.windowLines * average / 4 * 5, workers, true)) {
      return std::nullopt;
    }
  }
  return layout;
}

bool windowFits(const ExternalLayout& layout, uint64_t lines, uint64_t bytes) {
  return bytes + 8 * (lines + 1) + uint64_t{layout.placeBytes} * 2 * lines <= layout.windowMemory;
}

uint64_t innerBudget(const ExternalLayout& layout, uint64_t lines) {
  const uint64_t offsets = uint64_t{layout.placeBytes} * (lines + layout.windowLines);
  return layout.windowMemory > offsets ? layout.windowMemory - offsets : 0;
}

uint64_t externalScratchNeed(const ScratchShape& shape) {
  // Every line goes to a bucket with its newline, and only the last one
  // can lack it. A line too large for a window goes out from the input
  // instead, but that is not known before the scatter: it is counted.
  const uint64_t buckets = shape.bytes + 1;
  // The places' scratch is held until the last of them is handed on,
  // when the buckets are nearly whole; their offsets' file beside.
  uint64_t need = shape.order + shape.lines * shape.placeBytes + shape.block;
  switch (shape.copy) {
    case InputCopy::kNone:
      return need + buckets + shape.windows * shape.block;
    case InputCopy::kHeld:
      return need + shape.bytes + shape.block + buckets + shape.windows * shape.block;
    case InputCopy::kWrittenOver:
      // The buckets take the copy's space as it is read: its file grows
      // past the copy by the newline of a last line without one, at most.
      return need + buckets + shape.block;
  }
  return need;
}
