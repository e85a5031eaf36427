#include "scratch_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "file_io.h"

std::string scratchFolder(const char* tmpdir, const std::string& tmp, const std::string& varTmp) {
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  // Scratch files take about the input's size: in memory, they would take
  // the memory the run was to stay under.
  if (!folderInMemory(tmp)) return tmp;
  struct stat info;
  if (::stat(varTmp.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      ::access(varTmp.c_str(), W_OK | X_OK) != 0 || folderInMemory(varTmp)) {
    return tmp;
  }
  return varTmp;
}

std::string scratchFolder(const char* tmpdir) { return scratchFolder(tmpdir, "/tmp", "/var/tmp"); }

bool folderInMemory(const std::string& folder) {
  struct statfs info;
  if (::statfs(folder.c_str(), &info) != 0) return false;
  return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}

std::optional<ScratchSpace> scratchSpace(const std::string& folder) {
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  // A file system that keeps no count of its blocks (/proc, some FUSE and
  // network ones) says nothing of its room by its zeros.
  if (info.f_blocks == 0) return std::nullopt;
  // The blocks kept for root (ext4's reserve) are not counted: they are
  // for the system to go on with, and a run as root would take the last
  // of them.
  ScratchSpace space;
  space.free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  space.block = info.f_bsize > 0 ? info.f_bsize : 4096;
  return space;
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : file_(std::move(other.file_)),
      direct_(std::move(other.direct_)),
      size_(std::exchange(other.size_, 0)),
      behind_(std::exchange(other.behind_, WriteBehind(kWriteBehindStep))) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    direct_ = std::move(other.direct_);
    size_ = std::exchange(other.size_, 0);
    behind_ = std::exchange(other.behind_, WriteBehind(kWriteBehindStep));
  }
  return *this;
}

void ScratchFile::discard() {
  direct_.reset();
  file_.reset();
  size_ = 0;
  behind_ = WriteBehind(kWriteBehindStep);
}

void ScratchFile::rewind() {
  size_ = 0;
  behind_ = WriteBehind(kWriteBehindStep);
}

FileStatus ScratchFile::create(const std::string& folder) {
  discard();
#ifdef O_TMPFILE
  file_.reset(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file_.holds()) return {};
  // File systems without unnamed files say so with EOPNOTSUPP (or EISDIR
  // on kernels that predate the flag); any other failure is the folder's.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return FileStatus::scratchError(errno);
#endif
  std::string name = folder + "/.linetoss-scratch-XXXXXX";
  // mkostemp creates with O_EXCL and mode 0600.
  file_.reset(mkostemp(name.data(), O_CLOEXEC));
  if (!file_.holds()) return FileStatus::scratchError(errno);
  unlink(name.c_str());
  return {};
}

bool ScratchFile::goAround() {
  if (direct_.holds()) return true;
  if (!file_.holds()) return false;
  // The file has no name: it is opened again through its descriptor's.
  char path[48];
  snprintf(path, sizeof path, "/proc/self/fd/%d", file_.get());
  direct_.reset(open(path, O_RDWR | O_DIRECT | O_CLOEXEC));
  return direct_.holds();
}

FileStatus ScratchFile::append(std::string_view data) {
  if (direct_.holds() && size_ % kDirectBlock == 0 && data.size() % kDirectBlock == 0 &&
      reinterpret_cast<uintptr_t>(data.data()) % kDirectBlock == 0) {
    const int error = writeFull(direct_.get(), data, size_);
    if (error == 0) {
      size_ += data.size();
      return {};
    }
    // A file system may take the flag and still refuse such writes: the
    // bytes go through the cache instead, now and from now on.
    if (error != EINVAL) return FileStatus::scratchError(error);
    direct_.reset();
  }
  if (int error = writeFull(file_.get(), data, size_); error != 0)
    return FileStatus::scratchError(error);
  size_ += data.size();
  behind_.wrote(file_.get(), size_);
  return {};
}
