// Output: where the shuffled lines go, and the writer that gathers them
// there in large blocks.
#ifndef LINETOSS_OUTPUT_H_
#define LINETOSS_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "line_input.h"

// A destination for the output. A named regular file is never written in
// place: the lines go to a temporary file created beside it, which replaces
// it only once all of them were written, flushed and closed, so a failure
// leaves the old file exactly as it was. Anything else (standard output, a
// terminal, a pipe, a device) is written directly.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~Output();

  // Writes to standard output.
  void useStandardOutput();

  // Prepares to replace `path`. When `path` is a symbolic link, the file it
  // leads to is replaced and the link stays. A new file gets 0664 less the
  // umask; a replaced one keeps its permission bits, and its owner and
  // group where the process may set them. Where the directory forbids a
  // temporary file, `path` itself is truncated and written; if it is the
  // input's own file, `input` is first copied into memory. A name of a
  // descriptor of the process (/dev/stdout, /dev/fd/N) is written through
  // that descriptor, neither truncated nor replaced. Fails with kWrite
  // (and kMemory for that copy).
  FileStatus openFile(const char* path, InputBlock& input);

  // Writes `parts` one after the other, unbuffered. Fails with kWrite.
  FileStatus write(std::span<const std::string_view> parts);
  FileStatus write(std::string_view data) { return write(std::span(&data, 1)); }

  // Closes the destination, after flushing a replaced file to the disk,
  // and puts a temporary file in the place of its target. Fails with
  // kWrite.
  FileStatus commit();

 private:
  int fd_ = -1;
  bool ownsFd_ = false;
  std::string target_;      // the file a temporary replaces; empty if direct
  std::string temporary_;   // the temporary file; empty if direct
  bool replacing_ = false;  // the target existed before the run
};

// How writeLines() divides its work.
struct WriteOptions {
  // Threads that each gather lines into a block and write it in turn, the
  // calling thread among them; with 0 or 1 the calling thread does it all.
  unsigned workers = 0;
  // The size of one block of output; each worker holds one.
  size_t pieceBytes = size_t{1} << 20;
};

// Writes the lines of `table` in the order given by `order` (indexes into
// the table), each followed by a newline, to `output`, in blocks of
// options.pieceBytes; a line larger than a block goes out from where it
// lies. Stops with kShrank as soon as `input` (the block under `table`) is
// damaged, before any of the damaged bytes go out, and with kWrite on a
// write error.
FileStatus writeLines(Output& output, const LineTable& table, std::span<const uint32_t> order,
                      const InputBlock& input, const WriteOptions& options = {});
FileStatus writeLines(Output& output, const LineTable& table, std::span<const uint64_t> order,
                      const InputBlock& input, const WriteOptions& options = {});

// Removes a temporary output file that is still pending. Safe to call from
// a signal handler or from a handler that ends the process at once.
void removePendingOutput();

#endif  // LINETOSS_OUTPUT_H_
