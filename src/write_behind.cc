#include "write_behind.h"

#include <fcntl.h>

void WriteBehind::wrote(int fd, uint64_t end) {
  if (off_ || end < started_ + step_) return;
  // Waiting for the disk, or dropping the pages once written, was measured
  // slower: the waits stall the writer, and reclaim frees clean pages
  // cheaply anyway.
  if (sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                      SYNC_FILE_RANGE_WRITE) != 0) {
    off_ = true;
    return;
  }
  started_ = end;
}
