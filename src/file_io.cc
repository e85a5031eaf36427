/*
 * Repeats system calls until a transfer is whole, the file ends or an error comes. At kAtPosition
 * the kernel keeps the place by moving the descriptor; at an offset the loops count it themselves.
 */
#include "file_io.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

ssize_t readFull(int fd, char* into, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = offset == kAtPosition ? read(fd, into + done, size - done)
                                              : pread(fd, into + done, size - done,
                                                      static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Bytes read before the failure are in `into`, but their number is not reported.
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

int writeFull(int fd, std::span<const std::string_view> parts, uint64_t offset) {
  // A few parts at a time, so that the vector stays on the stack.
  constexpr size_t kMaxParts = 8;
  iovec vector[kMaxParts];
  while (!parts.empty()) {
    size_t count = std::min(parts.size(), kMaxParts);
    for (size_t i = 0; i < count; ++i) {
      // An iovec has no const pointer; writing only reads through it.
      vector[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    iovec* next = vector;
    for (;;) {
      // Past the empty parts.
      while (count > 0 && next->iov_len == 0) {
        ++next;
        --count;
      }
      if (count == 0) break;
      // One part at an offset is a plain pwrite().
      const ssize_t done =
          offset == kAtPosition ? writev(fd, next, static_cast<int>(count))
          : count == 1 ? pwrite(fd, next->iov_base, next->iov_len, static_cast<off_t>(offset))
                       : pwritev(fd, next, static_cast<int>(count), static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return errno;
      // Only parts with bytes left get here, so a write of nothing is no progress, and trying
      // again might never end.
      if (done == 0) return ENOSPC;
      if (offset != kAtPosition) offset += static_cast<uint64_t>(done);
      // Steps over what was written: of parts of 3 and 5 bytes with 4 written, the first is
      // dropped and the second goes on from its second byte, 4 left.
      for (size_t left = static_cast<size_t>(done); left > 0;) {
        const size_t taken = std::min(left, next->iov_len);
        next->iov_base = static_cast<char*>(next->iov_base) + taken;
        next->iov_len -= taken;
        left -= taken;
        if (next->iov_len == 0) {
          ++next;
          --count;
        }
      }
    }
    parts = parts.subspan(std::min(parts.size(), kMaxParts));
  }
  return 0;
}
