// The outcome of an operation on a file: what went wrong, whose file it
// was, and why.
#ifndef LINETOSS_FILE_STATUS_H_
#define LINETOSS_FILE_STATUS_H_

// Each fault names the file it is the fault of: the unit that meets it
// says which, so that the driver needs to know nothing of where it came
// from.
struct FileStatus {
  enum Fault {
    kNone,
    // The input's:
    kOpen,     // it cannot be opened
    kRead,     // reading it failed; `error` says why
    kShrank,   // it shrank while it was read
    kChanged,  // it changed while it was read, or between two passes over it
    // The output's:
    kWrite,     // it cannot be written; `error` says why
    kSamePipe,  // it is the pipe or FIFO the input is read from
    // A scratch file's:
    kScratch,          // one cannot be made, written or read; `error` says why
    kScratchInMemory,  // their folder is in memory under a memory limit
    // Nobody's:
    kMemory,  // memory ran out
  };
  Fault fault = kNone;
  int error = 0;  // an errno value, or 0

  bool ok() const { return fault == kNone; }

  static FileStatus readError(int error) { return {kRead, error}; }
  static FileStatus writeError(int error) { return {kWrite, error}; }
  static FileStatus shrank() { return {kShrank, 0}; }
  static FileStatus changed() { return {kChanged, 0}; }
  static FileStatus samePipe() { return {kSamePipe, 0}; }
  static FileStatus outOfMemory() { return {kMemory, 0}; }
  static FileStatus scratchError(int error) { return {kScratch, error}; }
  static FileStatus scratchInMemory() { return {kScratchInMemory, 0}; }
};

#endif  // LINETOSS_FILE_STATUS_H_
