#include "scratch_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

std::string scratchFolder(const char* tmpdir) {
  if (tmpdir == nullptr || *tmpdir == '\0') return "/tmp";
  return tmpdir;
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      behind_(std::exchange(other.behind_, WriteBehind(kWriteBehindStep))) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    behind_ = std::exchange(other.behind_, WriteBehind(kWriteBehindStep));
  }
  return *this;
}

void ScratchFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  behind_ = WriteBehind(kWriteBehindStep);
}

void ScratchFile::rewind() {
  size_ = 0;
  behind_ = WriteBehind(kWriteBehindStep);
}

FileStatus ScratchFile::create(const std::string& folder) {
  close();
#ifdef O_TMPFILE
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return {};
  // File systems without unnamed files say so with EOPNOTSUPP (or EISDIR
  // on kernels that predate the flag); any other failure is the folder's.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return FileStatus::scratchError(errno);
#endif
  std::string name = folder + "/.linetoss-scratch-XXXXXX";
  // mkostemp creates with O_EXCL and mode 0600.
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return FileStatus::scratchError(errno);
  unlink(name.c_str());
  return {};
}

FileStatus ScratchFile::append(std::string_view data) {
  while (!data.empty()) {
    ssize_t done = pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
    if (done < 0) {
      if (errno == EINTR) continue;
      return FileStatus::scratchError(errno);
    }
    if (done == 0) return FileStatus::scratchError(ENOSPC);
    size_ += static_cast<uint64_t>(done);
    data.remove_prefix(static_cast<size_t>(done));
  }
  behind_.wrote(fd_, size_);
  return {};
}

