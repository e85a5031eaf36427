/*
 * Checks locateOutput() against the kernel's own behaviour: wherever possible the same path is
 * also given to open(), and result and errno must agree. A success yields either a descriptor
 * number with no folder, or an open folder plus a final name that need not exist; a failure yields
 * an error and no folder. The tests cover the spellings of descriptor paths, failing paths, paths
 * near the length limit and chains of symbolic links. Inode numbers prove that folder and name
 * together reach the intended file.
 */
#include "output_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "testing/test_folder.h"

namespace {

using OutputPathTest = TestFolder;

ino_t inodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The inode of `name` in the folder `dirFd`, following a final link; 0
// when there is none.
ino_t inodeAt(int dirFd, const std::string& name) {
  // Flags of 0 make fstatat() follow a final link, unlike the lookup in locateOutput(), which
  // stops at the link to examine it.
  struct stat st;
  return fstatat(dirFd, name.c_str(), &st, 0) == 0 ? st.st_ino : 0;
}

TEST_F(OutputPathTest, DescriptorNamesAreKnownByWhatTheyResolveTo) {
  std::string log = put("log", "head\n");
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  ASSERT_EQ(symlink(("/dev/fd/" + n).c_str(), (dir_ + "/alias").c_str()), 0);
  // Two hops, the first with relative text: alias-of-alias leads to alias, which leads to
  // /dev/fd/N.
  ASSERT_EQ(symlink("alias", (dir_ + "/alias-of-alias").c_str()), 0);
  // The extra slashes, dots and ".." defeat any comparison of text. For "/dev/./fd/7" the folder
  // "/dev/./fd" is opened, and it is recognised by where it really lies in /proc; then "7" is read
  // as the number.
  const std::string spellings[] = {
      "/dev/fd/" + n,
      "//dev/fd/" + n,
      "/dev/./fd/" + n,
      "/dev/../dev/fd/" + n,
      "/dev/fd/./" + n,
      "/proc/self/fd/" + n,
      "/proc/thread-self/fd/" + n,
      "/proc/" + std::to_string(getpid()) + "/fd/" + n,
      dir_ + "/alias",
      dir_ + "/alias-of-alias",
  };
  for (const std::string& spelling : spellings) {
    OutputLocation location;
    ASSERT_TRUE(locateOutput(spelling.c_str(), location).ok()) << spelling;
    EXPECT_EQ(location.descriptor, fd) << spelling << " did not lead to the descriptor";
    EXPECT_FALSE(location.folder.holds()) << spelling;
  }
  // Another thread's own folder is /proc/PID/task/TID/fd, with a TID that
  // is not the PID.
  OutputLocation fromThread;
  // Threads share the descriptor table, so the number means the same there. join() runs before the
  // result is read, and a failed lookup would show as the default descriptor of -1.
  std::thread([&] { locateOutput(("/proc/thread-self/fd/" + n).c_str(), fromThread); }).join();
  EXPECT_EQ(fromThread.descriptor, fd) << "/proc/thread-self/fd/" << n << " on another thread";
  close(fd);
  // The file's own name, though, and names that only look like a
  // descriptor's, are names in a folder.
  struct Case {
    std::string path;
    std::string name;
    bool exists;
  } cases[] = {
      {log, "log", true},
      {"/dev/fd/0" + n, "0" + n, false},
      {"/dev/fd/+" + n, "+" + n, false},
      {dir_ + "/" + n, n, false},
  };
  for (const Case& c : cases) {
    OutputLocation location;
    ASSERT_TRUE(locateOutput(c.path.c_str(), location).ok()) << c.path;
    EXPECT_EQ(location.descriptor, -1) << c.path;
    ASSERT_TRUE(location.folder.holds()) << c.path;
    EXPECT_EQ(location.name, c.name) << c.path;
    EXPECT_EQ(location.exists, c.exists) << c.path;
  }
  OutputLocation location;
  ASSERT_TRUE(locateOutput(log.c_str(), location).ok());
  // Looking the name up through the returned folder must reach the same inode as the full path.
  EXPECT_EQ(inodeAt(location.folder.get(), location.name), inodeOf(log));
  EXPECT_TRUE(S_ISREG(location.st.st_mode));
}

TEST_F(OutputPathTest, FailsAsTheKernelFailsToCreate) {
  std::string file = put("file", "x\n");
  const std::string paths[] = {"",          dir_ + "/", dir_ + "/none/", dir_ + "/none/x",
                               file + "/x", file + "/"};
  for (const std::string& path : paths) {
    // O_CREAT makes a missing final name acceptable to the kernel, so each failure here comes from
    // something else in the path: an empty string, a trailing slash, a missing folder or a file
    // used as one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_LT(fd, 0) << path;
    // errno is saved at once, because later calls may overwrite it.
    int kernel = errno;
    OutputLocation location;
    FileStatus status = locateOutput(path.c_str(), location);
    EXPECT_EQ(status.fault, FileStatus::kWrite) << "'" << path << "'";
    EXPECT_EQ(status.error, kernel) << "'" << path << "'";
    EXPECT_FALSE(location.folder.holds()) << "'" << path << "'";
  }
  // Neither open() nor locateOutput(), which itself tries to create when a path ends in a slash,
  // may leave a new file behind.
  EXPECT_EQ(names(), std::vector<std::string>{"file"});
}

// Makes a folder path of exactly `length` bytes under `dir` (which must be
// shorter), one folder of at most 200 bytes at a time.
std::string makeDeepFolder(const std::string& dir, size_t length) {
  std::string path = dir;
  while (path.size() < length) {
    // With 202 bytes left, a name of 200 plus its slash would leave one byte, too few for another
    // folder. The name is cut to 199 instead, leaving 2 for "/d".
    size_t left = length - path.size();
    // Leaves at least two bytes, "/x", for the next folder.
    size_t name = left - 1 <= 200 ? left - 1 : std::min<size_t>(200, left - 3);
    path.push_back('/');
    path.append(name, 'd');
    // Calls with the same `dir` share their leading folders, so one that exists already is fine.
    // Any other failure returns an empty string, which the callers' size checks catch.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return "";
  }
  return path;
}

TEST_F(OutputPathTest, PathsUpToTheKernelsLimitsWork) {
  // (folder length, name length): up to 4095 bytes in all, as open() takes.
  struct Case {
    // With the slash between them the cases add up to 3051, 4001, 4095 and 4095 bytes.
    size_t folder;
    size_t name;
  } cases[] = {{3000, 50}, {3800, 200}, {3994, 100}, {3900, 194}};
  for (const Case& c : cases) {
    std::string folder = makeDeepFolder(dir_, c.folder);
    ASSERT_EQ(folder.size(), c.folder);
    const std::string name(c.name, 'f');
    std::string path = folder + "/" + name;
    // The order matters: the first pass finds no file and then creates it through the returned
    // folder, and the second pass must find it.
    for (bool exists : {false, true}) {
      OutputLocation location;
      ASSERT_TRUE(locateOutput(path.c_str(), location).ok()) << path.size() << " bytes";
      EXPECT_EQ(location.name, name) << path.size() << " bytes";
      EXPECT_EQ(location.exists, exists) << path.size() << " bytes, existing " << exists;
      // The folder is the one the path names.
      int fd = openat(location.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0600);
      ASSERT_GE(fd, 0) << path.size() << " bytes";
      ASSERT_EQ(write(fd, "x\n", 2), 2);
      close(fd);
      EXPECT_EQ(contents(path), "x\n") << path.size() << " bytes";
    }
  }
  // One byte more than the kernel takes fails as the kernel fails.
  std::string folder = makeDeepFolder(dir_, 3995);
  // 3995 bytes of folder, one slash and 100 of name make 4096. PATH_MAX counts the terminating
  // null, so 4095 is the longest path that fits.
  std::string path = folder + "/" + std::string(4096 - 3995 - 1, 'f');
  ASSERT_EQ(path.size(), 4096u);
  EXPECT_LT(open(path.c_str(), O_WRONLY | O_CREAT, 0600), 0);
  int kernel = errno;
  OutputLocation location;
  FileStatus status = locateOutput(path.c_str(), location);
  EXPECT_EQ(status.fault, FileStatus::kWrite);
  EXPECT_EQ(status.error, kernel);
  EXPECT_EQ(status.error, ENAMETOOLONG);
}

TEST_F(OutputPathTest, FollowsAsManyLinksAsTheKernel) {
  const ino_t file = inodeOf(put("file", "old\n"));
  // (links in the chain, followed as the kernel does)
  for (int links : {1, 39, 40, 41, 45}) {
    // The chain is built from its end. For three links, chain3-0 points to file, chain3-1 to
    // chain3-0 and chain3-2 to chain3-1, which leaves chain3-2 as the head.
    std::string next = "file";
    std::string head;
    for (int i = 0; i < links; ++i) {
      head = "chain" + std::to_string(links) + "-" + std::to_string(i);
      ASSERT_EQ(symlink(next.c_str(), (dir_ + "/" + head).c_str()), 0);
      next = head;
    }
    std::string path = dir_ + "/" + head;
    int fd = open(path.c_str(), O_RDONLY);
    bool kernelFollows = fd >= 0;
    if (fd >= 0) close(fd);
    EXPECT_EQ(kernelFollows, links <= 40) << links << " links";

    OutputLocation location;
    FileStatus status = locateOutput(path.c_str(), location);
    // With 40 links the lookup has followed all of them when it meets "file" and succeeds. With 41
    // it meets one more link at that point and gives up with ELOOP.
    EXPECT_EQ(status.ok(), kernelFollows) << links << " links";
    if (status.ok()) {
      EXPECT_EQ(location.name, "file") << links << " links";
      EXPECT_TRUE(location.exists && S_ISREG(location.st.st_mode)) << links << " links";
      EXPECT_EQ(inodeAt(location.folder.get(), location.name), file) << links << " links";
    } else {
      EXPECT_EQ(status.error, ELOOP) << links << " links";
      EXPECT_FALSE(location.folder.holds()) << links << " links";
    }
  }
}

}  // namespace
