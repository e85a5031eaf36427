#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "output_path.h"
#include "pipe_size.h"

namespace {

FileStatus writeError(int error) { return FileStatus::writeError(error); }

// A name for a temporary file that no other run is likely to pick. It is
// created exclusively, so a name that is taken only costs another try.
std::string freshName() {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = (static_cast<uint64_t>(getpid()) << 32) ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15u);
  }
  std::string name = ".linetoss-";
  for (int i = 0; i < 6; ++i, bits /= 62) name += kDigits[bits % 62];
  return name;
}

// True when the target cannot be renamed over, though it may be written:
// in a sticky folder a file of another user may be replaced only by the
// folder's owner, an append-only folder allows no name to be replaced, and
// a file mounted on its own cannot be. CAP_FOWNER lets the process act on
// files of other users as their owner.
bool renameRefused(int dirFd, const std::string& name, const struct stat& target) {
  struct statx dir;
  if (statx(dirFd, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &dir) == 0) {
    if (dir.stx_attributes_mask & dir.stx_attributes & STATX_ATTR_APPEND) return true;
    uid_t me = geteuid();
    if ((dir.stx_mode & S_ISVTX) && target.st_uid != me && dir.stx_uid != me &&
        !hasCapability(CAP_FOWNER)) {
      return true;
    }
  }
  struct statx file;
  return statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, 0, &file) == 0 &&
         (file.stx_attributes_mask & file.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// True when a file made in the folder could not be given the target's
// owner and group: another user's file that the process may write, or a
// group the process may not put its own file in. Replacing it would hand
// the file to the process, or to a group that had no access to it.
bool ownerWouldChange(int dirFd, const struct stat& target) {
  struct stat folder;
  if (fstat(dirFd, &folder) != 0) return false;
  return !successorKeepsOwner(Credentials::ofProcess(), target, folder);
}

}  // namespace

namespace {

// The status of what `location` (standard output when it is null) leads to
// now, following links; false when there is nothing there.
bool statusOf(const OutputLocation* location, struct stat& st) {
  if (location == nullptr) return fstat(STDOUT_FILENO, &st) == 0;
  if (location->descriptor >= 0) return fstat(location->descriptor, &st) == 0;
  return fstatat(location->folder.get(), location->name.c_str(), &st, 0) == 0;
}

}  // namespace

FileStatus checkOutputPipe(const OutputLocation* location, FileId input) {
  struct stat st;
  if (statusOf(location, st) && S_ISFIFO(st.st_mode) && FileId::of(st) == input) {
    return FileStatus::samePipe();
  }
  return {};
}

bool isInputFile(const OutputLocation* location, FileId input) {
  struct stat st;
  return statusOf(location, st) && S_ISREG(st.st_mode) && FileId::of(st) == input;
}

OutputFile::~OutputFile() {
  if (protecting_) forgetPendingRestore();
  file_.reset();
  dropTemporary();
}

void OutputFile::dropTemporary() {
  if (temporary_.empty()) return;
  PendingOutput::Guard guard;
  unlinkat(folder_.get(), temporary_.c_str(), 0);
  pending_.forget();
  temporary_.clear();
}

bool OutputFile::own(int fd) {
  file_.reset(fd);
  fd_ = fd;
  return fd >= 0;
}

FileStatus OutputFile::useStandardOutput(FileId input) {
  fd_ = STDOUT_FILENO;
  return checkDirect(input);
}

FileStatus OutputFile::openFile(const char* path, FileId input) {
  OutputLocation location;
  FileStatus status = locateOutput(path, location);
  if (!status.ok()) return status;
  return openFile(std::move(location), input);
}

FileStatus OutputFile::openFile(OutputLocation location, FileId input) {
  FileStatus status;
  if (location.descriptor >= 0) return openDescriptorName(location.descriptor, input);
  folder_ = std::move(location.folder);
  name_ = location.name;
  if (location.kernelLink || (location.exists && !S_ISREG(location.st.st_mode))) {
    return openDirect(folder_.get(), name_, input);
  }
  if (location.exists) {
    // Replacing needs only the directory's permission; the target's own
    // must allow writing too, as it would for writing it in place.
    if (faccessat(folder_.get(), name_.c_str(), W_OK, AT_EACCESS) != 0) return writeError(errno);
    if (renameRefused(folder_.get(), name_, location.st) ||
        ownerWouldChange(folder_.get(), location.st)) {
      return openInPlace(true, input);
    }
  }
  status = openTemporary(location.exists ? &location.st : nullptr);
  if (status.fault == FileStatus::kWrite &&
      (status.error == EACCES || status.error == EPERM || status.error == EROFS)) {
    return openInPlace(location.exists, input);
  }
  if (!status.ok() || !replacing_) return status;
  status = attributes_.read(folder_.get(), name_, location.st);
  if (status.ok()) status = attributes_.applyBeforeWriting(fd_);
  return status;
}

// A name for a descriptor of this process is written through that
// descriptor, at its offset and in its mode.
FileStatus OutputFile::openDescriptorName(int named, FileId input) {
  if (!own(fcntl(named, F_DUPFD_CLOEXEC, 0))) return writeError(errno);
  return checkDirect(input);
}

// A terminal, a pipe or a device, or a file known only through a link in
// /proc: written as it is. A regular file is truncated only by begin(),
// once the input no longer depends on its bytes.
FileStatus OutputFile::openDirect(int dirFd, const std::string& name, FileId input) {
  // Opening a FIFO to write waits for a reader, and the only reader of
  // the input's own FIFO would be this process.
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, 0) == 0 && S_ISFIFO(st.st_mode) &&
      FileId::of(st) == input) {
    return FileStatus::samePipe();
  }
  if (!own(openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664)))
    return writeError(errno);
  FileStatus status = checkDirect(input);
  if (status.ok() && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) truncate_ = true;
  return status;
}

// Output that goes into the input's own pipe would never be read, or would
// be read back as input; output into the input's own file must not change
// the bytes still to be written.
FileStatus OutputFile::checkDirect(FileId input) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return writeError(errno);
  bool same = FileId::of(st) == input;
  if (same && S_ISFIFO(st.st_mode)) return FileStatus::samePipe();
  overwritesInput_ = same && S_ISREG(st.st_mode);
  return {};
}

FileStatus OutputFile::openTemporary(const struct stat* old) {
  replacing_ = old != nullptr;
  if (old == nullptr) attributes_ = FileAttributes::ofNewFile();
  // A file without a name until it is complete: no signal, not even
  // SIGKILL, can leave it behind. It is used only where it can be given a
  // name later, through /proc.
  FileDescriptor unnamed(openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed.holds()) {
    struct stat viaProc, direct;
    if (stat(descriptorPath(unnamed.get()).c_str(), &viaProc) == 0 &&
        fstat(unnamed.get(), &direct) == 0 && FileId::of(viaProc) == FileId::of(direct)) {
      own(unnamed.release());
      anonymous_ = true;
      return {};
    }
    unnamed.reset();
  } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
    return writeError(errno);
  }
  // No such file on this file system: a named one, known to the signal
  // handlers from the moment it exists.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshName();
    PendingOutput::Guard guard;
    if (own(openat(folder_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) {
      pending_.hold(folder_.get(), name);
      temporary_ = name;
      return {};
    }
    if (errno != EEXIST) return writeError(errno);
  }
  return writeError(EEXIST);
}

// The directory forbids a file beside the target, or the target cannot be
// renamed over: the target itself is written, as the last resort. begin()
// truncates it, once the input no longer depends on its bytes.
FileStatus OutputFile::openInPlace(bool exists, FileId input) {
  // An existing file is opened without O_CREAT, which a sticky folder may
  // refuse for a file of another user (fs.protected_regular).
  if (!own(openat(folder_.get(), name_.c_str(), O_WRONLY | (exists ? 0 : O_CREAT) | O_CLOEXEC,
                  0664))) {
    return writeError(errno);
  }
  struct stat now;
  if (fstat(fd_, &now) != 0) return writeError(errno);
  overwritesInput_ = FileId::of(now) == input;
  truncate_ = true;
  return {};
}

FileStatus OutputFile::begin() {
  if (truncate_ && protectFrom_ >= 0) {
    holdPendingRestore(fd_, protectFrom_, protectBytes_);
    protecting_ = true;
  }
  if (truncate_ && ftruncate(fd_, 0) != 0) return writeError(errno);
  truncate_ = false;
  enlargePipe(fd_);
  return {};
}

bool OutputFile::waitsForReader() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

void OutputFile::writeBehind(uint64_t step) {
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return;
  offset_ = static_cast<uint64_t>(at);
  behind_.emplace(step, offset_);
}

FileStatus OutputFile::write(std::span<const std::string_view> parts) {
  if (int error = writeFull(fd_, parts); error != 0) return writeError(error);
  if (behind_) {
    for (std::string_view part : parts) offset_ += part.size();
    behind_->wrote(fd_, offset_);
  }
  return {};
}

// Gives the complete anonymous temporary file a name: the target's own
// when it is new, a fresh one beside it when it is to replace the target.
FileStatus OutputFile::linkTemporary() {
  const std::string link = descriptorPath(fd_);
  const int dir = folder_.get();
  auto linkAs = [&](const std::string& name) {
    return linkat(AT_FDCWD, link.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
           (errno != EEXIST && linkat(fd_, "", dir, name.c_str(), AT_EMPTY_PATH) == 0);
  };
  anonymous_ = false;
  // A new target appears whole, or not at all; if another process made a
  // file of that name meanwhile, it is replaced as any other would be.
  if (!replacing_ && linkAs(name_)) return {};
  if (!replacing_ && errno != EEXIST) return writeError(errno);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshName();
    PendingOutput::Guard guard;
    if (linkAs(name)) {
      pending_.hold(dir, name);
      temporary_ = name;
      return {};
    }
    if (errno != EEXIST) return writeError(errno);
  }
  return writeError(EEXIST);
}

FileStatus OutputFile::commit() {
  // The output is whole: a failure from here on leaves it, not the copy.
  if (protecting_) forgetPendingRestore();
  protecting_ = false;
  if (anonymous_ || !temporary_.empty()) {
    FileStatus status = attributes_.applyAfterWriting(fd_);
    if (!status.ok()) return status;
  }
  // Replacing a file that held data: its new contents reach the disk
  // before the rename makes them the only copy.
  if (replacing_ && fsync(fd_) != 0) return writeError(errno);
  bool linkedAsTarget = false;
  if (anonymous_) {
    FileStatus status = linkTemporary();
    if (!status.ok()) return status;
    linkedAsTarget = temporary_.empty();
  }
  // Standard output is closed too, so that a late error (NFS, a full disk
  // reported on close) is seen here rather than lost at exit; one that was
  // closed before the run has nothing to report.
  const bool owned = file_.holds();
  const int closing =
      owned ? file_.closeReportingError() : FileDescriptor(fd_).closeReportingError();
  fd_ = -1;
  if (closing != 0 && (owned || closing != EBADF)) {
    if (linkedAsTarget) unlinkat(folder_.get(), name_.c_str(), 0);
    return writeError(closing);
  }
  if (!temporary_.empty()) {
    PendingOutput::Guard guard;
    if (renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0) {
      int error = errno;
      // Refused in a way that could not be foreseen: written in place, as
      // where the directory allows no new file.
      if (error == EPERM || error == EBUSY) return copyIntoTarget();
      return writeError(error);
    }
    pending_.forget();
    temporary_.clear();
  }
  return {};
}

// Overwrites the target with the complete temporary file. Should that fail
// half-way, the temporary file is kept, since it then holds the only whole
// copy of the output.
FileStatus OutputFile::copyIntoTarget() {
  FileDescriptor from(openat(folder_.get(), temporary_.c_str(), O_RDONLY | O_CLOEXEC));
  int error = errno;
  FileDescriptor to;
  if (from.holds()) {
    to.reset(openat(folder_.get(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    error = errno;
  }
  if (!to.holds()) {
    dropTemporary();
    return writeError(error);
  }
  std::vector<char> buffer(size_t{1} << 20);
  off_t offset = 0;
  error = 0;
  for (;;) {
    ssize_t got = readFull(from.get(), buffer.data(), buffer.size(), static_cast<uint64_t>(offset));
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    error = writeFull(to.get(), {buffer.data(), static_cast<size_t>(got)},
                      static_cast<uint64_t>(offset));
    if (error != 0) break;
    offset += got;
  }
  if (error == 0 && ftruncate(to.get(), offset) != 0) error = errno;
  if (error == 0 && fsync(to.get()) != 0) error = errno;
  if (int closing = to.closeReportingError(); error == 0) error = closing;
  from.reset();
  if (error == 0) {
    dropTemporary();
    return {};
  }
  PendingOutput::Guard guard;
  pending_.forget();
  kept_ = temporary_;
  char dir[PATH_MAX];
  ssize_t size = readlink(descriptorPath(folder_.get()).c_str(), dir, sizeof dir);
  if (size > 0 && static_cast<size_t>(size) < sizeof dir) {
    kept_ = std::string(dir, static_cast<size_t>(size)) + "/" + temporary_;
  }
  temporary_.clear();
  return writeError(error);
}
