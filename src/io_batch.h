// Reads and writes at given offsets handed to the kernel together, so that
// a disk is sent a batch at once rather than one request per system call.
#ifndef LINETOSS_IO_BATCH_H_
#define LINETOSS_IO_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <span>

// One thread's batches of transfers through Linux native AIO: one call
// submits them all, another waits for them all. Where the kernel cannot
// take them (no AIO, a context refused, a submission that fails), and for
// each transfer it fails or cuts short, the transfer is done by
// pread/pwrite instead, so that the results are those of plain calls.
// With a file opened for direct I/O the transfers then overlap on the
// disk; with others, submitting does the work itself, in order. The
// kernel takes tens of milliseconds to free a context (it waits for a grace
// period of its own), but frees them all at once at exit: the contexts are
// kept for the process's life and handed from one batch to the next.
class IoBatch {
 public:
  // A transfer of `bytes` bytes between `data` and `fd` at `offset`.
  struct Transfer {
    bool write = false;
    int fd = -1;
    char* data = nullptr;
    size_t bytes = 0;
    uint64_t offset = 0;
    int error = 0;  // set by run(): 0, or the errno it failed with (EIO for a short read)
  };

  // The most transfers a batch takes.
  static constexpr size_t kMost = 8;

  // Takes a context of the kernel's from those the process has made and
  // no batch holds, or makes one.
  IoBatch();
  // Hands the context back to the process, for the next batch to take.
  ~IoBatch();
  IoBatch(const IoBatch&) = delete;
  IoBatch& operator=(const IoBatch&) = delete;

  // Does every transfer of `transfers` (at most kMost), and sets each
  // one's error; returns when all are done, their buffers free again.
  void run(std::span<Transfer> transfers);

 private:
  unsigned long context_ = 0;  // the kernel's aio_context_t, 0 for none
};

#endif  // LINETOSS_IO_BATCH_H_
