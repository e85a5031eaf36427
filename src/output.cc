#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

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

FileStatus writeError(int error) { return {FileStatus::kWrite, error}; }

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

mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

void removePendingOutput() {
  if (pending.exchange(false)) unlink(pendingPath);
}

Output::Output() : buffer_(new char[kBufferSize]) {}

Output::~Output() {
  if (ownsFd_) close(fd_);
  if (!temporary_.empty()) {
    SignalGuard guard;
    removePendingOutput();
  }
}

void Output::useStandardOutput() {
  fd_ = STDOUT_FILENO;
  ownsFd_ = false;
  name_ = "standard output";
}

FileStatus Output::openFile(const char* path, InputBlock& input) {
  name_ = path;
  struct stat old;
  bool exists = stat(path, &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    // A terminal, a pipe or a device (/dev/stdout among them, whose link
    // leads nowhere on disk): written as it is.
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd_ < 0) return writeError(errno);
    ownsFd_ = true;
    return {};
  }
  std::string target = path;
  if (!followLinks(target)) return writeError(errno);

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
  if (fd >= 0) {
    fd_ = fd;
    ownsFd_ = true;
    temporary_ = temporary;
    target_ = target;
    replacing_ = exists;
    if (exists) {
      // The owner may be kept only where the process may set it; the mode
      // is set after it, since a change of owner clears set-id bits.
      if (fchown(fd_, old.st_uid, old.st_gid) != 0) { /* keep ours */ }
      if (fchmod(fd_, old.st_mode & 07777) != 0) return writeError(errno);
    } else if (fchmod(fd_, 0664 & ~currentUmask()) != 0) {
      return writeError(errno);
    }
    return {};
  }
  if (errno != EACCES && errno != EPERM && errno != EROFS) return writeError(errno);

  // The directory forbids a file beside the target: the target itself is
  // written, as the last resort. It is truncated only once the input no
  // longer depends on its bytes.
  fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd_ < 0) return writeError(errno);
  ownsFd_ = true;
  struct stat now;
  if (fstat(fd_, &now) != 0) return writeError(errno);
  if (now.st_dev == input.device() && now.st_ino == input.inode()) {
    FileStatus copied = input.makePrivate();
    if (!copied.ok()) return copied;
  }
  if (ftruncate(fd_, 0) != 0) return writeError(errno);
  return {};
}

FileStatus Output::writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd_, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return writeError(errno);
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return {};
}

FileStatus Output::flush() {
  FileStatus status = writeAll(buffer_.get(), used_);
  used_ = 0;
  return status;
}

FileStatus Output::write(std::string_view data) {
  if (used_ + data.size() > kBufferSize) {
    FileStatus status = flush();
    if (!status.ok()) return status;
    // Too large for the buffer: goes out from where it is.
    if (data.size() > kBufferSize) return writeAll(data.data(), data.size());
  }
  memcpy(buffer_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

FileStatus Output::commit() {
  FileStatus status = flush();
  if (!status.ok()) return status;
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

namespace {

template <typename Index>
FileStatus writeOrdered(Output& output, const LineTable& table, std::span<const Index> order,
                        const InputBlock& input) {
  // Lines come from random places in the block: where each lies is fetched
  // far ahead, and its bytes nearer ahead, so that the misses overlap.
  constexpr size_t kPlaceAhead = 32;
  constexpr size_t kLineAhead = 16;
  const size_t n = order.size();
  for (size_t k = 0; k < n; ++k) {
    if (k + kPlaceAhead < n) table.prefetchPlace(order[k + kPlaceAhead]);
    if (k + kLineAhead < n) table.prefetchLine(order[k + kLineAhead]);
    FileStatus status = output.write(table.line(order[k]));
    if (status.ok()) status = output.write("\n");
    // Bytes copied after the input shrank are zeros, not input: they must
    // not go out. A long line written straight from a vanished page fails
    // with EFAULT instead.
    if (input.damaged() || (status.fault == FileStatus::kWrite && status.error == EFAULT)) {
      return {FileStatus::kShrank, 0};
    }
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace

FileStatus writeLines(Output& output, const LineTable& table, std::span<const uint32_t> order,
                      const InputBlock& input) {
  return writeOrdered(output, table, order, input);
}

FileStatus writeLines(Output& output, const LineTable& table, std::span<const uint64_t> order,
                      const InputBlock& input) {
  return writeOrdered(output, table, order, input);
}
