#include "output.h"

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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "system.h"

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
}

FileStatus Output::openFile(const char* path, InputBlock& input) {
  // A name for a descriptor of this process is written through that
  // descriptor, at its offset and in its mode.
  if (int named = descriptorNamed(path); named >= 0) {
    fd_ = fcntl(named, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return writeError(errno);
    ownsFd_ = true;
    return {};
  }
  struct stat old;
  bool exists = stat(path, &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    // A terminal, a pipe or a device: written as it is.
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd_ < 0) return writeError(errno);
    ownsFd_ = true;
    return {};
  }
  std::string target = path;
  if (!followLinks(target)) return writeError(errno);
  // Replacing needs only the directory's permission; the target's own
  // must allow writing too, as it would for writing it in place.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return writeError(errno);
  }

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

FileStatus Output::write(std::span<const std::string_view> parts) {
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

FileStatus Output::commit() {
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

// One block of output: lines copied into a buffer, and maybe a line too
// large for any buffer, which goes out from the input block itself.
struct Piece {
  std::unique_ptr<char[]> buffer;
  size_t used = 0;
  bool hasLarge = false;
  std::string_view large;
};

FileStatus writePiece(Output& output, const Piece& piece, const InputBlock& input) {
  // Bytes copied after the input shrank are zeros, not input: they must
  // not go out.
  if (input.damaged()) return {FileStatus::kShrank, 0};
  std::string_view parts[3] = {{piece.buffer.get(), piece.used}, piece.large, {}};
  if (piece.hasLarge) parts[2] = "\n";
  FileStatus status = output.write(parts);
  // A large line written straight from a vanished page fails with EFAULT.
  if (status.fault == FileStatus::kWrite && status.error == EFAULT) return {FileStatus::kShrank, 0};
  return status;
}

template <typename Index>
class Gatherer {
 public:
  Gatherer(const LineTable& table, std::span<const Index> order, size_t pieceBytes)
      : table_(table), order_(order), capacity_(pieceBytes) {}

  // Copies the lines at order[pos], order[pos + 1] ... up to `end`, each
  // with its newline, into `piece` while they fit. Returns where it
  // stopped.
  size_t fill(Piece& piece, size_t pos, size_t end) const {
    // The lines lie at random places in the block: where each lies is
    // fetched far ahead, and its bytes nearer ahead, so that the misses
    // overlap instead of stalling one after another.
    constexpr size_t kPlaceAhead = 32;
    constexpr size_t kLineAhead = 16;
    const size_t n = order_.size();
    char* out = piece.buffer.get();
    size_t used = 0;
    piece.hasLarge = false;
    piece.large = {};
    for (; pos < end; ++pos) {
      if (pos + kPlaceAhead < n) table_.prefetchPlace(order_[pos + kPlaceAhead]);
      if (pos + kLineAhead < n) table_.prefetchLine(order_[pos + kLineAhead]);
      std::string_view line = table_.line(order_[pos]);
      if (line.size() >= capacity_ - used) {
        if (line.size() < capacity_) break;
        piece.hasLarge = true;
        piece.large = line;
        ++pos;
        break;
      }
      memcpy(out + used, line.data(), line.size());
      used += line.size();
      out[used++] = '\n';
    }
    piece.used = used;
    return pos;
  }

  std::unique_ptr<char[]> newBuffer() const { return std::unique_ptr<char[]>(new char[capacity_]); }

 private:
  const LineTable& table_;
  std::span<const Index> order_;
  size_t capacity_;
};

// Writes `piece`, already filled up to `pos`, then fills and writes the
// rest of the lines up to `end`.
template <typename Index>
FileStatus writeRest(Output& output, const Gatherer<Index>& gatherer, Piece& piece, size_t pos,
                     size_t end, const InputBlock& input) {
  for (;;) {
    FileStatus status = writePiece(output, piece, input);
    if (!status.ok() || pos == end) return status;
    pos = gatherer.fill(piece, pos, end);
  }
}

template <typename Index>
FileStatus writeSerially(Output& output, const Gatherer<Index>& gatherer, size_t n,
                         const InputBlock& input) {
  Piece piece;
  piece.buffer = gatherer.newBuffer();
  size_t pos = gatherer.fill(piece, 0, n);
  return writeRest(output, gatherer, piece, pos, n, input);
}

// Workers take chunks of the order in turn, gather each into a buffer of
// their own, and write it when the chunk before it has gone out. A block
// is written by the thread that filled it, while it is still in that
// thread's cache: handing it to a writer thread made the kernel's copy of
// it the slowest step of the run.
template <typename Index>
class Pipeline {
 public:
  Pipeline(const Gatherer<Index>& gatherer, size_t n, size_t chunkLines, unsigned workers,
           Output& output, const InputBlock& input)
      : gatherer_(gatherer), n_(n), chunkLines_(chunkLines),
        chunks_((n + chunkLines - 1) / chunkLines), output_(output), input_(input) {
    // Every buffer is allocated before anything is written.
    pieces_.resize(workers);
    for (Piece& piece : pieces_) piece.buffer = gatherer.newBuffer();
  }

  // Runs worker `w` until the chunks run out or a write fails.
  void work(unsigned w) {
    Piece& piece = pieces_[w];
    for (;;) {
      size_t chunk = nextChunk_.fetch_add(1);
      if (chunk >= chunks_) return;
      size_t pos = chunk * chunkLines_;
      const size_t end = std::min(n_, pos + chunkLines_);
      pos = gatherer_.fill(piece, pos, end);
      if (!awaitTurn(chunk)) return;
      // The turn is ours until the chunk is out, its rest included.
      FileStatus status = writeRest(output_, gatherer_, piece, pos, end, input_);
      if (!status.ok()) return halt(status);
      {
        std::lock_guard lock(mutex_);
        turn_.store(chunk + 1);
      }
      turnTaken_.notify_all();
    }
  }

  FileStatus status() const { return status_; }

 private:
  // Waits until `chunk` may be written; false when the run stops instead.
  // A worker sleeps while the turn is further off, and watches for it once
  // the chunk ahead is being written: the turn then passes sooner than a
  // sleeping thread wakes. A write that blocks (a full pipe) ends the
  // watch, and the worker sleeps after all.
  bool awaitTurn(size_t chunk) {
    {
      std::unique_lock lock(mutex_);
      turnTaken_.wait(lock, [&] { return stop_.load() || turn_.load() + 1 >= chunk; });
      if (stop_.load()) return false;
    }
    for (int spins = 0; spins < 200000; ++spins) {
      if (turn_.load() == chunk) return true;
      if (stop_.load()) return false;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::unique_lock lock(mutex_);
    turnTaken_.wait(lock, [&] { return stop_.load() || turn_.load() == chunk; });
    return !stop_.load();
  }

  void halt(const FileStatus& status) {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
      status_ = status;
    }
    turnTaken_.notify_all();
  }

  const Gatherer<Index>& gatherer_;
  const size_t n_;
  const size_t chunkLines_;
  const size_t chunks_;
  Output& output_;
  const InputBlock& input_;
  std::vector<Piece> pieces_;
  std::atomic<size_t> nextChunk_{0};
  std::mutex mutex_;
  std::condition_variable turnTaken_;  // the turn passed on, or the run stops
  std::atomic<size_t> turn_{0};        // the chunk whose blocks go out now
  // Set, under the lock, when a write failed; also read without it while a
  // worker watches for its turn.
  std::atomic<bool> stop_{false};
  FileStatus status_;
};

template <typename Index>
FileStatus writeOrdered(Output& output, const LineTable& table, std::span<const Index> order,
                        const InputBlock& input, const WriteOptions& options) {
  const size_t n = order.size();
  Gatherer<Index> gatherer(table, order, options.pieceBytes);
  // A chunk is sized to fill about half a block, so that few outgrow it.
  uint64_t average = n == 0 ? 1 : std::max<uint64_t>(1, table.totalBytes() / n);
  size_t chunkLines = std::max<size_t>(1, options.pieceBytes / 2 / average);
  size_t chunks = (n + chunkLines - 1) / chunkLines;
  unsigned workers = static_cast<unsigned>(std::min<size_t>(options.workers, chunks / 2));
  if (workers <= 1) return writeSerially(output, gatherer, n, input);

  Pipeline<Index> pipeline(gatherer, n, chunkLines, workers, output, input);
  // A worker whose thread cannot be had is simply missing: the others
  // take its chunks.
  ThreadGroup group;
  for (unsigned w = 1; w < workers; ++w) group.start([&pipeline, w] { pipeline.work(w); });
  pipeline.work(0);
  group.joinAll();
  return pipeline.status();
}

}  // namespace

FileStatus writeLines(Output& output, const LineTable& table, std::span<const uint32_t> order,
                      const InputBlock& input, const WriteOptions& options) {
  return writeOrdered(output, table, order, input, options);
}

FileStatus writeLines(Output& output, const LineTable& table, std::span<const uint64_t> order,
                      const InputBlock& input, const WriteOptions& options) {
  return writeOrdered(output, table, order, input, options);
}
