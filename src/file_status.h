// The outcome of an operation on a file: what went wrong, and why.
#ifndef LINETOSS_FILE_STATUS_H_
#define LINETOSS_FILE_STATUS_H_

struct FileStatus {
  enum Fault {
    kNone,
    kOpen,     // the file cannot be opened
    kRead,     // reading failed; `error` says why
    kShrank,   // the input file shrank while it was read
    kChanged,  // the input file changed between two passes over it
    kWrite,    // the output cannot be written; `error` says why
    kSamePipe, // the output is the pipe or FIFO the input is read from
    kMemory,   // memory ran out
    kScratch,  // a scratch file cannot be made, written or read; `error` says why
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
};

#endif  // LINETOSS_FILE_STATUS_H_
