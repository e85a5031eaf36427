/*
 * Follows a /dev/null descriptor through moves, release and closing, asking the kernel whether it
 * is still open, and checks that descriptorPath() leads back to the same device.
 */
#include "file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds only until another open() reuses the number, so ask before opening anything else.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptorTest, ClosesWhatItOwnsOnce) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    FileDescriptor owner(raw);
    FileDescriptor moved(std::move(owner));
    EXPECT_EQ(owner.get(), -1);
    EXPECT_EQ(moved.get(), raw);
    FileDescriptor assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  FileDescriptor given(raw);
  EXPECT_EQ(given.release(), raw);
  EXPECT_FALSE(given.holds());
  EXPECT_TRUE(isOpen(raw));
  given.reset(raw);
  EXPECT_EQ(given.closeReportingError(), 0);
  EXPECT_FALSE(isOpen(raw));
  // Holding none, it returns 0 and not the EBADF of a second close().
  EXPECT_EQ(given.closeReportingError(), 0);
}

TEST(DescriptorPathTest, LeadsToTheFileOfTheDescriptor) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat viaPath, direct;
  ASSERT_EQ(stat(descriptorPath(fd).c_str(), &viaPath), 0);
  ASSERT_EQ(fstat(fd, &direct), 0);
  EXPECT_EQ(viaPath.st_rdev, direct.st_rdev);
  EXPECT_EQ(descriptorPath(fd), "/proc/self/fd/" + std::to_string(fd));
  close(fd);
}

}  // namespace
