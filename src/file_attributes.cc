#include "file_attributes.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "file_descriptor.h"
#include "process_state.h"

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kCapability[] = "security.capability";

FileStatus writeError(int error) { return FileStatus::writeError(error); }

// Attributes that hold who may use the file: a replacement without them
// would grant access that the old file denied.
bool isAccessList(std::string_view name) {
  return name == kAccessAcl || name == "system.nfs4_acl" || name == "system.nfs4acl";
}

// Reads one attribute of the file behind `fd`, or behind `path` when it is
// set; false with errno set when it cannot be read.
bool readAttribute(int fd, const char* path, const std::string& name, std::string& value) {
  for (;;) {
    ssize_t size =
        path ? getxattr(path, name.c_str(), nullptr, 0) : fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    size = path ? getxattr(path, name.c_str(), value.data(), value.size())
                : fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// The names of the attributes the process may see; false with errno set
// when they cannot be listed.
bool listAttributes(int fd, const char* path, std::string& names) {
  for (;;) {
    ssize_t size = path ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    size = path ? listxattr(path, names.data(), names.size())
                : flistxattr(fd, names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

bool unsupported(int error) { return error == ENOTSUP || error == ENOSYS; }

}  // namespace

Credentials Credentials::ofProcess() {
  Credentials who;
  who.user = geteuid();
  who.group = getegid();
  int count = getgroups(0, nullptr);
  if (count > 0) {
    who.groups.resize(static_cast<size_t>(count));
    count = getgroups(count, who.groups.data());
    who.groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  who.mayChown = hasCapability(CAP_CHOWN);
  return who;
}

bool hasCapability(int capability) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return data[capability / 32].effective & (1u << (capability % 32));
}

// The kernel lets a file's owner move it only into one of the owner's own
// groups; a file in a set-group-id folder is born in the folder's group.
bool successorKeepsOwner(const Credentials& who, const struct stat& target,
                         const struct stat& folder) {
  if (who.mayChown) return true;
  if (target.st_uid != who.user) return false;
  const gid_t born = (folder.st_mode & S_ISGID) ? folder.st_gid : who.group;
  return target.st_gid == born || target.st_gid == who.group ||
         std::find(who.groups.begin(), who.groups.end(), target.st_gid) != who.groups.end();
}

FileAttributes FileAttributes::ofNewFile() {
  FileAttributes attributes;
  attributes.mode_ = 0664 & ~currentUmask();
  return attributes;
}

// An attribute that cannot be read is not kept, as with `cp -a`, unless it
// is an access list: then the file is not replaced, since its successor
// would grant what it denied.
FileStatus FileAttributes::read(int dirFd, const std::string& target, const struct stat& st) {
  replaced_ = true;
  owner_ = st.st_uid;
  group_ = st.st_gid;
  mode_ = st.st_mode & 07777;
  // An unreadable file still shows its attributes through a path.
  FileDescriptor file(
      openat(dirFd, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const bool byPath = !file.holds();
  if (byPath) file.reset(openat(dirFd, target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.holds()) return writeError(errno);
  const int fd = file.get();
  const std::string link = descriptorPath(fd);
  const char* path = byPath ? link.c_str() : nullptr;
  std::string names;
  FileStatus status;
  if (!listAttributes(fd, path, names)) {
    if (!unsupported(errno)) status = writeError(errno);
  } else {
    for (size_t at = 0; at < names.size();) {
      std::string name = names.c_str() + at;
      at += name.size() + 1;
      // Kept by the kernel alone.
      if (name.empty() || name == "security.evm") continue;
      std::string value;
      if (readAttribute(fd, path, name, value)) {
        attributes_.push_back({name, value});
      } else if (errno != ENODATA && isAccessList(name)) {
        status = writeError(errno);
        break;
      }
    }
  }
  return status;
}

// Set while the process still owns the file. The owner and the file
// capability are left for applyAfterWriting(): a write to the file clears
// the capability, and so does a change of owner.
FileStatus FileAttributes::applyBeforeWriting(int fd) const {
  // A new file keeps what its folder gives it, as any new file does.
  if (!replaced_) return {};
  bool hasAcl = false;
  for (const Attribute& attribute : attributes_) {
    if (attribute.name == kCapability) continue;
    int done =
        fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0);
    // Access is never widened; any other attribute that may not be set is
    // dropped, as `cp -a` does.
    if (done != 0 && isAccessList(attribute.name)) return writeError(errno);
    hasAcl = hasAcl || attribute.name == kAccessAcl;
  }
  // An ACL inherited from the directory's default ACL would change who
  // may use the file.
  if (!hasAcl && fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && !unsupported(errno)) {
    return writeError(errno);
  }
  return {};
}

// After the writes, which clear set-id bits and capabilities for all but
// a privileged writer.
FileStatus FileAttributes::applyAfterWriting(int fd) const {
  // The mode is set while the process owns the file, which it may no
  // longer do once it gave the file away.
  if (fchmod(fd, mode_) != 0) return writeError(errno);
  if (!replaced_) return {};
  // Only a refusal that successorKeepsOwner() could not foresee (a file
  // system that keeps owners of its own) ends here: the group is then
  // still kept where it may be.
  if (fchown(fd, owner_, group_) != 0 && fchown(fd, static_cast<uid_t>(-1), group_) != 0) {
    // Then the file stays the user's own, in the user's group.
  }
  for (const Attribute& attribute : attributes_) {
    if (attribute.name != kCapability) continue;
    if (fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) !=
        0) {
      // Kept only with the privilege to set it, as `cp -a` does.
    }
  }
  // A change of owner or group clears the set-id bits.
  if ((mode_ & (S_ISUID | S_ISGID)) && fchmod(fd, mode_) != 0) return writeError(errno);
  return {};
}
