// The destination of the output: standard output, or a named file that is
// replaced only once the whole output is in it.
#ifndef LINETOSS_OUTPUT_FILE_H_
#define LINETOSS_OUTPUT_FILE_H_

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "file_status.h"

// The identity of a file, to tell whether two names lead to one file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// A destination for the output. A named regular file is never written in
// place: the lines go to a temporary file created beside it, which replaces
// it only once all of them were written, flushed and closed, so a failure
// leaves the old file exactly as it was. Anything else (standard output, a
// terminal, a pipe, a device) is written directly.
//
// While a temporary file exists, SIGINT, SIGTERM and SIGHUP remove it
// before the process ends by them; the handlers know one path, so only one
// OutputFile may hold a temporary file at a time in a process.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes its temporary file unless commit() succeeded.
  ~OutputFile();

  // Writes to standard output.
  void useStandardOutput();

  // Prepares to replace `path`; `input` is the file the lines come from.
  // When `path` is a symbolic link, the file it leads to is replaced and
  // the link stays. A new file gets 0664 less the umask; a replaced one
  // keeps its permission bits, and its owner and group where the process
  // may set them. A name of a descriptor of the process (/dev/stdout,
  // /dev/fd/N) is written through that descriptor, neither truncated nor
  // replaced. Where the directory forbids a temporary file, `path` itself
  // is to be truncated and written, by begin(). Fails with kWrite.
  FileStatus openFile(const char* path, FileId input);

  // True when begin() will truncate the input's own file: the input must
  // not depend on the file's bytes any more before that.
  bool overwritesInput() const { return overwritesInput_; }

  // Readies the destination for the first write: truncates a file that is
  // written in place, and enlarges a pipe (enlargePipe()). Fails with
  // kWrite.
  FileStatus begin();

  // True when a write waits on a reader (a pipe, a socket, a terminal or
  // another character device) rather than returning at the speed of
  // memory, as a write to a file does.
  bool waitsForReader() const;

  // Writes `parts` one after the other, unbuffered. Fails with kWrite.
  FileStatus write(std::span<const std::string_view> parts);
  FileStatus write(std::string_view data) { return write(std::span(&data, 1)); }

  // Closes the destination, after flushing a replaced file to the disk,
  // and puts a temporary file in the place of its target. Fails with
  // kWrite.
  FileStatus commit();

 private:
  FileStatus openDescriptorName(int named);
  FileStatus openSpecialFile(const char* path);
  FileStatus openTemporaryBeside(const std::string& target, const struct stat* old);
  FileStatus openInPlace(const std::string& target, FileId input);

  int fd_ = -1;
  bool ownsFd_ = false;
  std::string target_;      // the file a temporary replaces; empty if direct
  std::string temporary_;   // the temporary file; empty if direct
  bool replacing_ = false;  // the target existed before the run
  bool truncate_ = false;   // begin() truncates the target written in place
  bool overwritesInput_ = false;
};

// Removes the temporary output file that is still pending, if any. Safe to
// call from a signal handler or from a handler that ends the process at
// once.
void removePendingOutput();

#endif  // LINETOSS_OUTPUT_FILE_H_
