// Times the places of the lines of a shuffle of N lines, made by
// deliverPlaces() within a memory budget, and prints what it cost:
//   order_bench N BUDGET THREADS [scratch|planes|memory|both|planes-both|keep]
// BUDGET takes a K, M or G suffix. "scratch" takes the scratch way even
// where the places would fit, "planes" the way of planes, "memory" makes
// LineOrder and inverts it in memory whatever the budget, "both" does
// "scratch" and "memory" and compares them ("planes-both" the same with
// "planes"), "keep"
// takes the scratch way and keeps the scratch file open (its freeing is
// timed on its own). Scratch
// files go to TMPDIR (or /tmp). ORDER_BENCH_BLOCK_LIMIT (with the same
// suffixes) caps the events, slots and lines handled at once.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "external/order.h"
#include "scratch_file.h"
#include "shuffle.h"

namespace {

uint64_t parseSize(const char* text) {
  char* end = nullptr;
  uint64_t value = std::strtoull(text, &end, 10);
  switch (*end) {
    case 'K':
    case 'k':
      return value << 10;
    case 'M':
    case 'm':
      return value << 20;
    case 'G':
    case 'g':
      return value << 30;
    default:
      return value;
  }
}

double peakResidentMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: order_bench N BUDGET THREADS [scratch|planes|memory|both|planes-both|"
                 "keep]\n");
    return 1;
  }
  const uint64_t n = parseSize(argv[1]);
  const uint64_t budget = parseSize(argv[2]);
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
  const std::string mode = argc > 4 ? argv[4] : "auto";
  RandomSource random;
  random.seed(1766361600u);

  // A checksum of every (line, place) pair, so that the two ways can be
  // compared without holding both.
  uint64_t memorySum = 0, scratchSum = 0;
  const bool compare = mode == "both" || mode == "planes-both";
  if (mode == "memory" || compare) {
    auto start = std::chrono::steady_clock::now();
    RandomSource draws = random;
    LineOrder order(n, draws);
    order.visitMutable([](auto indexes) { invertOrder(indexes); });
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    order.visit([&](auto places) {
      for (uint64_t i = 0; i < places.size(); ++i)
        memorySum += (i * 0x9E3779B97F4A7C15ULL) ^ places[i];
      return 0;
    });
    std::printf(
        "in memory: n %llu, %.3f s, %.1f ns a line (LineOrder + invertOrder, one thread), peak RSS "
        "%.0f MiB\n",
        static_cast<unsigned long long>(n), seconds, seconds * 1e9 / static_cast<double>(n),
        peakResidentMiB());
  }
  if (mode == "memory") return 0;

  ExternalOrderOptions options;
  options.memoryBudget = budget;
  options.scratchFolder = scratchFolder(std::getenv("TMPDIR"));
  options.workers = threads;
  ExternalOrderTuning tuning;
  tuning.alwaysScratch = mode == "scratch" || mode == "both" || mode == "keep";
  tuning.alwaysPlanes = mode == "planes" || mode == "planes-both";
  if (const char* limit = std::getenv("ORDER_BENCH_BLOCK_LIMIT"))
    tuning.blockLimit = parseSize(limit);
  ScratchFile kept;
  if (mode == "keep") options.handBack = &kept;
  ExternalOrderStats stats;
  PlaceSink<uint32_t> sink = [&](uint64_t first, std::span<const uint32_t> places) {
    for (uint64_t i = 0; i < places.size(); ++i)
      scratchSum += ((first + i) * 0x9E3779B97F4A7C15ULL) ^ places[i];
    return FileStatus{};
  };
  auto start = std::chrono::steady_clock::now();
  FileStatus status = deliverPlaces<uint32_t>(n, random, options, sink, &stats, tuning);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status.ok()) {
    std::printf("failed: fault %d, %s\n", static_cast<int>(status.fault),
                std::strerror(status.error));
    return 2;
  }
  const double lines = static_cast<double>(n);
  std::printf(
      "%s: n %llu, budget %llu MiB (least %llu MiB), %u threads (%u at work): %.3f s, "
      "%.1f ns a line, scratch %.1f B a line written, %.1f read (%.1f ahead), %.1f peak; "
      "peak RSS %.0f MiB\n",
      stats.inMemory         ? "in memory"
      : stats.planeWidth > 0 ? "planes"
                             : "scratch",
      static_cast<unsigned long long>(n), static_cast<unsigned long long>(budget >> 20),
      static_cast<unsigned long long>(externalOrderMinimumBudget(n, threads, 4, tuning) >> 20),
      threads, stats.inMemory ? 0 : stats.workers, seconds, seconds * 1e9 / lines,
      static_cast<double>(stats.scratchWritten) / lines,
      static_cast<double>(stats.scratchRead) / lines,
      static_cast<double>(stats.scratchReadAhead) / lines,
      static_cast<double>(stats.scratchPeak) / lines, peakResidentMiB());
  if (stats.planeWidth > 0) {
    std::printf(
        "  %d planes of %d bits: passes %.2f s, blocks %.2f s; closing the scratch file %.2f s\n",
        stats.planePasses, stats.planeWidth, stats.phaseSeconds[0], stats.phaseSeconds[3],
        stats.closeSeconds);
  } else if (!stats.inMemory) {
    double closing = stats.closeSeconds;
    if (mode == "keep") {
      auto closeStart = std::chrono::steady_clock::now();
      kept.discard();
      closing =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - closeStart).count();
    }
    std::printf(
        "  steps: draws %.2f s, links %.2f s, periods %.2f s, places %.2f s; closing the scratch "
        "file %.2f s%s\n",
        stats.phaseSeconds[0], stats.phaseSeconds[1], stats.phaseSeconds[2], stats.phaseSeconds[3],
        closing, mode == "keep" ? " (kept, after the timed run)" : "");
  }
  if (compare) {
    std::printf("%s\n", memorySum == scratchSum ? "same places" : "PLACES DIFFER");
    return memorySum == scratchSum ? 0 : 3;
  }
  return 0;
}
