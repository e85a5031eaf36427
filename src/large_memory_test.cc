#include "large_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

TEST(LargeArrayTest, ComesZeroedAtEverySize) {
  // Below and above the size from which memory is mapped.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{1} << 18, (size_t{1} << 20) + 3}) {
    LargeArray<uint64_t> array(size);
    ASSERT_EQ(array.size(), size);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(array[i], 0u) << "size " << size << ", entry " << i;
    if (size > 0) {
      array[size - 1] = 7;
      EXPECT_EQ(array[size - 1], 7u);
    }
  }
}

TEST(LargeArrayTest, MovesOwnership) {
  LargeArray<uint32_t> a(300000);
  a[5] = 42;
  LargeArray<uint32_t> b = std::move(a);
  EXPECT_EQ(b[5], 42u);
  EXPECT_EQ(b.size(), 300000u);
  EXPECT_EQ(a.size(), 0u);
  a = std::move(b);
  EXPECT_EQ(a[5], 42u);
}

bool handlerCalled = false;

void recordAndGiveUp() {
  handlerCalled = true;
  std::set_new_handler(nullptr);
}

TEST(AllocateLargeTest, ExhaustionGoesToTheNewHandler) {
  std::new_handler saved = std::set_new_handler(recordAndGiveUp);
  EXPECT_THROW(allocateLarge(size_t{1} << 60), std::bad_alloc);
  EXPECT_TRUE(handlerCalled);
  std::set_new_handler(saved);
}

TEST(AllocatePageAlignedTest, GivesWholePagesOnPageBoundaries) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{3} << 20}) {
    char* memory = static_cast<char*>(allocatePageAligned(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 4096, 0u) << bytes << " bytes";
    // From a huge page on, on huge page boundaries, where they can be had.
    if (bytes >= (size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % (size_t{2} << 20), 0u) << bytes << " bytes";
    }
    // Every byte of the last whole page is there to be written.
    const size_t whole = std::max<size_t>((bytes + 4095) / 4096 * 4096, 4096);
    memset(memory, 'p', whole);
    EXPECT_EQ(memory[whole - 1], 'p');
    releasePageAligned(memory, bytes);
  }
  std::vector<uint64_t, PageAligned<uint64_t>> records;
  records.reserve(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(records.data()) % 4096, 0u);
}

TEST(SlotArenaTest, HandsOutEachBlockOnceAndTakesItBack) {
  SlotArena arena;
  arena.hold(5000, 3);
  std::vector<char*> blocks;
  for (int i = 0; i < 3; ++i) {
    char* block = static_cast<char*>(arena.take(5000));
    ASSERT_NE(block, nullptr) << "block " << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u) << "block " << i;
    // Whole pages, none shared with another block.
    memset(block, 'a' + i, 8192);
    blocks.push_back(block);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(blocks[i][8191], 'a' + i) << "block " << i;
  EXPECT_EQ(arena.take(5000), nullptr) << "no fourth block";
  char outside[16];
  EXPECT_FALSE(arena.give(outside));
  ASSERT_TRUE(arena.give(blocks[1]));
  EXPECT_EQ(arena.take(100), nullptr) << "a block of another size";
  EXPECT_EQ(arena.take(5000), blocks[1]) << "the block given back";
  // Not with a block out: the blocks stay, and go back as before.
  arena.release();
  memset(blocks[0], 'z', 8192);
  for (char* block : blocks) EXPECT_TRUE(arena.give(block));
  arena.release();
  EXPECT_EQ(arena.take(5000), nullptr) << "released";
  EXPECT_FALSE(arena.give(blocks[0])) << "released";
}

TEST(SlotArenaTest, ContainersTakeTheirArenaAlongAndFallBackWhenItIsFull) {
  using Buffer = std::vector<uint64_t, PageAligned<uint64_t>>;
  SlotArena arena;
  arena.hold(4096, 1);
  {
    Buffer first{PageAligned<uint64_t>(&arena)};
    first.reserve(512);
    Buffer second{PageAligned<uint64_t>(&arena)};
    second.reserve(512);  // from a mapping of its own: the arena is full
    ASSERT_NE(second.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second.data()) % 4096, 0u);
    first.assign(512, 7);
    second.assign(512, 9);
    Buffer moved;
    moved = std::move(first);
    Buffer swapped;
    swapped.swap(second);
    EXPECT_EQ(moved[511], 7u);
    EXPECT_EQ(swapped[511], 9u);
    EXPECT_EQ(arena.take(4096), nullptr) << "the block is still out, in `moved`";
  }
  // Both went where they came from: the block is free again.
  void* block = arena.take(4096);
  EXPECT_NE(block, nullptr);
  arena.give(block);
}

}  // namespace

namespace {

// The byte the tests store at `offset` of a region: it differs from zero
// and from its neighbours, so a lost or moved page shows.
char patternAt(size_t offset) { return static_cast<char>(1 + (offset * 7 + offset / 4096) % 251); }

bool isMapped(const char* address) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
  return mincore(start, 1, &resident) == 0;
}

// Fills a region in writes of `step` bytes, as a reader would, growing it
// when full, and checks that every byte written is still there after each
// growth and after release(), and that release() gave back the rest.
TEST(GrowingRegionTest, KeepsItsBytesThroughGrowthAndRelease) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* label;
    unsigned helpers;
    bool touchPages;
    size_t reservation;
    size_t total;
    size_t step;
  } cases[] = {
      {"no helpers, one reservation", 0, false, 64 * kMiB, 20 * kMiB + 5, 65536},
      {"helpers asking the kernel, growing", 2, false, 2 * kMiB, 30 * kMiB + 1, 65536},
      {"helpers touching pages, growing", 2, true, 2 * kMiB, 30 * kMiB + 7, 100000},
      {"one helper, small writes", 1, false, 2 * kMiB, 5 * kMiB, 4000},
      {"nothing written", 2, false, 2 * kMiB, 0, 4096},
  };
  for (const Case& c : cases) {
    GrowingRegion region(c.helpers, c.touchPages, c.reservation);
    size_t filled = 0;
    size_t grown = 0;
    while (filled < c.total) {
      size_t bytes = std::min(c.step, c.total - filled);
      if (region.capacity() - filled < bytes) {
        ASSERT_TRUE(region.grow(filled + bytes)) << c.label;
        ++grown;
        for (size_t i = 0; i < filled; i += 997) {
          ASSERT_EQ(region.data()[i], patternAt(i)) << c.label << ", offset " << i;
        }
      }
      ASSERT_GE(region.capacity(), filled + bytes) << c.label;
      for (size_t i = filled; i < filled + bytes; ++i) region.data()[i] = patternAt(i);
      filled += bytes;
      region.advance(filled);
    }
    EXPECT_EQ(grown > 0, c.total > c.reservation) << c.label;
    char* memory = region.release(filled);
    EXPECT_EQ(region.capacity(), 0u) << c.label;
    if (c.total == 0) {
      EXPECT_EQ(memory, nullptr) << c.label;
      continue;
    }
    ASSERT_NE(memory, nullptr) << c.label;
    for (size_t i = 0; i < filled; ++i) {
      ASSERT_EQ(memory[i], patternAt(i)) << c.label << ", offset " << i;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_TRUE(isMapped(memory + filled - 1)) << c.label;
    EXPECT_FALSE(isMapped(memory + (filled + page - 1) / page * page + page)) << c.label;
    munmap(memory, filled);
  }
}

bool isResident(const char* address) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
  return mincore(start, 1, &resident) == 0 && (resident & 1) != 0;
}

// A reader that will stop at a limit has no use for pages past it: the
// helpers fault in up to the limit and no further, however far ahead they
// would go otherwise.
TEST(GrowingRegionTest, FaultsInNothingPastItsLimit) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (bool touchPages : {false, true}) {
    GrowingRegion region(2, touchPages, 64 * kMiB);
    region.limitAhead(6 * kMiB);
    memset(region.data(), 'x', 4 * kMiB);
    region.advance(4 * kMiB);
    // The helpers reach the limit in their own time.
    for (int i = 0; i < 2000 && !isResident(region.data() + 6 * kMiB - 1); ++i) usleep(1000);
    ASSERT_TRUE(isResident(region.data() + 6 * kMiB - 1)) << "touchPages " << touchPages;
    usleep(50000);
    for (size_t at = 6 * kMiB; at < 12 * kMiB; at += 4096) {
      ASSERT_FALSE(isResident(region.data() + at))
          << "touchPages " << touchPages << ", offset " << at;
    }
    munmap(region.release(4 * kMiB), 4 * kMiB);
  }
}

// When something else holds the address space past the region, growing it
// moves it, with its bytes, while the helpers are at work on it.
TEST(GrowingRegionTest, MovesWhenBlockedInPlace) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (bool touchPages : {false, true}) {
    GrowingRegion region(2, touchPages, 4 * kMiB);
    const size_t size = region.capacity();
    ASSERT_EQ(size, 4 * kMiB);
    for (size_t i = 0; i < size; ++i) region.data()[i] = patternAt(i);
    region.advance(size);
    void* blocker = mmap(region.data() + size, 4096, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(blocker, MAP_FAILED);
    char* before = region.data();
    ASSERT_TRUE(region.grow(size + 1));
    EXPECT_NE(region.data(), before) << "touchPages " << touchPages;
    EXPECT_GE(region.capacity(), size + 1);
    for (size_t i = 0; i < size; ++i) {
      ASSERT_EQ(region.data()[i], patternAt(i)) << "touchPages " << touchPages << ", offset " << i;
    }
    munmap(blocker, 4096);
  }
}

TEST(GrowingRegionTest, RefusesWhatCannotBeHad) {
  GrowingRegion region(1, false, size_t{2} << 20);
  region.data()[0] = 'x';
  const size_t capacity = region.capacity();
  EXPECT_FALSE(region.grow(size_t{1} << 62));
  EXPECT_FALSE(region.grow(SIZE_MAX));
  EXPECT_EQ(region.capacity(), capacity);
  EXPECT_EQ(region.data()[0], 'x');
}

}  // namespace
