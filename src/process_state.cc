#include "process_state.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "file_descriptor.h"
#include "file_io.h"

namespace {

// The watched mapping, for the SIGBUS handler: plain atomics, since a
// handler may take no lock.
std::atomic<char*> mappedBegin{nullptr};
std::atomic<char*> mappedEnd{nullptr};
std::atomic<int> mappedFd{-1};
std::atomic<bool> mappedShrank{false};
std::atomic<bool> mappedUnreadable{false};

void onBusError(int, siginfo_t* info, void*) {
  char* addr = static_cast<char*>(info->si_addr);
  char* begin = mappedBegin.load();
  char* end = mappedEnd.load();
  if (addr >= begin && addr < end) {
    // A fault inside what the file still holds is the disk's.
    struct stat st;
    int fd = mappedFd.load();
    bool inside = fd >= 0 && fstat(fd, &st) == 0 && st.st_size > addr - begin;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char* from = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(addr) & ~(page - 1));
    if (mmap(from, static_cast<size_t>(end - from), PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      (inside ? mappedUnreadable : mappedShrank).store(true);
      return;
    }
  }
  // Not ours, or not mendable: the fault recurs under the default action.
  signal(SIGBUS, SIG_DFL);
}

FileStatus mappingDamage() {
  if (mappedUnreadable.load(std::memory_order_relaxed)) return FileStatus::readError(EIO);
  if (mappedShrank.load(std::memory_order_relaxed)) return FileStatus::shrank();
  return {};
}

// The pending output file, for the handlers: a fixed array, since a
// handler may neither allocate nor take locks.
char pendingName[NAME_MAX + 1];
std::atomic<int> pendingDir{-1};
std::atomic<bool> pending{false};

// The signals by which a user, a timer or a CPU limit ends the process;
// not those that tell of a fault of the process itself, after which
// nothing more may be trusted to run.
constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGALRM,
                                   SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

// The screen line, for the handlers: while a write is under way the
// writer's thread has the cleanup signals blocked, so that a handler that
// waits for it never waits for its own thread.
enum ScreenState : int { kHidden, kShown, kWriting, kTaken };
std::atomic<int> screenState{kHidden};
// Set by the write that ends after a handler took the terminal; a handler
// takes it once, for good, so it is never cleared.
std::atomic<bool> screenWriteEnded{false};
std::atomic<int> screenFd{-1};
std::atomic<const char*> screenErase{nullptr};
std::atomic<size_t> screenEraseSize{0};

// Takes the terminal from the screen line for good, at once, so that no
// write begins after; once a write under way has ended, erases the line
// if it shows.
void takeScreenLine() {
  const int state = screenState.exchange(kTaken);
  if (state == kHidden || state == kTaken) return;
  if (state == kWriting) {
    // A write to a terminal ends at once unless its output is stopped; the
    // erase would then wait behind it in the terminal all the same, so the
    // wait is bounded.
    for (int waited = 0; waited < 1000 && !screenWriteEnded.load(); ++waited) poll(nullptr, 0, 1);
  }
  const char* erase = screenErase.load();
  const int fd = screenFd.load();
  if (erase == nullptr || fd < 0) return;
  writeFull(fd, {erase, screenEraseSize.load()});
}

void onCleanupSignal(int sig) {
  // The first signal ends the process, once its handler is done: another
  // that comes meanwhile on another thread waits for that end rather than
  // cutting the work short, and on this thread it is held back.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  // The data first, the terminal after.
  removePendingOutput();
  takeScreenLine();
  // Then each signal caught here takes its default action: one held back
  // meanwhile must not find this handler again, which would wait forever.
  for (int other : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(other, nullptr, &old) == 0 && old.sa_handler == onCleanupSignal)
      signal(other, SIG_DFL);
  }
  raise(sig);
}

// Only a signal at its default action is taken over (or was already): one
// the caller set to be ignored (nohup) stays ignored, and one that a host
// of the process handles itself (a test harness's own alarm) stays its.
void catchCleanupSignals() {
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = onCleanupSignal;
    // One handler at a time on a thread: the others wait for its end.
    sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

bool holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd) return false;
  }
  return true;
}

void installProcessHandlers(void (*outOfMemory)()) {
  std::set_new_handler(outOfMemory);
  signal(SIGXFSZ, SIG_IGN);
}

mode_t currentUmask() {
  FileDescriptor status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (status.holds()) {
    // The line comes third, well within the first read.
    char text[4096];
    ssize_t got = read(status.get(), text, sizeof text - 1);
    if (got > 0) {
      text[got] = '\0';
      // "Umask:\t0022", in octal.
      const char* line = strstr(text, "\nUmask:");
      if (line != nullptr) {
        char* end = nullptr;
        unsigned long mask = strtoul(line + 7, &end, 8);
        if (end != line + 7 && mask <= 0777) return static_cast<mode_t>(mask);
      }
    }
  }
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

void MappingWatch::start(char* begin, size_t size, int fd) {
  mappedShrank.store(false);
  mappedUnreadable.store(false);
  mappedFd.store(fd);
  mappedBegin.store(begin);
  mappedEnd.store(begin + size);
  seenBefore_ = {};
  watching_ = true;
  struct sigaction action = {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

void MappingWatch::stop() {
  if (!watching_) return;
  seenBefore_ = mappingDamage();
  mappedBegin.store(nullptr);
  mappedEnd.store(nullptr);
  mappedFd.store(-1);
  watching_ = false;
}

FileStatus MappingWatch::seen() const { return watching_ ? mappingDamage() : seenBefore_; }

PendingOutput::Guard::Guard() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

PendingOutput::Guard::~Guard() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void PendingOutput::hold(int dirFd, const std::string& name) {
  memcpy(pendingName, name.c_str(), std::min(name.size() + 1, sizeof pendingName));
  pendingName[sizeof pendingName - 1] = '\0';
  pendingDir.store(dirFd);
  pending.store(true);
  held_ = true;
  catchCleanupSignals();
}

void PendingOutput::forget() {
  if (held_) pending.store(false);
  held_ = false;
}

namespace {

std::atomic<int> restoreTarget{-1};
std::atomic<int> restoreCopy{-1};
std::atomic<uint64_t> restoreBytes{0};
// Where the target's descriptor is pointed while it is put back.
std::atomic<int> restoreSink{-1};

}  // namespace

void holdPendingRestore(int target, int copy, uint64_t bytes) {
  restoreSink.store(open("/dev/null", O_WRONLY | O_CLOEXEC));
  restoreCopy.store(copy);
  restoreBytes.store(bytes);
  restoreTarget.store(target);
  catchCleanupSignals();
}

void forgetPendingRestore() {
  restoreTarget.store(-1);
  const int sink = restoreSink.exchange(-1);
  if (sink >= 0) close(sink);
}

bool restorePendingTarget() {
  const int target = restoreTarget.exchange(-1);
  if (target < 0) return true;
  const int copy = restoreCopy.load();
  const uint64_t bytes = restoreBytes.load();
  // Other threads may still be writing the output: their descriptor is
  // pointed at /dev/null, and the target is written through one of its own.
  int to = dup(target);
  const int sink = restoreSink.load();
  if (to < 0) {
    to = target;
  } else if (sink >= 0) {
    dup2(sink, target);
  }
  char buffer[64 << 10];
  auto copyBack = [&]() {
    for (uint64_t done = 0; done < bytes;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, bytes - done));
      ssize_t got = readFull(copy, buffer, want, done);
      if (got <= 0) return false;
      if (writeFull(to, {buffer, static_cast<size_t>(got)}, done) != 0) return false;
      done += static_cast<uint64_t>(got);
    }
    return true;
  };
  // A write already under way when the descriptor was pointed away may
  // still land over the first pass: the second puts it right.
  bool whole = copyBack() && copyBack();
  whole = whole && ftruncate(to, static_cast<off_t>(bytes)) == 0 && fdatasync(to) == 0;
  if (to != target) close(to);
  return whole;
}

void removePendingOutput() {
  if (pending.exchange(false)) unlinkat(pendingDir.load(), pendingName, 0);
  restorePendingTarget();
}

ScreenLine::ScreenLine(int fd, const char* erase) {
  screenEraseSize.store(strlen(erase));
  screenErase.store(erase);
  screenFd.store(fd);
}

ScreenLine::~ScreenLine() {
  int state = kShown;
  screenState.compare_exchange_strong(state, kHidden);
}

bool ScreenLine::claim() {
  // Caught before the line first shows, whatever the output: a run on a
  // terminal that has no pending file is ended by these signals too.
  if (!caught_) catchCleanupSignals();
  caught_ = true;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
  int state = screenState.load();
  while (state != kTaken) {
    if (screenState.compare_exchange_weak(state, kWriting)) return true;
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  return false;
}

void ScreenLine::release() {
  int state = kWriting;
  // A handler took the terminal meanwhile, and waits for this write.
  if (!screenState.compare_exchange_strong(state, kShown)) screenWriteEnded.store(true);
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void ScreenLine::erased() {
  int state = kShown;
  screenState.compare_exchange_strong(state, kHidden);
}
