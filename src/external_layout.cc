#include "external_layout.h"

#include <algorithm>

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

uint64_t clampTo(uint64_t value, uint64_t least, uint64_t most) {
  return std::max(least, std::min(value, most));
}

uint64_t indexBytes(uint64_t lines) { return lines > UINT32_MAX ? 8 : 4; }

}  // namespace

std::optional<ExternalLayout> externalLayout(uint64_t budget, uint64_t lines, uint64_t bytes,
                                             unsigned workers, bool split,
                                             std::optional<uint64_t> held) {
  const uint64_t placeBytes = indexBytes(lines);
  const uint64_t order = held ? *held : placeBytes * lines;
  // A window scattered again gets by with less: its buffers are small
  // because it is.
  const uint64_t least = split ? kLeastWorking / 8 : kLeastWorking;
  if (budget < order || budget - order < least) return std::nullopt;
  workers = std::max(workers, 1u);
  ExternalLayout layout;
  layout.placeBytes = static_cast<unsigned>(placeBytes);
  // While scattering, the places (or the work that makes them) are held,
  // and besides them two read buffers, a line running across them, and the
  // buffers of the buckets.
  const uint64_t working = budget - order;
  layout.readBytes = static_cast<size_t>(clampTo(working / 8, 4 << 10, 8 << 20));
  // While gathering, the places are gone: the writer's batches, a read
  // buffer, and two windows, one written, the next one read.
  layout.batchBytes = static_cast<size_t>(clampTo(working / 16 / workers, 4 << 10, 1 << 20));
  if (uint64_t{workers} * layout.batchBytes > working / 8) workers = 1;
  layout.workers = workers;
  const uint64_t gathering = budget - uint64_t{workers} * layout.batchBytes - layout.readBytes;
  layout.windowMemory = gathering / 2;
  // A window is sized for a quarter of room to spare: its lines are a
  // random draw, and only rarely much larger than the average.
  const uint64_t average = std::max<uint64_t>(1, bytes / std::max<uint64_t>(1, lines));
  layout.windowLines =
      std::max<uint64_t>(1, layout.windowMemory / 4 * 3 / (average + 8 + 2 * placeBytes));
  if (split) layout.windowLines = std::min(layout.windowLines, std::max<uint64_t>(1, (lines + 1) / 2));
  layout.windows = std::max<uint64_t>(1, (lines + layout.windowLines - 1) / layout.windowLines);
  // More windows than buffers or descriptors: fewer, larger windows, each
  // scattered again when it is written.
  const uint64_t room = (working - 3 * layout.readBytes) / kLeastBucket;
  const uint64_t mostWindows = std::max<uint64_t>(2, std::min(kMostWindows, room));
  if (layout.windows > mostWindows) {
    layout.windows = mostWindows;
    layout.windowLines = (lines + mostWindows - 1) / mostWindows;
    layout.windows = (lines + layout.windowLines - 1) / layout.windowLines;
  }
  layout.spareBuckets = room >= layout.windows + kSpareBuckets ? kSpareBuckets : 0;
  // Each bucket's buffer is shared between its lines and their offsets as
  // they take room: average + 1 bytes a line against placeBytes.
  const uint64_t perBucket = std::min<uint64_t>(
      (working - 3 * layout.readBytes) / (layout.windows + layout.spareBuckets), 4 << 20);
  const uint64_t forOffsets = std::max<uint64_t>(
      2 * placeBytes, perBucket * placeBytes / (average + 1 + placeBytes) / placeBytes * placeBytes);
  layout.offsetBytes = static_cast<size_t>(forOffsets);
  layout.bucketBytes = static_cast<size_t>(perBucket - forOffsets);
  // A line that is not large must fit a bucket's buffer with its newline.
  layout.largeLine = std::max<uint64_t>(
      1, std::min<uint64_t>({layout.windowMemory / 4, layout.readBytes / 2, layout.bucketBytes}));
  return layout;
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
