#include "file_descriptor.h"

#include <errno.h>
#include <unistd.h>

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int FileDescriptor::closeReportingError() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails; it must not be
  // closed again.
  int error = close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  return error;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
