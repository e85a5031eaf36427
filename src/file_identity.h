// What a file's status tells: which file it is, and whether it changed
// since a moment of the run.
#ifndef LINETOSS_FILE_IDENTITY_H_
#define LINETOSS_FILE_IDENTITY_H_

#include <sys/stat.h>
#include <sys/types.h>

#include "file_status.h"

// The identity of a file, to tell whether two names or descriptors lead to
// one file. The default is no file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;

  static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  bool operator==(const FileId&) const = default;
};

// A file's size and its times of last modification and last status change:
// any write to the file, any truncation, and any change the kernel makes to
// its inode moves at least one of them.
struct FileVersion {
  off_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};

  static FileVersion of(const struct stat& st) { return {st.st_size, st.st_mtim, st.st_ctim}; }
};

bool operator==(const FileVersion& a, const FileVersion& b);

// Compares the file open as `fd` with `then`: kShrank when it is now
// smaller, kChanged when it is otherwise not as it was, kRead when its
// status cannot be read; ok when it is the same.
FileStatus compareVersion(int fd, const FileVersion& then);

#endif  // LINETOSS_FILE_IDENTITY_H_
