#include "output_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace {

// The kernel follows at most this many symbolic links in one path.
constexpr int kMaxLinks = 40;

FileStatus writeError(int error) { return FileStatus::writeError(error); }

// The descriptor that `name` stands for in a folder of descriptors: plain
// decimal, as the kernel reads it there.
bool parseDescriptor(const std::string& name, int& fd) {
  if (name.empty() || name.size() > 9 || (name[0] == '0' && name.size() > 1)) return false;
  fd = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    fd = fd * 10 + (c - '0');
  }
  return true;
}

bool onProcFs(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// True when `dirFd` is this process's own folder of descriptors in /proc
// (reached as /dev/fd, /proc/self/fd, /proc/thread-self/fd or any other
// way), wherever /proc is mounted.
bool isOwnDescriptorFolder(int dirFd) {
  if (!onProcFs(dirFd)) return false;
  char text[PATH_MAX];
  ssize_t size = readlink(descriptorPath(dirFd).c_str(), text, sizeof text);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof text) return false;
  std::string_view path(text, static_cast<size_t>(size));
  char own[32];
  snprintf(own, sizeof own, "/%d/fd", static_cast<int>(getpid()));
  if (path.ends_with(own)) return true;
  // A thread's own folder: /proc/PID/task/TID/fd.
  if (!path.ends_with("/fd")) return false;
  path.remove_suffix(3);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
  std::string_view tid = path.substr(slash + 1);
  if (!std::all_of(tid.begin(), tid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  snprintf(own, sizeof own, "/%d/task", static_cast<int>(getpid()));
  return path.substr(0, slash).ends_with(own);
}

}  // namespace

// Resolved by hand rather than by the kernel, to stop at a descriptor of
// the process: following that link by its text would lead to the file
// behind the descriptor, which must not be replaced.
FileStatus locateOutput(const char* path, OutputLocation& location) {
  std::string current = path;
  if (current.empty()) return writeError(ENOENT);
  // As the kernel would refuse it whole.
  if (current.size() >= PATH_MAX) return writeError(ENAMETOOLONG);
  // The folder that a link's text is read relative to; none for the path
  // itself.
  FileDescriptor base;
  auto from = [&] { return base.holds() ? base.get() : AT_FDCWD; };
  for (int follows = 0;; ++follows) {
    size_t slash = current.rfind('/');
    std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    if (name.empty()) {
      // A path that ends in a slash names a folder; the kernel says which
      // error that is for a file to write.
      FileDescriptor file(openat(from(), current.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664));
      return writeError(file.holds() ? EISDIR : errno);
    }
    std::string dir = slash == std::string::npos ? "."
                      : slash == 0               ? "/"
                                                 : current.substr(0, slash);
    FileDescriptor folder(openat(from(), dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.holds()) return writeError(errno);
    base.reset();

    if (int fd; isOwnDescriptorFolder(folder.get()) && parseDescriptor(name, fd)) {
      location.descriptor = fd;
      return {};
    }
    location.name = name;
    if (fstatat(folder.get(), name.c_str(), &location.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return writeError(errno);
      location.folder = std::move(folder);
      return {};
    }
    location.exists = true;
    if (!S_ISLNK(location.st.st_mode)) {
      location.folder = std::move(folder);
      return {};
    }
    if (follows == kMaxLinks) return writeError(ELOOP);
    if (onProcFs(folder.get())) {
      location.kernelLink = true;
      location.folder = std::move(folder);
      return {};
    }
    char text[PATH_MAX];
    ssize_t size = readlinkat(folder.get(), name.c_str(), text, sizeof text);
    if (size < 0 || static_cast<size_t>(size) >= sizeof text) {
      return writeError(size < 0 ? errno : ENAMETOOLONG);
    }
    // The link's text is read relative to the folder that holds it.
    current.assign(text, static_cast<size_t>(size));
    base = std::move(folder);
    location = {};
  }
}
