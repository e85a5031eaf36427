#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "pipe_size.h"

namespace {

// The temporary file of the run, for removal by a signal handler: a fixed
// array, since a handler may neither allocate nor take locks.
char pendingPath[PATH_MAX];
std::atomic<bool> pending{false};

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onCleanupSignal(int sig) {
  removePendingOutput();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Signals that end the run would leave the temporary file behind; a signal
// that the caller set to be ignored (nohup) stays ignored.
void catchCleanupSignals() {
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = onCleanupSignal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

// Blocks the cleanup signals for its lifetime, so that a temporary file is
// never on disk without being known to the handler.
class SignalGuard {
 public:
  SignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalGuard() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

FileStatus writeError(int error) { return FileStatus::writeError(error); }

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows `path` through symbolic links in its last component, so that the
// file a link leads to is the one replaced. A dangling link yields the path
// it would create.
bool followLinks(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char link[PATH_MAX];
    ssize_t size = readlink(path.c_str(), link, sizeof link);
    if (size < 0 || static_cast<size_t>(size) >= sizeof link) return false;
    std::string next(link, static_cast<size_t>(size));
    if (next[0] != '/') next = directoryOf(path) + "/" + next;
    path = next;
  }
  errno = ELOOP;
  return false;
}

// The descriptor that a name such as /dev/stdout or /dev/fd/3 stands for,
// or -1. Opening such a name anew would truncate the file behind the
// descriptor, which may be a log opened for appending.
int descriptorNamed(const char* path) {
  std::string_view name = path;
  if (name == "/dev/stdout") return STDOUT_FILENO;
  if (name == "/dev/stderr") return STDERR_FILENO;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 9) return -1;
    int fd = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      fd = fd * 10 + (c - '0');
    }
    return fd;
  }
  return -1;
}

mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

void removePendingOutput() {
  if (pending.exchange(false)) unlink(pendingPath);
}

OutputFile::~OutputFile() {
  if (ownsFd_) close(fd_);
  if (!temporary_.empty()) {
    SignalGuard guard;
    unlink(temporary_.c_str());
    if (strcmp(pendingPath, temporary_.c_str()) == 0) pending.store(false);
  }
}

void OutputFile::useStandardOutput() {
  fd_ = STDOUT_FILENO;
  ownsFd_ = false;
}

FileStatus OutputFile::openFile(const char* path, FileId input) {
  if (int named = descriptorNamed(path); named >= 0) return openDescriptorName(named);
  struct stat old;
  bool exists = stat(path, &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return openSpecialFile(path);
  std::string target = path;
  if (!followLinks(target)) return writeError(errno);
  // Replacing needs only the directory's permission; the target's own
  // must allow writing too, as it would for writing it in place.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return writeError(errno);
  }
  FileStatus status = openTemporaryBeside(target, exists ? &old : nullptr);
  if (status.ok() || (status.error != EACCES && status.error != EPERM && status.error != EROFS)) {
    return status;
  }
  return openInPlace(target, input);
}

// A name for a descriptor of this process is written through that
// descriptor, at its offset and in its mode.
FileStatus OutputFile::openDescriptorName(int named) {
  fd_ = fcntl(named, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) return writeError(errno);
  ownsFd_ = true;
  return {};
}

// A terminal, a pipe or a device: written as it is.
FileStatus OutputFile::openSpecialFile(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd_ < 0) return writeError(errno);
  ownsFd_ = true;
  return {};
}

FileStatus OutputFile::openTemporaryBeside(const std::string& target, const struct stat* old) {
  std::string temporary = directoryOf(target) + "/.linetoss-XXXXXX";
  if (temporary.size() >= PATH_MAX) return writeError(ENAMETOOLONG);
  int fd;
  {
    SignalGuard guard;
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0) {
      memcpy(pendingPath, temporary.c_str(), temporary.size() + 1);
      pending.store(true);
      catchCleanupSignals();
    }
  }
  if (fd < 0) return writeError(errno);
  fd_ = fd;
  ownsFd_ = true;
  temporary_ = temporary;
  target_ = target;
  replacing_ = old != nullptr;
  if (old != nullptr) {
    // The owner may be kept only where the process may set it; the mode
    // is set after it, since a change of owner clears set-id bits.
    if (fchown(fd_, old->st_uid, old->st_gid) != 0) { /* keep ours */ }
    if (fchmod(fd_, old->st_mode & 07777) != 0) return writeError(errno);
  } else if (fchmod(fd_, 0664 & ~currentUmask()) != 0) {
    return writeError(errno);
  }
  return {};
}

// The directory forbids a file beside the target: the target itself is
// written, as the last resort. begin() truncates it, once the input no
// longer depends on its bytes.
FileStatus OutputFile::openInPlace(const std::string& target, FileId input) {
  fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd_ < 0) return writeError(errno);
  ownsFd_ = true;
  struct stat now;
  if (fstat(fd_, &now) != 0) return writeError(errno);
  overwritesInput_ = now.st_dev == input.device && now.st_ino == input.inode;
  truncate_ = true;
  return {};
}

FileStatus OutputFile::begin() {
  if (truncate_ && ftruncate(fd_, 0) != 0) return writeError(errno);
  truncate_ = false;
  enlargePipe(fd_);
  return {};
}

bool OutputFile::waitsForReader() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

FileStatus OutputFile::write(std::span<const std::string_view> parts) {
  constexpr size_t kMaxParts = 8;
  iovec vector[kMaxParts];
  while (!parts.empty()) {
    size_t count = std::min(parts.size(), kMaxParts);
    for (size_t i = 0; i < count; ++i) {
      vector[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    iovec* next = vector;
    while (count > 0) {
      ssize_t done = writev(fd_, next, static_cast<int>(count));
      if (done < 0) {
        if (errno == EINTR) continue;
        return writeError(errno);
      }
      // Past the parts written whole, into the one written in part.
      size_t left = static_cast<size_t>(done);
      while (count > 0 && left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
      }
    }
    parts = parts.subspan(std::min(parts.size(), kMaxParts));
  }
  return {};
}

FileStatus OutputFile::commit() {
  // Replacing a file that held data: its new contents reach the disk
  // before the rename makes them the only copy.
  if (replacing_ && fsync(fd_) != 0) return writeError(errno);
  int fd = fd_;
  bool owned = ownsFd_;
  ownsFd_ = false;
  // Standard output is closed too, so that a late error (NFS, a full disk
  // reported on close) is seen here rather than lost at exit.
  if (close(fd) != 0 && (owned || errno != EBADF)) return writeError(errno);
  if (!temporary_.empty()) {
    SignalGuard guard;
    if (rename(temporary_.c_str(), target_.c_str()) != 0) return writeError(errno);
    pending.store(false);
    temporary_.clear();
  }
  return {};
}

