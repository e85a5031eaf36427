// The destination of the output: standard output, or a named file that is
// replaced only once the whole output is in it.
#ifndef LINETOSS_OUTPUT_FILE_H_
#define LINETOSS_OUTPUT_FILE_H_

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "file_attributes.h"
#include "file_identity.h"
#include "file_status.h"
#include "output_path.h"
#include "process_state.h"
#include "write_behind.h"

// A destination for the output. A named regular file is never written in
// place while it can be replaced: the lines go to a temporary file in its
// directory, which replaces it only once all of them were written, flushed
// and closed, so a failure leaves the old file exactly as it was. Where the
// file system allows, the temporary file has no name until it is complete,
// so that nothing is left behind even by SIGKILL. Anything else (standard
// output, a terminal, a pipe, a device) is written directly.
//
// While a named temporary file exists, the signals that end a run remove
// it (PendingOutput: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU,
// SIGVTALRM, SIGPROF, SIGUSR1 and SIGUSR2, those the caller ignores
// staying ignored), so only one OutputFile may hold a temporary file at a
// time in a process.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes its temporary file unless commit() succeeded.
  ~OutputFile();

  // Writes to standard output; `input` is the file the lines come from.
  // Fails with kSamePipe when standard output is the pipe the input is
  // read from.
  FileStatus useStandardOutput(FileId input);

  // Prepares to write to `path`; `input` is the file the lines come from.
  // The path is taken for what it resolves to, not for how it is spelled:
  // when it leads to a descriptor of the process (/dev/stdout, /dev/fd/N,
  // /proc/self/fd/N, or any other path that resolves into that folder), it
  // is written through that descriptor, at its offset and in its mode,
  // neither truncated nor replaced. When the last component is a symbolic
  // link, the file it leads to is replaced and the link stays. A new file
  // gets 0664 less the umask; a replaced one keeps its permission bits and
  // extended attributes, its ACL included, and its owner and group.
  // Where the directory forbids a new file, the target cannot be renamed
  // over (a sticky directory, a file mounted on its own), or a file made in
  // its place could not keep its owner or group (successorKeepsOwner()),
  // `path` itself is to be truncated and written, by begin(). Fails with
  // kWrite, and with kSamePipe when the destination is the pipe or FIFO the
  // input is read from.
  FileStatus openFile(const char* path, FileId input);
  // The same for a path located already.
  FileStatus openFile(OutputLocation location, FileId input);

  // True when the destination is the input's own file, written directly or
  // in place: the input must not depend on the file's bytes any more
  // before begin().
  bool overwritesInput() const { return overwritesInput_; }

  // Readies the destination for the first write: truncates a file that is
  // written in place, and enlarges a pipe (enlargePipe()). Fails with
  // kWrite.
  FileStatus begin();

  // Has begin() put `copy`'s first `bytes`, which are to be what the
  // target holds now, in the hands of the process's failure handlers, when
  // it truncates a target written in place: a run that fails from then on
  // writes them back (restorePendingTarget()), until commit().
  void protectInPlace(int copy, uint64_t bytes) {
    protectFrom_ = copy;
    protectBytes_ = bytes;
  }

  // True when a write waits on a reader (a pipe, a socket, a terminal or
  // another character device) rather than returning at the speed of
  // memory, as a write to a file does.
  bool waitsForReader() const;

  // From here on, the disk is set to write what is written every `step`
  // bytes: for an output larger than memory.
  // Does nothing for a destination that is not a file.
  void writeBehind(uint64_t step);

  // Writes `parts` one after the other, unbuffered. Fails with kWrite.
  FileStatus write(std::span<const std::string_view> parts);
  FileStatus write(std::string_view data) { return write(std::span(&data, 1)); }

  // Closes the destination, after flushing a replaced file to the disk,
  // and puts the temporary file in the place of its target. When the
  // rename is refused only then, the output is copied into the target in
  // place. Fails with kWrite.
  FileStatus commit();

  // After a failed commit(): the path of the file beside the target that
  // holds the complete output, kept because the target could no longer be
  // left whole; empty otherwise.
  const std::string& keptName() const { return kept_; }

 private:
  FileStatus openDescriptorName(int named, FileId input);
  FileStatus openDirect(int dirFd, const std::string& name, FileId input);
  FileStatus openTemporary(const struct stat* old);
  FileStatus openInPlace(bool exists, FileId input);
  FileStatus checkDirect(FileId input);
  FileStatus linkTemporary();
  FileStatus copyIntoTarget();
  void dropTemporary();

  // Makes `fd` the destination, owned; false (with errno kept) for -1.
  bool own(int fd);

  int fd_ = -1;             // the destination, standard output or file_
  FileDescriptor file_;     // the destination, when it was opened here
  FileDescriptor folder_;   // the target's directory, while one is replaced
  std::string name_;        // the target's name in it
  bool anonymous_ = false;  // the temporary file has no name yet
  std::string temporary_;   // the temporary file's name in folder_, if any
  PendingOutput pending_;   // temporary_, for the signal handlers
  bool replacing_ = false;  // the target existed before the run
  bool truncate_ = false;   // begin() truncates the target written in place
  int protectFrom_ = -1;    // see protectInPlace()
  uint64_t protectBytes_ = 0;
  bool protecting_ = false;
  bool overwritesInput_ = false;
  // What a replaced target had, to give its successor; a new file's mode.
  FileAttributes attributes_;
  std::string kept_;
  std::optional<WriteBehind> behind_;
  uint64_t offset_ = 0;  // where the next write lands, while behind_ is set
};

// Fails with kSamePipe when `location` (see locateOutput()), or standard
// output when `location` is null, is the pipe or FIFO that the input `input`
// is read from; anything else passes. Opens nothing, so that such a run
// can fail before it reads an input that may never end.
FileStatus checkOutputPipe(const OutputLocation* location, FileId input);

// True when `location`, or standard output when it is null, is the regular
// file `input` itself: the input must then be copied before the output is
// written.
bool isInputFile(const OutputLocation* location, FileId input);

#endif  // LINETOSS_OUTPUT_FILE_H_
