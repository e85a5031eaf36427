// Where an output path leads: to a descriptor of the process, or to a name
// in a folder, found folder by folder as the kernel would find it.
#ifndef LINETOSS_OUTPUT_PATH_H_
#define LINETOSS_OUTPUT_PATH_H_

#include <sys/stat.h>

#include <string>

#include "file_descriptor.h"
#include "file_status.h"

// Where a path leads: a descriptor of the process, or a name in a folder.
struct OutputLocation {
  int descriptor = -1;    // the descriptor the path names, or -1
  FileDescriptor folder;  // otherwise the folder of the final name
  std::string name;
  bool exists = false;
  // The name is a link in /proc that only the kernel can follow.
  bool kernelLink = false;
  struct stat st = {};  // the final name's own status, when it exists
};

// Resolves `path` one folder at a time, following symbolic links in its
// last component as the kernel would, up to the kernel's limit of 40, and
// fills `location`. A path that leads into the process's own folder of
// descriptors (/dev/fd, /proc/self/fd, /proc/thread-self/fd, /proc/PID/fd,
// however reached) to a descriptor's number yields that descriptor, and
// no folder. Otherwise it yields the folder of the final name, opened with
// O_PATH; the name need not exist. Fails with
// kWrite and the error the kernel would give (ENOENT, ENAMETOOLONG, ELOOP,
// EISDIR for a name that ends in a slash, ...), and then holds no folder.
FileStatus locateOutput(const char* path, OutputLocation& location);

#endif  // LINETOSS_OUTPUT_PATH_H_
