#include "io_batch.h"

#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "file_io.h"

namespace {

// A transfer done by plain calls; returns its errno, or 0.
int transferPlainly(const IoBatch::Transfer& transfer) {
  if (transfer.write) {
    return writeFull(transfer.fd, std::string_view(transfer.data, transfer.bytes), transfer.offset);
  }
  ssize_t got = readFull(transfer.fd, transfer.data, transfer.bytes, transfer.offset);
  if (got == static_cast<ssize_t>(transfer.bytes)) return 0;
  return got < 0 ? errno : EIO;
}

// The contexts made and not held by a batch, each for kMost transfers.
std::mutex idleLock;
std::vector<unsigned long>* idleContexts = new std::vector<unsigned long>;

}  // namespace

IoBatch::IoBatch() {
  {
    std::lock_guard<std::mutex> hold(idleLock);
    if (!idleContexts->empty()) {
      context_ = idleContexts->back();
      idleContexts->pop_back();
      return;
    }
  }
  aio_context_t context = 0;
  if (syscall(SYS_io_setup, static_cast<unsigned>(kMost), &context) == 0) context_ = context;
}

IoBatch::~IoBatch() {
  if (context_ == 0) return;
  std::lock_guard<std::mutex> hold(idleLock);
  idleContexts->push_back(context_);
}

void IoBatch::run(std::span<Transfer> transfers) {
  const size_t count = std::min(transfers.size(), kMost);
  // What the kernel did not take, or did not do whole, is done plainly.
  bool done[kMost] = {};
  if (context_ != 0 && count > 1) {
    iocb blocks[kMost];
    iocb* pointers[kMost];
    for (size_t i = 0; i < count; ++i) {
      const Transfer& transfer = transfers[i];
      iocb& block = blocks[i];
      std::memset(&block, 0, sizeof block);
      block.aio_data = i;
      block.aio_fildes = static_cast<uint32_t>(transfer.fd);
      block.aio_lio_opcode = transfer.write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
      block.aio_buf = reinterpret_cast<uintptr_t>(transfer.data);
      block.aio_nbytes = transfer.bytes;
      block.aio_offset = static_cast<int64_t>(transfer.offset);
      pointers[i] = &block;
    }
    const aio_context_t context = context_;
    size_t submitted = 0;
    while (submitted < count) {
      long taken = syscall(SYS_io_submit, context, static_cast<long>(count - submitted),
                           pointers + submitted);
      if (taken <= 0) break;
      submitted += static_cast<size_t>(taken);
    }
    io_event events[kMost];
    size_t reaped = 0;
    while (reaped < submitted) {
      long got = syscall(SYS_io_getevents, context, 1L, static_cast<long>(submitted - reaped),
                         events, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Not seen with a context of our own. The transfers still under
        // way are waited for as the context goes, and done again plainly.
        syscall(SYS_io_destroy, context);
        context_ = 0;
        break;
      }
      for (long e = 0; e < got; ++e) {
        const size_t i = events[e].data;
        if (i < count && events[e].res == static_cast<int64_t>(transfers[i].bytes)) {
          transfers[i].error = 0;
          done[i] = true;
        }
      }
      reaped += static_cast<size_t>(got);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (!done[i]) transfers[i].error = transferPlainly(transfers[i]);
  }
}
