#include "large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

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

}  // namespace
