#include "pipe_size.h"

#include <fcntl.h>
#include <sys/stat.h>

void enlargePipe(int fd) {
  // The most an unprivileged process may ask for unless the system says
  // otherwise: a pipe of the default 64 KiB makes the reader wake, and the
  // writer wait, every 64 KiB.
  constexpr int kPipeBytes = 1 << 20;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int now = fcntl(fd, F_GETPIPE_SZ);
  // Refused past the user's share of pipe memory: the pipe then stays.
  if (now >= 0 && now < kPipeBytes) fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}
