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
  // begin() enlarged the pipe.
  EXPECT_GE(fcntl(pipeFds[1], F_GETPIPE_SZ), 1 << 20);
  for (int fd : {pipeFds[0], pipeFds[1], socketFds[0], socketFds[1]}) close(fd);
}

}  // namespace
