#include "scratch_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_folder.h"

namespace {

using namespace std::string_literals;
using ScratchFileTest = TestFolder;

// Looked at here straight from statfs(2), apart from the code under test.
bool onTmpfsOrRamfs(const char* folder) {
  struct statfs info;
  return ::statfs(folder, &info) == 0 && (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
}

// Without TMPDIR the folder depends on what /tmp and /var/tmp are on the
// machine that runs the test: /tmp, or /var/tmp when /tmp is in memory
// (as on Debian 13) and /var/tmp a writable folder on disk.
TEST(ScratchFolderTest, TmpdirWhenSetElseTmpOrVarTmp) {
  struct stat varTmp;
  const bool varTmpOnDisk = ::stat("/var/tmp", &varTmp) == 0 && S_ISDIR(varTmp.st_mode) &&
                            ::access("/var/tmp", W_OK | X_OK) == 0 && !onTmpfsOrRamfs("/var/tmp");
  const bool tmpInMemory = onTmpfsOrRamfs("/tmp");
  const std::string unset = tmpInMemory && varTmpOnDisk ? "/var/tmp" : "/tmp";
  struct Case {
    const char* tmpdir;
    std::string folder;
  } cases[] = {
      {nullptr, unset},
      {"", unset},
      {"/var/scratch", "/var/scratch"},
      {"relative/dir", "relative/dir"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scratchFolder(c.tmpdir), c.folder)
        << (c.tmpdir ? c.tmpdir : "(unset)") << "; /tmp " << (tmpInMemory ? "in memory" : "on disk")
        << ", /var/tmp " << (varTmpOnDisk ? "a writable folder on disk" : "not one");
  }
}

// /dev/shm is a tmpfs on Linux systems; the folder of the fixture is on
// disk, or else, where /tmp is in memory, one made in /var/tmp instead.
TEST_F(ScratchFileTest, AwayFromATmpInMemoryWhenTmpdirIsUnset) {
  if (!folderInMemory("/dev/shm")) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  if (folderInMemory(dir_)) {
    char pattern[] = "/var/tmp/linetoss-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      GTEST_SKIP() << "the test folder is in memory, and none can be made in /var/tmp: "
                   << strerror(errno);
    }
    ASSERT_EQ(rmdir(dir_.c_str()), 0);
    dir_ = pattern;  // the fixture removes it
    if (folderInMemory(dir_)) GTEST_SKIP() << "the test folder is in memory, and /var/tmp too";
  }
  const std::string disk = dir_;
  const std::string missing = dir_ + "/missing";
  const std::string file = dir_ + "/file";
  const std::string locked = dir_ + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    const char* name;
    const char* tmpdir;
    std::string tmp;
    std::string varTmp;
    std::string folder;
  } cases[] = {
      {"tmp on disk", nullptr, disk, "/dev/shm", disk},
      {"tmp in memory", nullptr, "/dev/shm", disk, disk},
      {"empty TMPDIR is unset", "", "/dev/shm", disk, disk},
      {"TMPDIR in memory is kept", "/dev/shm", disk, disk, "/dev/shm"},
      {"var/tmp in memory too", nullptr, "/dev/shm", "/dev/shm", "/dev/shm"},
      {"no var/tmp", nullptr, "/dev/shm", missing, "/dev/shm"},
      {"var/tmp not a folder", nullptr, "/dev/shm", file, "/dev/shm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scratchFolder(c.tmpdir, c.tmp, c.varTmp), c.folder) << c.name;
  }
  // Root may write anywhere: the mode binds only others.
  if (geteuid() != 0) {
    EXPECT_EQ(scratchFolder(nullptr, "/dev/shm", locked), "/dev/shm");
  }
  EXPECT_TRUE(folderInMemory("/dev/shm"));
  EXPECT_FALSE(folderInMemory(disk));
  EXPECT_FALSE(folderInMemory(missing));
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
  ASSERT_EQ(pread(file.descriptor(), back.data(), back.size(), 0),
            static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == first + second);
  std::string middle(4, '?');
  ASSERT_EQ(pread(file.descriptor(), middle.data(), 4, 6), 4);
  EXPECT_EQ(middle, "part");

  ScratchFile moved = std::move(file);
  EXPECT_EQ(file.descriptor(), -1);
  EXPECT_EQ(moved.size(), first.size() + second.size());
  moved.discard();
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
  ASSERT_EQ(pread(file.descriptor(), back.data(), back.size(), 0),
            static_cast<ssize_t>(old.size()));
  back.resize(old.size());
  EXPECT_TRUE(back == "newer" + old.substr(5));
}

// Whole blocks from memory aligned to one, appended where the file ends
// on a block, go around the page cache; every other append goes through
// it; and all read back as they were appended, through either descriptor.
TEST_F(ScratchFileTest, WholeBlocksAppendedOnABlockGoAroundThePageCache) {
  constexpr size_t kBlock = ScratchFile::kDirectBlock;
  if (sysconf(_SC_PAGESIZE) != static_cast<long>(kBlock)) GTEST_SKIP() << "pages are not blocks";
  ScratchFile file;
  ASSERT_TRUE(file.create(dir_).ok());
  EXPECT_EQ(file.directDescriptor(), -1);
  if (!file.goAround()) GTEST_SKIP() << "the file system here takes no O_DIRECT";
  ASSERT_GE(file.directDescriptor(), 0);
  if (folderInMemory(dir_)) GTEST_SKIP() << "the folder is in memory: every page stays";
  struct Append {
    const char* name;
    size_t blocks;  // whole blocks, then
    size_t bytes;   // bytes beyond them
    size_t shift;   // from the memory's block
    bool around;
  };
  const Append appends[] = {
      {"two blocks", 2, 0, 0, true},
      {"a block from memory off its block", 1, 0, 8, false},
      {"a part of a block", 0, 100, 0, false},
      {"the rest of that block and three more", 3, kBlock - 100, 0, false},
      {"one block, after them", 1, 0, 0, true},
      {"four blocks and a bit", 4, 1, 0, false},
      {"a block past the bit", 1, 0, 0, false},
  };
  void* memory = aligned_alloc(kBlock, 8 * kBlock);
  ASSERT_NE(memory, nullptr);
  char* aligned = static_cast<char*>(memory);
  std::string expected;
  std::vector<bool> around;  // for each page, whether it went around
  for (size_t i = 0; i < std::size(appends); ++i) {
    const Append& a = appends[i];
    const size_t size = a.blocks * kBlock + a.bytes;
    char* from = aligned + a.shift;
    for (size_t k = 0; k < size; ++k) from[k] = static_cast<char>('a' + (i * 7 + k / 512) % 26);
    const bool started = file.size() % kBlock == 0;
    ASSERT_TRUE(file.append({from, size}).ok()) << a.name;
    expected.append(from, size);
    for (size_t page = around.size(); page < (expected.size() + kBlock - 1) / kBlock; ++page)
      around.push_back(a.around);
    // A page that a buffered append started is in the cache either way.
    if (!started) around[(expected.size() - size) / kBlock] = false;
  }
  free(memory);
  EXPECT_EQ(file.size(), expected.size());
  const std::vector<bool> resident = residentPages(file.descriptor());
  ASSERT_EQ(resident.size(), around.size());
  for (size_t page = 0; page < around.size(); ++page)
    EXPECT_EQ(resident[page], !around[page]) << "page " << page;
  std::string back(expected.size(), '?');
  ASSERT_EQ(pread(file.descriptor(), back.data(), back.size(), 0),
            static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == expected);

  // Moved, it keeps both descriptors; discarded, it holds neither.
  ScratchFile moved = std::move(file);
  EXPECT_EQ(file.directDescriptor(), -1);
  EXPECT_GE(moved.directDescriptor(), 0);
  moved.discard();
  EXPECT_EQ(moved.directDescriptor(), -1);
  EXPECT_FALSE(moved.goAround());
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

TEST_F(ScratchFileTest, SpaceOfTheFolder) {
  // Unknown where the folder is missing, or its file system counts no
  // blocks (/proc).
  EXPECT_FALSE(scratchSpace(dir_ + "/missing").has_value());
  EXPECT_FALSE(scratchSpace("/proc").has_value());
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string folder = dir_ + "/small";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  std::optional<ScratchSpace> empty = scratchSpace(folder);
  // A file of 100 KiB takes 25 pages of it.
  ScratchFile file;
  std::optional<ScratchSpace> used;
  if (file.create(folder).ok() && file.append(std::string(100 << 10, 'x')).ok())
    used = scratchSpace(folder);
  file.discard();
  umount2(folder.c_str(), MNT_DETACH);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->free, uint64_t{1} << 20);
  EXPECT_EQ(empty->block, 4096u);
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->free, (uint64_t{1} << 20) - (100 << 10));
}

}  // namespace
