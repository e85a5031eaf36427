// The gathering writer: the lines of a table, in a given order, copied into
// large batches and written to the destination.
#ifndef LINETOSS_LINE_WRITER_H_
#define LINETOSS_LINE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "file_status.h"
#include "line_input.h"
#include "output_file.h"

// How writeLines() divides its work.
struct WriteOptions {
  // Threads that each gather lines into a batch and write it in turn, the
  // calling thread among them; with 0 or 1 the calling thread does it all.
  unsigned workers = 0;
  // The size of one batch of output; each worker holds one.
  size_t batchBytes = size_t{1} << 20;
  // Called, if set, before each batch goes out: a failure it returns stops
  // the writer and is returned, so that bytes the input lost never go out.
  // Called too when a write fails, and then returned in its place: the
  // write may have failed on the input's lost bytes.
  std::function<FileStatus()> checkInput;
  // One thread, the calling one, writes every batch, and the other workers
  // only gather: for a destination where a write waits on its reader (a
  // pipe, a terminal), so that the writes never wait on a handoff and no
  // worker watches for its turn while the reader needs the processor.
  bool oneWriter = false;
  // The processors the workers share; 0 for those this process may run
  // on. A worker whose turn is next watches for it only where they
  // outnumber the workers: otherwise the watch takes the processor the
  // writer's own work, and the threads beside the writer, would have.
  unsigned processors = 0;
};

// Writes the lines of `table` in the order given by `order` (indexes into
// the table), each followed by a newline, to `output`, in batches of
// options.batchBytes; a line larger than a batch goes out from where it
// lies. Any stretch of an order may be written this way, one after
// another. Fails with kWrite on a write error, or with what
// options.checkInput returned.
template <typename Index>
FileStatus writeLines(OutputFile& output, const LineTable& table, std::span<const Index> order,
                      const WriteOptions& options = {});

extern template FileStatus writeLines(OutputFile&, const LineTable&, std::span<const uint32_t>,
                                      const WriteOptions&);
extern template FileStatus writeLines(OutputFile&, const LineTable&, std::span<const uint64_t>,
                                      const WriteOptions&);

#endif  // LINETOSS_LINE_WRITER_H_
