#include "scratch_file.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_folder.h"

namespace {

using namespace std::string_literals;
using ScratchFileTest = TestFolder;

TEST(ScratchFolderTest, TmpdirWhenSetElseTmp) {
  struct Case {
    const char* tmpdir;
    std::string folder;
  } cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/scratch", "/var/scratch"},
      {"relative/dir", "relative/dir"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scratchFolder(c.tmpdir), c.folder) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST_F(ScratchFileTest, LeavesNoNameAndReadsBackWhatWasAppended) {
  ScratchFile file;
  ASSERT_TRUE(file.create(dir_).ok());
  EXPECT_EQ(names(), std::vector<std::string>{});
  std::string first = "first\0part\n"s;
  std::string second(100000, 's');
  ASSERT_TRUE(file.append(first).ok());
  ASSERT_TRUE(file.append(second).ok());
  EXPECT_EQ(file.size(), first.size() + second.size());
  // The program reads it back through its descriptor.
  std::string back(first.size() + second.size(), '?');
  ASSERT_EQ(pread(file.descriptor(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == first + second);
  std::string middle(4, '?');
  ASSERT_EQ(pread(file.descriptor(), middle.data(), 4, 6), 4);
  EXPECT_EQ(middle, "part");

  ScratchFile moved = std::move(file);
  EXPECT_EQ(file.descriptor(), -1);
  EXPECT_EQ(moved.size(), first.size() + second.size());
  moved.close();
  EXPECT_EQ(moved.descriptor(), -1);
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// Bytes appended after rewind() land over the old ones from the start,
// and leave the rest as it was.
TEST_F(ScratchFileTest, RewindsToWriteOverItsBytes) {
  ScratchFile file;
  ASSERT_TRUE(file.create(dir_).ok());
  std::string old(64 * 1024, 'o');
  ASSERT_TRUE(file.append(old).ok());
  file.rewind();
  EXPECT_EQ(file.size(), 0u);
  ASSERT_TRUE(file.append("new").ok());
  ASSERT_TRUE(file.append("er").ok());
  EXPECT_EQ(file.size(), 5u);
  std::string back(old.size() + 1, '?');
  ASSERT_EQ(pread(file.descriptor(), back.data(), back.size(), 0), static_cast<ssize_t>(old.size()));
  back.resize(old.size());
  EXPECT_TRUE(back == "newer" + old.substr(5));
}

TEST_F(ScratchFileTest, AFolderThatCannotHoldOneFails) {
  struct Case {
    std::string folder;
    int error;
  } cases[] = {
      {dir_ + "/missing", ENOENT},
      {put("plain", "x"), ENOTDIR},
  };
  for (const Case& c : cases) {
    ScratchFile file;
    FileStatus status = file.create(c.folder);
    EXPECT_EQ(status.fault, FileStatus::kScratch) << c.folder;
    EXPECT_EQ(status.error, c.error) << c.folder << ": " << strerror(status.error);
  }
}

}  // namespace
