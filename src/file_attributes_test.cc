/*
 * Checks what a file that replaces another takes over: its extended attributes, its permission
 * bits and, where the kernel allows, its owner and group. The first two cases use real files in a
 * scratch folder: attributes are read from an old file, or made for a new one, and then applied to
 * an open descriptor in two steps, one for before the writing and one for after. The ownership
 * case is a table of made-up credentials and stat values, so it touches no file and needs no
 * privilege.
 */
#include "file_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_folder.h"

namespace {

using FileAttributesTest = TestFolder;

// Reads the attributes of `name` in the scratch folder and gives them to
// the file `successor` there, as a replacement gets them.
void carryOver(const std::string& dir, const std::string& name, const std::string& successor) {
  int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  struct stat st;
  ASSERT_EQ(fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  FileAttributes attributes;
  ASSERT_TRUE(attributes.read(dirFd, name, st).ok());
  // Opened while the successor's own mode still allows it: the descriptor stays writable even once
  // the file has mode 0400 or 0.
  int fd = openat(dirFd, successor.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(attributes.applyBeforeWriting(fd).ok());
  EXPECT_TRUE(attributes.applyAfterWriting(fd).ok());
  close(fd);
  close(dirFd);
}

TEST_F(FileAttributesTest, ReplacementKeepsExtendedAttributes) {
  std::string path = put("target", "old\n");
  if (setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "the scratch file system keeps no user attributes: " << strerror(errno);
  }
  // (name, value); trusted.* only for root, who may set them.
  std::vector<std::pair<std::string, std::string>> attributes = {
      {"user.empty", ""},
      {"user.binary", std::string("\0\1\2\xff", 4)},
      {"user.big", std::string(2000, 'b')}};
  if (geteuid() == 0) attributes.push_back({"trusted.kept", "t"});
  for (const auto& [name, value] : attributes) {
    ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
  }
  std::string successor = put("successor", "new\n");
  carryOver(dir_, "target", successor);
  ASSERT_EQ(contents(successor), "new\n");
  for (const auto& [name, value] : attributes) {
    // Roomier than the largest value, 2000 bytes; getxattr() fails with ERANGE when a value does
    // not fit.
    char buffer[4096];
    ssize_t size = getxattr(successor.c_str(), name.c_str(), buffer, sizeof buffer);
    // A size of 0 passes, as user.empty needs; an attribute that was not carried over gives -1.
    ASSERT_GE(size, 0) << name << ": " << strerror(errno);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(size)), value) << name;
  }
}

TEST_F(FileAttributesTest, ModesAreKeptOrComeFromTheUmask) {
  // A replacement keeps the old file's permission bits, whatever the
  // successor had and even where the old file's deny its owner.
  for (mode_t mode : {0640, 0400, 0751, 0}) {
    std::string old = put("old", "");
    // Unlike the mode given to open(), chmod()'s is not cut by the umask, so the old file has
    // exactly these bits.
    ASSERT_EQ(chmod(old.c_str(), mode), 0);
    std::string successor = put("successor", "", 0600);
    carryOver(dir_, "old", successor);
    EXPECT_EQ(modeOf(successor), mode) << "mode " << std::oct << mode;
    // Both go, so that the next round starts from new files and not from ones whose mode may deny
    // writing.
    unlink(old.c_str());
    unlink(successor.c_str());
  }
  // A new file gets 0664 less the umask.
  for (mode_t mask : {022, 002, 077}) {
    mode_t saved = umask(mask);
    FileAttributes attributes = FileAttributes::ofNewFile();
    // The umask belongs to the whole process, so it is put back at once. The mode expected below
    // can then come only from the mask that ofNewFile() met.
    umask(saved);
    std::string path = put("new", "", 0600);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(attributes.applyBeforeWriting(fd).ok());
    EXPECT_TRUE(attributes.applyAfterWriting(fd).ok());
    close(fd);
    // 022 gives 0644, 002 gives 0664 and 077 gives 0600.
    EXPECT_EQ(modeOf(path), 0664u & ~mask) << "umask " << std::oct << mask;
    unlink(path.c_str());
  }
}

// Whether a file made in the folder could have the target's owner and
// group, by the kernel's rules for a change of owner or group.
TEST(SuccessorKeepsOwnerTest, FollowsWhatTheKernelAllows) {
  constexpr uid_t kMe = 1000, kOther = 1001;
  constexpr gid_t kMine = 100, kMember = 200, kForeign = 300;
  // A new file belongs to its maker and gets the maker's group, or the folder's group where the
  // folder is set-group-id. Without CAP_CHOWN the maker can then change only the group, and only
  // to one of their own. So group 300 is kept in a set-group-id folder of group 300, but not in
  // one of group 200.
  struct Case {
    const char* label;
    uid_t owner;
    gid_t group;
    mode_t folderMode;
    gid_t folderGroup;
    bool mayChown;
    bool keeps;
  } cases[] = {
      {"own file in own group", kMe, kMine, 0755, kForeign, false, true},
      {"own file in a supplementary group", kMe, kMember, 0755, kMine, false, true},
      {"own file in a group not one's own", kMe, kForeign, 0755, kForeign, false, false},
      {"another user's file in own group", kOther, kMine, 0755, kMine, false, false},
      {"set-group-id folder of the file's group", kMe, kForeign, 02775, kForeign, false, true},
      {"set-group-id folder of another group", kMe, kForeign, 02775, kMember, false, false},
      {"set-group-id folder, file in own group", kMe, kMine, 02775, kForeign, false, true},
      {"group of the folder, not set-group-id", kMe, kForeign, 0775, kForeign, false, false},
      {"CAP_CHOWN, another user's file", kOther, kForeign, 0755, kMine, true, true},
  };
  Credentials who;
  who.user = kMe;
  who.group = kMine;
  who.groups = {kMine, kMember};
  for (const Case& c : cases) {
    who.mayChown = c.mayChown;
    struct stat target = {}, folder = {};
    target.st_uid = c.owner;
    target.st_gid = c.group;
    target.st_mode = S_IFREG | 0644;
    // The same in every row: a new file takes at most the group from its folder, never the owner.
    folder.st_uid = kOther;
    folder.st_gid = c.folderGroup;
    folder.st_mode = S_IFDIR | c.folderMode;
    EXPECT_EQ(successorKeepsOwner(who, target, folder), c.keeps) << c.label;
  }
}

}  // namespace
