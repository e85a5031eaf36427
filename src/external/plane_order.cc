#include "external/plane_order.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "external/order_records.h"
#include "external/order_sizing.h"
#include "file_io.h"
#include "large_memory.h"
#include "threads.h"
#include "write_behind.h"

namespace {

constexpr uint64_t kPage = 4096;
// The blocks handed on start on a page of every plane, for direct I/O: at
// one bit a line, 32768 lines take a page.
constexpr uint64_t kBlockStep = uint64_t{1} << 15;
constexpr uint64_t kMostBlockLines = uint64_t{1} << 24;
// Without direct I/O, a plane is written this much at a time, and the disk
// set to write each part at once.
constexpr uint64_t kWriteStep = uint64_t{4} << 20;

// Moves the `n` entries of `slots` as the shuffle's inverse does, for
// `random` as it is now (random itself is not moved): the entry at index
// i ends at the line whose output place is i, so that entries that start
// as f(i) end as f(place of the line). `slots` has get(i), set(i, value)
// and prefetch(i); n is at least 2. The inverse is the shuffle's swaps in
// the opposite order, (g0, n - 1), (n - 1, g1), ... and (h0, 0), (0, h1),
// ... undone from the last: each walk carries one value with its hole,
// held in a register, so that no step waits on the store of the one
// before.
template <typename Slots>
void unshuffle(Slots& slots, uint64_t n, const RandomSource& random) {
  RandomSource end = random;
  end.advance(2 * n + 2);
  auto touch = [&slots](uint64_t hole) { slots.prefetch(hole); };
  HoleDraws<true, decltype(touch)> holes(end, n, 2 * n + 2, touch);
  for (int walk = 0; walk < 2; ++walk) {
    // The first walk undone is the backward one: its sweep went from
    // n - 1 down, so undoing it goes up from 0.
    uint64_t later = holes.take();
    const auto carried = slots.get(later);
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t slot = walk == 0 ? k : n - 1 - k;
      const uint64_t hole = holes.take();
      // Both reads come before the writes, so that neither waits on them.
      const auto sweeping = slots.get(slot);
      auto drawn = slots.get(hole);
      if (hole == later) drawn = sweeping;
      if (hole == slot) drawn = carried;
      slots.set(later, sweeping);
      slots.set(slot, drawn);
      later = hole;
    }
    slots.set(later, carried);
  }
}

// A plane as unshuffle() takes it: `kWidth` bits a line, packed from the
// low bits of each byte up (16 bits: two bytes, the low one first).
template <int kWidth>
struct PlaneSlots {
  static constexpr uint32_t kMask = (uint32_t{1} << kWidth) - 1;
  uint8_t* bytes;

  uint32_t get(uint64_t i) const {
    if constexpr (kWidth == 16) return bytes[2 * i] | uint32_t{bytes[2 * i + 1]} << 8;
    if constexpr (kWidth == 8) return bytes[i];
    return (bytes[i * kWidth / 8] >> (i * kWidth % 8)) & kMask;
  }
  void set(uint64_t i, uint32_t value) {
    if constexpr (kWidth == 16) {
      bytes[2 * i] = static_cast<uint8_t>(value);
      bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    } else if constexpr (kWidth == 8) {
      bytes[i] = static_cast<uint8_t>(value);
    } else {
      uint8_t& byte = bytes[i * kWidth / 8];
      const int shift = static_cast<int>(i * kWidth % 8);
      byte = static_cast<uint8_t>((byte & ~(kMask << shift)) | value << shift);
    }
  }
  void prefetch(uint64_t i) const { __builtin_prefetch(bytes + i * kWidth / 8, 1); }
};

// Fills the plane of field `field` of each line's own number (bits
// field * kWidth and up), then moves it as the shuffle's inverse does:
// it ends holding that field of each line's place.
template <int kWidth>
void makePlane(uint8_t* bytes, uint64_t n, int field, const RandomSource& random) {
  PlaneSlots<kWidth> slots{bytes};
  const int shift = field * kWidth;
  if constexpr (kWidth >= 8) {
    for (uint64_t i = 0; i < n; ++i) slots.set(i, static_cast<uint32_t>(i >> shift) & slots.kMask);
  } else {
    // A byte at a time: its lines are 8 / kWidth in a row.
    constexpr uint64_t kPerByte = 8 / kWidth;
    for (uint64_t b = 0; b * kPerByte < n; ++b) {
      uint32_t byte = 0;
      for (uint64_t j = 0; j < kPerByte && b * kPerByte + j < n; ++j)
        byte |= (static_cast<uint32_t>((b * kPerByte + j) >> shift) & slots.kMask) << (j * kWidth);
      bytes[b] = static_cast<uint8_t>(byte);
    }
  }
  unshuffle(slots, n, random);
}

// Adds the field of `count` places that a part of plane `field` holds.
template <int kWidth, typename Place>
void addField(const uint8_t* part, uint64_t count, int field, Place* places) {
  PlaneSlots<kWidth> slots{const_cast<uint8_t*>(part)};
  const int shift = field * kWidth;
  for (uint64_t i = 0; i < count; ++i) places[i] |= static_cast<Place>(slots.get(i)) << shift;
}

// Calls f(std::integral_constant<int, width>()), for a width a plane may
// have.
template <typename F>
void withWidth(int width, F&& f) {
  switch (width) {
    case 16:
      return f(std::integral_constant<int, 16>());
    case 8:
      return f(std::integral_constant<int, 8>());
    case 4:
      return f(std::integral_constant<int, 4>());
    case 2:
      return f(std::integral_constant<int, 2>());
    default:
      return f(std::integral_constant<int, 1>());
  }
}

// The seconds a draw of a pass takes, as measured, where the planes of
// the passes at once take `held` bytes: planes that the processor's
// caches hold take about 2 ns a draw, and fields narrower than a byte,
// whose writes change bytes that their neighbours share, nearly twice
// that; planes in main memory wait on it, each pass on its own core
// (seven passes at once on 25 MB planes took 6.5 to 7.2 ns a draw, one
// alone 6.8).
double drawSeconds(int width, uint64_t held, unsigned concurrent) {
  const bool cached = held <= (uint64_t{16} << 20);
  const double alone = width >= 8 ? (cached ? 2.0e-9 : 4.5e-9) : (cached ? 3.6e-9 : 6.5e-9);
  return alone * (1 + 0.02 * (concurrent - 1));
}

// The seconds a field of a place takes to be put together, a line, that
// the scatter does not hide: about 0.5 ns, most of it while the scatter
// works through the block before.
constexpr double kFieldSeconds = 0.15e-9;

uint64_t roundUp(uint64_t x, uint64_t step) { return (x + step - 1) / step * step; }

// Writes the `bytes` of a plane at `offset` of `fd`; returns 0 or the
// errno. Without direct I/O, the pages waiting to be written would fill a
// memory limit (one that, on cgroup v1, kills a group full of pages nobody
// has started to write): the disk is set to write them every few MiB,
// without waiting, through `behind`, which the passes at once share.
int writePlane(int fd, const uint8_t* plane, uint64_t bytes, uint64_t offset, bool direct,
               WriteBehind& behind, std::mutex& lock) {
  const char* from = reinterpret_cast<const char*>(plane);
  if (direct) return writeFull(fd, std::string_view(from, bytes), offset);
  for (uint64_t done = 0; done < bytes; done += kWriteStep) {
    const uint64_t part = std::min(kWriteStep, bytes - done);
    if (int error = writeFull(fd, std::string_view(from + done, part), offset + done); error != 0)
      return error;
    std::lock_guard<std::mutex> hold(lock);
    behind.wroteInPlace(fd, part);
  }
  return 0;
}

// Whole pages on a page boundary, as direct I/O wants them, on huge pages
// where the kernel has them: a pass visits its plane at random.
class PageMemory {
 public:
  explicit PageMemory(size_t bytes)
      : data_(static_cast<uint8_t*>(allocatePageAligned(bytes))), bytes_(bytes) {
    madvise(data_, bytes_, MADV_HUGEPAGE);
  }
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;
  ~PageMemory() { releasePageAligned(data_, bytes_); }
  uint8_t* data() { return data_; }

 private:
  uint8_t* data_;
  size_t bytes_;
};

}  // namespace

uint64_t planeBytes(uint64_t n, int width) {
  return roundUp((n * static_cast<uint64_t>(width) + 7) / 8, kPage);
}

PlanePlan makePlanePlan(uint64_t n, uint64_t budget, uint64_t delivery, unsigned threads,
                        size_t placeBytes) {
  PlanePlan best;
  if (n < 2 || budget <= kSpare || delivery <= kSpare) return best;
  const int bits = ceilLog(n);
  // Of plans as quick, the one with the fewest passes (the least CPU
  // time), then the narrowest (the least memory).
  double bestSeconds = std::numeric_limits<double>::infinity();
  for (int width : {1, 2, 4, 8, 16}) {
    PlanePlan plan;
    plan.width = width;
    plan.passes = (bits + width - 1) / width;
    const uint64_t perPass = planeBytes(n, width) + kThreadMemory;
    plan.concurrent = static_cast<unsigned>(std::min<uint64_t>(
        {std::max(threads, 1u), static_cast<uint64_t>(plan.passes), (budget - kSpare) / perPass}));
    // A block holds its places, the sink's copy of them and a part of a
    // plane.
    const uint64_t perLineBits = 16 * placeBytes + static_cast<uint64_t>(width);
    const uint64_t lines = (delivery - kSpare) * 8 / perLineBits / kBlockStep * kBlockStep;
    plan.blockLines = std::min({lines, kMostBlockLines, roundUp(n, kBlockStep)});
    if (plan.concurrent == 0 || plan.blockLines == 0) continue;
    const double seconds = planeSeconds(n, plan);
    if (seconds < bestSeconds || (seconds == bestSeconds && plan.passes < best.passes)) {
      best = plan;
      bestSeconds = seconds;
    }
  }
  return best;
}

double planeSeconds(uint64_t n, const PlanePlan& plan) {
  const unsigned concurrent = std::max(plan.concurrent, 1u);
  const uint64_t rounds = (static_cast<uint64_t>(plan.passes) + concurrent - 1) / concurrent;
  const double lines = static_cast<double>(n);
  return static_cast<double>(rounds) * (2 * lines + 2) *
             drawSeconds(plan.width, planeBytes(n, plan.width) * concurrent, concurrent) +
         plan.passes * lines * kFieldSeconds;
}

template <typename Place>
FileStatus placesInPlanes(uint64_t n, const RandomSource& random,
                          const ExternalOrderOptions& options, const PlanePlan& plan,
                          const PlaceSink<Place>& sink, ExternalOrderStats* stats, bool tryDirect) {
  ScratchFile own;
  ScratchFile& file = options.handBack != nullptr ? *options.handBack : own;
  if (file.descriptor() < 0) {
    FileStatus status = file.create(options.scratchFolder);
    if (!status.ok()) return status;
  }
  const int fd = file.descriptor();
  // Each plane is written once and read once: it goes around the page
  // cache where the file system allows, so that its pages take nothing of
  // a memory limit. Planes and parts are whole pages at page offsets.
  const int flags = fcntl(fd, F_GETFL);
  const bool direct = tryDirect && flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
  WriteBehind behind(kWriteStep);
  std::mutex behindLock;
  const uint64_t stride = planeBytes(n, plan.width);
  const uint64_t draws = 2 * n + 2;
  if (options.progress != nullptr)
    options.progress->begin("making the order", draws * static_cast<uint64_t>(plan.passes));
  auto start = std::chrono::steady_clock::now();
  FileStatus status;
  {
    PageMemory planes(stride * plan.concurrent);
    std::vector<int> errors(plan.concurrent);
    for (int first = 0; first < plan.passes && status.ok(); first += plan.concurrent) {
      const unsigned count = std::min<unsigned>(plan.concurrent, plan.passes - first);
      runParallel(count, [&](unsigned i) {
        const int field = first + static_cast<int>(i);
        uint8_t* plane = planes.data() + i * stride;
        withWidth(plan.width, [&](auto width) { makePlane<width()>(plane, n, field, random); });
        errors[i] = writePlane(fd, plane, stride, static_cast<uint64_t>(field) * stride, direct,
                               behind, behindLock);
      });
      for (unsigned i = 0; i < count; ++i) {
        if (errors[i] != 0 && status.ok()) status = FileStatus::scratchError(errors[i]);
        countDone(options.progress, draws);
      }
    }
  }
  const uint64_t written = stride * static_cast<uint64_t>(plan.passes);
  uint64_t read = 0;
  auto lap = std::chrono::steady_clock::now();
  if (status.ok()) {
    LargeArray<Place> places(plan.blockLines);
    const uint64_t partBytes =
        roundUp(plan.blockLines * static_cast<uint64_t>(plan.width) / 8, kPage);
    PageMemory part(partBytes);
    for (uint64_t first = 0; first < n && status.ok(); first += plan.blockLines) {
      const uint64_t count = std::min(plan.blockLines, n - first);
      std::fill(places.data(), places.data() + count, Place{0});
      const uint64_t offset = first * static_cast<uint64_t>(plan.width) / 8;
      const uint64_t bytes = (count * static_cast<uint64_t>(plan.width) + 7) / 8;
      // Whole pages, which stay within the plane.
      const uint64_t transfer = roundUp(bytes, kPage);
      for (int field = 0; field < plan.passes; ++field) {
        ssize_t got = readFull(fd, reinterpret_cast<char*>(part.data()), transfer,
                               static_cast<uint64_t>(field) * stride + offset);
        if (got < static_cast<ssize_t>(bytes)) {
          status = FileStatus::scratchError(got < 0 ? errno : EIO);
          break;
        }
        read += transfer;
        withWidth(plan.width,
                  [&](auto width) { addField<width()>(part.data(), count, field, places.data()); });
      }
      if (status.ok()) status = sink(first, std::span<const Place>(places.data(), count));
    }
  }
  auto end = std::chrono::steady_clock::now();
  if (direct) fcntl(fd, F_SETFL, flags);
  if (stats != nullptr) {
    stats->planeWidth = plan.width;
    stats->planePasses = plan.passes;
    stats->workers = plan.concurrent;
    stats->scratchWritten = written;
    stats->scratchRead = read;
    stats->scratchPeak = written;
    stats->phaseSeconds[0] = std::chrono::duration<double>(lap - start).count();
    stats->phaseSeconds[3] = std::chrono::duration<double>(end - lap).count();
  }
  if (options.handBack == nullptr || !status.ok()) {
    file.discard();
    if (stats != nullptr)
      stats->closeSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - end).count();
  }
  return status;
}

template FileStatus placesInPlanes(uint64_t, const RandomSource&, const ExternalOrderOptions&,
                                   const PlanePlan&, const PlaceSink<uint32_t>&,
                                   ExternalOrderStats*, bool);
template FileStatus placesInPlanes(uint64_t, const RandomSource&, const ExternalOrderOptions&,
                                   const PlanePlan&, const PlaceSink<uint64_t>&,
                                   ExternalOrderStats*, bool);
