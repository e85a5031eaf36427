#include "process_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/test_folder.h"

namespace {

TEST(CurrentUmaskTest, ReadsTheMaskWithoutChangingIt) {
  const mode_t saved = umask(022);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{0777}}) {
    umask(mask);
    EXPECT_EQ(currentUmask(), mask) << std::oct << mask;
    EXPECT_EQ(umask(mask), mask) << std::oct << mask;
  }
  umask(saved);
}

using PendingOutputTest = TestFolder;

TEST_F(PendingOutputTest, OnlyAHeldFileIsRemoved) {
  struct Case {
    const char* label;
    bool forget;
    bool removed;
  } cases[] = {
      {"held", false, true},
      {"forgotten", true, false},
  };
  for (const Case& c : cases) {
    const std::string path = put("pending", "partial output\n");
    int dir = open(dir_.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    {
      PendingOutput pending;
      PendingOutput::Guard guard;
      pending.hold(dir, "pending");
      if (c.forget) pending.forget();
      removePendingOutput();
    }
    EXPECT_EQ(access(path.c_str(), F_OK) != 0, c.removed) << c.label;
    // Once its owner is gone, nothing is pending.
    put("pending", "kept\n");
    removePendingOutput();
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << c.label;
    close(dir);
  }
}

}  // namespace
