/*
 * Tells whether an open file is still as it was, by its size and its times to the nanosecond.
 */
#include "file_identity.h"

#include <errno.h>

namespace {

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool operator==(const FileVersion& a, const FileVersion& b) {
  return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

FileStatus compareVersion(int fd, const FileVersion& then) {
  struct stat st;
  if (fstat(fd, &st) != 0) return FileStatus::readError(errno);
  const FileVersion now = FileVersion::of(st);
  // Tested first, since a file that shrank differs in version too and would pass for merely
  // changed.
  if (now.size < then.size) return FileStatus::shrank();
  if (!(now == then)) return FileStatus::changed();
  return {};
}
