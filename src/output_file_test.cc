/*
 * Runs OutputFile against real files, links, pipes and devices. A test opens a destination with
 * openFile(), may call begin(), sends bytes with write() and publishes them with commit();
 * destroying the object without commit() abandons the output. A regular file reached by name is
 * replaced, so the checks compare contents, mode, inode number and the names left in the folder. A
 * path that leads to a descriptor of the process is written in place instead, and there the FileId
 * of the input, handed over on opening, tells whether output and input collide.
 */
#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_folder.h"

namespace {

using OutputFileTest = TestFolder;

// Whether the scratch directory's file system makes files without a name.
bool hasAnonymousFiles(const std::string& dir) {
  // O_TMPFILE makes an inode with no folder entry, so closing it leaves nothing to delete. A
  // failure for whatever reason counts as no support.
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST_F(OutputFileTest, TargetStaysUntilCommit) {
  // Mode 0640 differs from the 0644 that a new file gets under a umask of 022, so the mode check
  // at the end can tell a kept mode from a default one.
  std::string path = put("target", "old\n", 0640);
  {
    // The inner scope matters: its end destroys the output without a commit, and the checks after
    // it look at what that leaves behind.
    OutputFile output;
    ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
    ASSERT_TRUE(output.write("new\n").ok());
    EXPECT_EQ(contents(path), "old\n");
    // Without a name until complete where the file system allows it.
    EXPECT_EQ(names().size(), hasAnonymousFiles(dir_) ? 1u : 2u);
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
    // The mask stays in force through both openFile() and commit(), so the result does not depend
    // on which of them applies it. It belongs to the whole process and is put back before the
    // check.
    mode_t saved = umask(mask);
    // The number is printed in decimal, so 022 gives "new18" and 077 gives "new63". A separate
    // name per mask keeps each file new; an existing one would pass on its own mode.
    std::string path = dir_ + "/new" + std::to_string(mask);
    OutputFile output;
    ASSERT_TRUE(output.openFile(path.c_str(), {}).ok());
    ASSERT_TRUE(output.commit().ok());
    umask(saved);
    // Worked out: 022 leaves 0644, 002 leaves 0664 and 077 leaves 0600. Nothing was written, so
    // this also shows that committing an empty output makes a file.
    EXPECT_EQ(modeOf(path), 0664u & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_F(OutputFileTest, SymbolicLinksStayAndTheirFileIsReplaced) {
  std::string real = put("real", "old\n");
  // Both link texts are relative, so they must be resolved against the scratch folder that holds
  // the links and not against the working directory.
  ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  for (const char* name : {"link", "dangling"}) {
    OutputFile output;
    std::string path = dir_ + "/" + name;
    ASSERT_TRUE(output.openFile(path.c_str(), {}).ok()) << name;
    ASSERT_TRUE(output.write(std::string(name) + "\n").ok());
    ASSERT_TRUE(output.commit().ok()) << name;
    struct stat st;
    // lstat() looks at the link itself; stat() would follow it and could not show whether commit()
    // had put a regular file in its place.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    EXPECT_EQ(contents(path), std::string(name) + "\n");
  }
  EXPECT_EQ(contents(real), "link\n");
  EXPECT_EQ(contents(dir_ + "/nowhere"), "dangling\n");
}

TEST_F(OutputFileTest, ReportsDestinationsThatCannotBeWritten) {
  // `opens` separates paths refused by openFile() from /dev/full, which opens normally and fails
  // with ENOSPC once bytes reach it.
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
    // The error may surface in write() or, if the bytes were held back until then, in commit().
    // The first failure is kept, and either place is accepted.
    if (status.ok()) {
      status = output.write("x\n");
      if (status.ok()) status = output.commit();
    }
    EXPECT_EQ(status.fault, FileStatus::kWrite) << c.path;
    EXPECT_EQ(status.error, c.error) << c.path;
  }
  EXPECT_TRUE(names().empty());
}

// Opens `path` for appending at a descriptor of its own; -1 on failure.
int openForAppending(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

ino_t inodeOf(const std::string& path) {
  // The inode number tells a file rewritten in place, which keeps it, from one replaced by another
  // file under the same name.
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

FileId idOf(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  return FileId::of(st);
}

// Every spelling that leads to a descriptor is tried in output_path_test.cc;
// here, that such a location is written through the descriptor.
TEST_F(OutputFileTest, DescriptorNamesAreWrittenThroughTheDescriptor) {
  std::string log = put("log", "head\n");
  // Append mode makes the route visible: opening /dev/fd/N afresh on Linux would give a new file
  // offset at 0 without O_APPEND, and the write would land on top of "head\n".
  int fd = openForAppending(log);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  ASSERT_EQ(symlink(("/dev/fd/" + n).c_str(), (dir_ + "/alias").c_str()), 0);
  const ino_t inode = inodeOf(log);
  const std::string spellings[] = {"/dev/fd/" + n, "/proc/self/fd/" + n, dir_ + "/alias"};
  std::string expected = "head\n";
  for (const std::string& spelling : spellings) {
    OutputFile output;
    ASSERT_TRUE(output.openFile(spelling.c_str(), {}).ok()) << spelling;
    ASSERT_TRUE(output.begin().ok());
    ASSERT_TRUE(output.write(spelling + "\n").ok());
    ASSERT_TRUE(output.commit().ok()) << spelling;
    // All spellings add to the same file, so the expected text grows with each pass and a lost or
    // overwritten earlier line shows up too.
    expected += spelling + "\n";
    EXPECT_EQ(contents(log), expected) << spelling << " did not append through the descriptor";
    EXPECT_EQ(inodeOf(log), inode) << spelling << " replaced the file";
  }
  close(fd);
  // The file's own name, though, replaces it.
  OutputFile output;
  ASSERT_TRUE(output.openFile(log.c_str(), {}).ok());
  ASSERT_TRUE(output.write("new\n").ok());
  ASSERT_TRUE(output.commit().ok());
  EXPECT_EQ(contents(log), "new\n");
  // The old file still exists while its replacement is being written, so the two cannot share an
  // inode number.
  EXPECT_NE(inodeOf(log), inode);
}

TEST_F(OutputFileTest, DirectDestinationsThatAreTheInputAskForACopy) {
  std::string input = put("input", "a\nb\n");
  std::string other = put("other", "c\n");
  // Opened for reading and writing, since the same descriptor serves as the input's identity and
  // as a destination.
  int inputFd = open(input.c_str(), O_RDWR | O_CLOEXEC);
  int otherFd = open(other.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(inputFd, 0);
  ASSERT_GE(otherFd, 0);
  const FileId id = idOf(inputFd);
  // `overwrites` is true where the descriptor is open on the input's own file, so that writing
  // would change bytes still to be read. Another file gives false, by descriptor or by name.
  struct Case {
    std::string path;
    bool overwrites;
  } cases[] = {
      {"/dev/fd/" + std::to_string(inputFd), true},
      {"/proc/self/fd/" + std::to_string(inputFd), true},
      {"/dev/fd/" + std::to_string(otherFd), false},
      {other, false},
  };
  for (const Case& c : cases) {
    OutputFile output;
    ASSERT_TRUE(output.openFile(c.path.c_str(), id).ok()) << c.path;
    EXPECT_EQ(output.overwritesInput(), c.overwrites) << c.path;
  }
  // Standard output is one of them too.
  int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(inputFd, STDOUT_FILENO), STDOUT_FILENO);
  OutputFile output;
  FileStatus status = output.useStandardOutput(id);
  bool overwrites = output.overwritesInput();
  // Standard output is restored before the results are checked; otherwise the test's own failure
  // messages would go into the input file.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(overwrites) << "standard output on the input's file";
  close(inputFd);
  close(otherFd);
}

TEST_F(OutputFileTest, RefusesThePipeTheInputComesFrom) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int others[2];
  ASSERT_EQ(pipe(others), 0);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing, so that opening it never waits.
  int fifoFd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifoFd, 0);
  // Both ends of a pipe report the same identity to fstat(), so naming either end is refused when
  // the input is the read end. An unrelated pipe or FIFO passes.
  struct Case {
    std::string path;
    FileId input;
    FileStatus::Fault fault;
  } cases[] = {
      {"/dev/fd/" + std::to_string(fds[1]), idOf(fds[0]), FileStatus::kSamePipe},
      {"/dev/fd/" + std::to_string(fds[0]), idOf(fds[0]), FileStatus::kSamePipe},
      {fifo, idOf(fifoFd), FileStatus::kSamePipe},
      {"/dev/fd/" + std::to_string(others[1]), idOf(fds[0]), FileStatus::kNone},
      {fifo, idOf(fds[0]), FileStatus::kNone},
  };
  for (const Case& c : cases) {
    // Told before anything is opened, and again on opening.
    OutputLocation location;
    // The check on the location comes first because openFile() then takes the location over by
    // move.
    ASSERT_TRUE(locateOutput(c.path.c_str(), location).ok()) << c.path;
    EXPECT_EQ(checkOutputPipe(&location, c.input).fault, c.fault) << c.path;
    OutputFile output;
    EXPECT_EQ(output.openFile(std::move(location), c.input).fault, c.fault) << c.path;
  }
  for (int fd : {fds[0], fds[1], others[0], others[1], fifoFd}) close(fd);
  EXPECT_EQ(names(), std::vector<std::string>{"fifo"});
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
    // Nothing is written, so no pass can block although nobody reads. Linux pipes commonly start
    // at 65536 bytes, so the size of at least 1048576 checked after the loop comes from this call.
    ASSERT_TRUE(output.begin().ok()) << c.path;
    EXPECT_EQ(output.waitsForReader(), c.waits) << c.path;
  }
  // begin() enlarged the pipe.
  EXPECT_GE(fcntl(pipeFds[1], F_GETPIPE_SZ), 1 << 20);
  for (int fd : {pipeFds[0], pipeFds[1], socketFds[0], socketFds[1]}) close(fd);
}

}  // namespace
