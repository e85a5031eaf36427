// Process-wide state: what a process has only one of, and the signal
// handlers that act on it. Each owner here stands for its state while it
// lives, and there may be one of each at a time in a process: the handlers
// know one mapping, one pending file and one screen line.
#ifndef LINETOSS_PROCESS_STATE_H_
#define LINETOSS_PROCESS_STATE_H_

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_status.h"

// Makes sure descriptors 0, 1 and 2 are open, so that the first file the
// run opens does not take one of their numbers: each missing one is held by
// /dev/null opened read-only, so that reading it gives end of input and
// writing it fails with EBADF. Returns false when one could not be held.
bool holdStandardDescriptors();

// Sets what a process-wide failure does: `outOfMemory` becomes the handler
// of a failed allocation (it must not return), and a file-size limit comes
// back as a write error (EFBIG) instead of a kill by SIGXFSZ.
void installProcessHandlers(void (*outOfMemory)());

// The process's file creation mask, read without changing it where
// /proc/self/status shows it; elsewhere it is set and set back, so that
// no other thread may create a file meanwhile.
mode_t currentUmask();

// A watch over a read-only mapping of a file. A mapped file that another
// process truncates raises SIGBUS on the first touch of a page past its new
// end, and so does a page the disk cannot read. While the watch runs, the
// handler maps zeros over the rest of the mapping, so that the touch
// completes, and notes which of the two it was. One watch at a time.
class MappingWatch {
 public:
  MappingWatch() = default;
  MappingWatch(const MappingWatch&) = delete;
  MappingWatch& operator=(const MappingWatch&) = delete;
  ~MappingWatch() { stop(); }

  // Starts watching the `size` bytes at `begin`, a mapping of the file
  // `fd`, and forgets what an earlier watch saw.
  void start(char* begin, size_t size, int fd);

  // Stops watching; what was seen until then stays in seen().
  void stop();

  // kRead (EIO) once a page the file still holds could not be read, and
  // kShrank once a page past the file's end was touched; ok otherwise.
  // Safe to call from any thread.
  FileStatus seen() const;

 private:
  bool watching_ = false;
  FileStatus seenBefore_;
};

// A named temporary output file, known to the handlers of the signals
// that end a run, which remove it before the process ends by the signal.
// Only signals at their default action are caught: one the caller set to
// be ignored stays ignored, one handled otherwise stays so. One at a time.
class PendingOutput {
 public:
  // Blocks the signals that remove a pending file for its lifetime: held
  // around the making, renaming and removing of a temporary file, so that
  // a file is never on disk without being known to the handlers.
  class Guard {
   public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    sigset_t saved_;
  };

  PendingOutput() = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput() { forget(); }

  // The file `name` in the folder `dirFd` is pending now. Call under a
  // Guard.
  void hold(int dirFd, const std::string& name);

  // The file is no longer this process's to remove (renamed, kept or
  // removed). Call under a Guard.
  void forget();

 private:
  bool held_ = false;
};

// A line kept rewritten in place on a terminal (the progress line), known
// to the handlers of the signals that end a run: once they have dealt with
// the pending output, they erase the line if it shows, before the process
// ends by the signal. The line is written only between claim() and
// release(): a handler waits for a write under way to end, and claim()
// refuses once a handler has begun, so that nothing is written after the
// erase. The signals are caught as for a pending file, from the first
// claim(). One at a time.
class ScreenLine {
 public:
  // The line goes to the terminal `fd`, and the bytes `erase` (a string
  // that outlives the line) erase it there.
  ScreenLine(int fd, const char* erase);
  ScreenLine(const ScreenLine&) = delete;
  ScreenLine& operator=(const ScreenLine&) = delete;
  ~ScreenLine();

  // Makes way for a write of the line: true when the caller may write it
  // now, with the signals that end a run blocked on its thread until
  // release(); false, blocking nothing, once a handler has the terminal.
  bool claim();

  // The write that claim() allowed is done, and the line now shows.
  void release();

  // The line was erased by its owner (before a message, at the end), and
  // shows no more: the handlers leave the terminal alone. Not between
  // claim() and release().
  void erased();

 private:
  bool caught_ = false;
  sigset_t saved_;
};

// A target written in place, `target`, while `copy` holds from its start
// the `bytes` the target held before: until forgetPendingRestore(), a run
// that fails puts them back (restorePendingTarget()), and so do the ends
// of the process that removePendingOutput() is for. One at a time.
void holdPendingRestore(int target, int copy, uint64_t bytes);
void forgetPendingRestore();

// Writes the copy back over the pending target and cuts the target to its
// bytes, if one is pending, and forgets it; false when that failed. Takes
// no memory. Safe in a signal handler.
bool restorePendingTarget();

// Removes the pending output file, if any, and puts a pending target
// written in place back. Safe in a signal handler and in a handler that
// ends the process at once.
void removePendingOutput();

#endif  // LINETOSS_PROCESS_STATE_H_
