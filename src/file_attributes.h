// What a replaced file had, so that the file that replaces it has it too:
// its permission bits, owner and group, and its extended attributes, the
// ACL and the file capability among them.
#ifndef LINETOSS_FILE_ATTRIBUTES_H_
#define LINETOSS_FILE_ATTRIBUTES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "file_status.h"

class FileAttributes {
 public:
  // Those of a new file: mode 0664 less the process's umask (see
  // currentUmask()), nothing else.
  static FileAttributes ofNewFile();

  // Reads those of the file `target` in the folder `dirFd`, whose status
  // (lstat) is `st`. An extended attribute that cannot be read is left
  // out, as `cp -a` leaves it, unless it is an access list: then, as when
  // the file cannot be opened, fails with kWrite.
  FileStatus read(int dirFd, const std::string& target, const struct stat& st);

  // Gives the file `fd` the extended attributes read, but not the file
  // capability, and removes an access ACL it has (from its folder's
  // default ACL) when the old file had none. Call while the process owns
  // the file. Does nothing for a new file. Fails with kWrite when an access
  // list can be neither set nor removed; any other attribute that may not
  // be set is dropped.
  FileStatus applyBeforeWriting(int fd) const;

  // Gives the file `fd` the mode and, for a replacement, the owner and
  // group (the group alone where only that is allowed, neither where
  // neither is) and the file capability (where the process may set it).
  // Call after the last write, which would clear set-id bits and the
  // capability. Fails with kWrite when the mode cannot be set.
  FileStatus applyAfterWriting(int fd) const;

 private:
  struct Attribute {
    std::string name;
    std::string value;
  };

  bool replaced_ = false;  // read from an old file, not those of a new one
  uid_t owner_ = 0;
  gid_t group_ = 0;
  mode_t mode_ = 0;
  std::vector<Attribute> attributes_;
};

#endif  // LINETOSS_FILE_ATTRIBUTES_H_
