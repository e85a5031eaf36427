// The size of a pipe's buffer.
#ifndef LINETOSS_PIPE_SIZE_H_
#define LINETOSS_PIPE_SIZE_H_

// Makes the buffer of pipe `fd` hold 1 MiB where the system allows it, so
// that its writer and its reader take turns less often. A pipe that holds
// as much already, or anything other than a pipe, stays as it is.
void enlargePipe(int fd);

#endif  // LINETOSS_PIPE_SIZE_H_
