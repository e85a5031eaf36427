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

// Who the process is, as the kernel sees it when a file is made or given
// another owner or group.
struct Credentials {
  uid_t user = 0;             // the effective user: a new file's owner
  gid_t group = 0;            // the effective group: a new file's group
  std::vector<gid_t> groups;  // the supplementary groups
  bool mayChown = false;      // CAP_CHOWN: any owner and any group

  // Those of the calling process; a list of groups that cannot be read is
  // taken as empty.
  static Credentials ofProcess();
};

// True when the process holds the effective capability `capability`
// (CAP_CHOWN, CAP_FOWNER...); when the capabilities cannot be read, true
// for root alone.
bool hasCapability(int capability);

// True when a file that `who` makes in the folder whose status is `folder`
// can be given the owner and the group of the file whose status is
// `target`: `who` already is its owner or may give any file away, and the
// new file gets its group (`who`'s effective group, or the folder's in a
// set-group-id folder) or may be moved into it (a group of `who`'s).
bool successorKeepsOwner(const Credentials& who, const struct stat& target,
                         const struct stat& folder);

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
  // group and the file capability (where the process may set it). A
  // replacement is made only where successorKeepsOwner() allows; should
  // the kernel still refuse the owner, the group alone is set, where even
  // that is refused neither.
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
