// Whole reads and writes of a descriptor: the one place where reads and
// writes that stop short, or that a signal interrupts, are carried on.
#ifndef LINETOSS_FILE_IO_H_
#define LINETOSS_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// An offset that stands for where the descriptor is: the transfer starts
// there and moves it (a pipe, a terminal, a file opened for appending).
inline constexpr uint64_t kAtPosition = UINT64_MAX;

// Reads `size` bytes of `fd` into `into`, from `offset` on, read after
// read, retrying a read that a signal interrupted, until all are read or
// the file ends. Returns the bytes read, fewer than `size` only at the
// end, or -1 with errno set when a read failed. Takes no memory and no
// lock: safe in a signal handler.
ssize_t readFull(int fd, char* into, size_t size, uint64_t offset = kAtPosition);

// Writes `parts` to `fd`, one after the other, from `offset` on, write
// after write, retrying a write that a signal interrupted, until all are
// written. Returns 0, or the errno of the write that failed (ENOSPC for
// one that wrote nothing). Takes no memory and no lock: safe in a signal
// handler.
int writeFull(int fd, std::span<const std::string_view> parts, uint64_t offset = kAtPosition);
inline int writeFull(int fd, std::string_view data, uint64_t offset = kAtPosition) {
  return writeFull(fd, std::span(&data, 1), offset);
}

#endif  // LINETOSS_FILE_IO_H_
