// A file descriptor with one owner.
#ifndef LINETOSS_FILE_DESCRIPTOR_H_
#define LINETOSS_FILE_DESCRIPTOR_H_

#include <string>
#include <utility>

// Owns an open descriptor and closes it when it goes; -1 holds none. Moves,
// never copies.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  // The descriptor, or -1.
  int get() const { return fd_; }
  bool holds() const { return fd_ >= 0; }

  // Hands the descriptor over without closing it; holds none afterwards.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds `fd` instead. An error
  // of the close is not seen: for descriptors only read, or given up on.
  void reset(int fd = -1);

  // Closes the descriptor held now, for one whose close may report a late
  // write error (NFS, a disk that filled). Returns 0, or the error; holds
  // none afterwards either way.
  int closeReportingError();

 private:
  int fd_ = -1;
};

// The path under /proc/self/fd by which the file behind `fd` is reached
// again, even one without a name.
std::string descriptorPath(int fd);

#endif  // LINETOSS_FILE_DESCRIPTOR_H_
