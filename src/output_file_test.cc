#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

using OutputFileTest = ScratchDir;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(OutputFileTest, TargetStaysUntilCommit) {
  std::string path = put("target", "old\n", 0640);
  {
    OutputFile output;
    ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
    ASSERT_TRUE(output.write("new\n").ok());
    EXPECT_EQ(contents(path), "old\n");
    EXPECT_EQ(names().size(), 2u) << "a temporary file beside the target";
  }
  // Abandoned: the temporary is gone and the target as it was.
  EXPECT_EQ(contents(path), "old\n");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  OutputFile output;
  ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
  ASSERT_TRUE(output.write("new\n").ok());
  ASSERT_TRUE(output.commit().ok());
  EXPECT_EQ(contents(path), "new\n");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(OutputFileTest, NewFilesGetTheUsualModeLessTheUmask) {
  for (mode_t mask : {022, 002, 077}) {
    mode_t saved = umask(mask);
    std::string path = dir_ + "/new" + std::to_string(mask);
    OutputFile output;
    ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
    ASSERT_TRUE(output.commit().ok());
    umask(saved);
    EXPECT_EQ(modeOf(path), 0664u & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_F(OutputFileTest, SymbolicLinksStayAndTheirFileIsReplaced) {
  std::string real = put("real", "old\n");
  ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  for (const char* name : {"link", "dangling"}) {
    OutputFile output;
    std::string path = dir_ + "/" + name;
    ASSERT_TRUE(output.openFile(path.c_str(), {}).ok()) << name;
    ASSERT_TRUE(output.write(std::string(name) + "\n").ok());
    ASSERT_TRUE(output.commit().ok()) << name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    EXPECT_EQ(contents(path), std::string(name) + "\n");
  }
  EXPECT_EQ(contents(real), "link\n");
  EXPECT_EQ(contents(dir_ + "/nowhere"), "dangling\n");
}

TEST_F(OutputFileTest, ReportsDestinationsThatCannotBeWritten) {
  struct Case {
    std::string path;
    bool opens;
    int error;
  } cases[] = {
      {dir_, false, EISDIR},
      {dir_ + "/no/such/dir/out", false, ENOENT},
      {"/dev/full", true, ENOSPC},
  };
  for (const Case& c : cases) {
    OutputFile output;
    FileStatus status = output.openFile(c.path.c_str(), {});
    EXPECT_EQ(status.ok(), c.opens) << c.path;
    if (status.ok()) {
      status = output.write("x\n");
      if (status.ok()) status = output.commit();
    }
    EXPECT_EQ(status.fault, FileStatus::kWrite) << c.path;
    EXPECT_EQ(status.error, c.error) << c.path;
  }
  EXPECT_TRUE(names().empty());
}

// Which destinations make the writer wait on a reader, as the name of a
// descriptor or of a path.
TEST_F(OutputFileTest, TellsWritesThatWaitOnAReader) {
  int pipeFds[2], socketFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socketFds), 0);
  struct Case {
    std::string path;
    bool waits;
  } cases[] = {
      {dir_ + "/file", false},
      {"/dev/fd/" + std::to_string(pipeFds[1]), true},
      {"/dev/fd/" + std::to_string(socketFds[0]), true},
      {"/dev/null", true},
  };
  for (const Case& c : cases) {
    OutputFile output;
    ASSERT_TRUE(output.openFile(c.path.c_str(), {}).ok()) << c.path;
    ASSERT_TRUE(output.begin().ok()) << c.path;
    EXPECT_EQ(output.waitsForReader(), c.waits) << c.path;
  }
  for (int fd : {pipeFds[0], pipeFds[1], socketFds[0], socketFds[1]}) close(fd);
}

// begin() enlarges a pipe to 1 MiB where the system allows that much, and
// never makes one smaller.
TEST_F(OutputFileTest, EnlargesPipesOnly) {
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
    OutputFile output;
    std::string name = "/dev/fd/" + std::to_string(fds[1]);
    ASSERT_TRUE(output.openFile(name.c_str(), {}).ok()) << c.label;
    ASSERT_TRUE(output.begin().ok()) << c.label;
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
