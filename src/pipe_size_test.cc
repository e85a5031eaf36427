#include "pipe_size.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A pipe grows to 1 MiB where the system allows that much, and never
// shrinks.
TEST(EnlargePipeTest, GrowsPipesOnly) {
  constexpr int kMiB = 1 << 20;
  struct Case {
    const char* label;
    int before;  // the pipe's size to start from; 0 for the default
    int after;
  } cases[] = {
      {"default pipe", 0, kMiB},
      {"a smaller pipe set by the caller", 4096 * 4, kMiB},
      {"a larger pipe set by the caller", 2 * kMiB, 2 * kMiB},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (c.before != 0 && fcntl(fds[1], F_SETPIPE_SZ, c.before) < 0) {
      // More than pipe-max-size needs privilege.
      close(fds[0]);
      close(fds[1]);
      continue;
    }
    enlargePipe(fds[1]);
    int size = fcntl(fds[1], F_GETPIPE_SZ);
    if (c.before == 0 && size < kMiB) {
      // The system may refuse a process that has used up its share of pipe
      // memory; a pipe left at its size is then no fault.
      EXPECT_EQ(size, 65536) << c.label;
    } else {
      EXPECT_EQ(size, c.after) << c.label;
    }
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
