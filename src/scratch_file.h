// Scratch files: anonymous files in the scratch folder for the bytes a run
// cannot hold in memory.
#ifndef LINETOSS_SCRATCH_FILE_H_
#define LINETOSS_SCRATCH_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_descriptor.h"
#include "file_status.h"
#include "write_behind.h"

// The folder for scratch files: `tmpdir` (the value of TMPDIR) when it is
// set and not empty. Else /tmp, unless /tmp is in memory (see
// folderInMemory) and /var/tmp, the place for large temporary files, is a
// writable folder on disk: then /var/tmp.
std::string scratchFolder(const char* tmpdir);

// The same, with `tmp` and `varTmp` standing for /tmp and /var/tmp.
std::string scratchFolder(const char* tmpdir, const std::string& tmp, const std::string& varTmp);

// True when the file system of `folder` keeps its files in memory (tmpfs,
// ramfs), where a memory cgroup counts their pages as the process's own
// and can never write them out. False when it is on disk or cannot be
// looked at.
bool folderInMemory(const std::string& folder);

// What the file system of a scratch folder has for a run: the bytes free
// to an unprivileged user (those df shows), and its unit of space.
struct ScratchSpace {
  uint64_t free = 0;
  uint64_t block = 4096;
};

// The space of `folder`'s file system now; nullopt when it cannot be
// known: statvfs() fails, or the file system counts no blocks.
std::optional<ScratchSpace> scratchSpace(const std::string& folder);

// The scratch space a run needs at most at once, and what its folder has
// for it (the space free, and what the run's own files there take), when
// that is less.
struct ScratchShortfall {
  uint64_t needed = 0;
  uint64_t available = 0;
};

// A file of the scratch folder that has no name there from the moment it
// exists, so that nothing is left behind however the process ends. Its
// space is freed when it is discarded.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ~ScratchFile() { discard(); }

  // Creates the file in `folder`: unnamed (O_TMPFILE) where the file system
  // allows it, else under a new name with O_EXCL and mode 0600, removed at
  // once. Fails with kScratch.
  FileStatus create(const std::string& folder);

  // Appends `data` at the end, and soon sets the disk to write it. Fails
  // with kScratch (a full disk).
  FileStatus append(std::string_view data);

  // Whole blocks of kDirectBlock bytes, from memory aligned to one, that
  // are appended where the file ends on a block go around the page cache
  // from now on, where the file system allows it; and directDescriptor()
  // reads them so. Returns whether it does. Pages cached twice, then
  // reclaimed, cost a memory cgroup more than the disk's own work.
  bool goAround();

  // A descriptor of the file that reads around the page cache (O_DIRECT),
  // after goAround(); else -1.
  int directDescriptor() const { return direct_.get(); }

  // The unit of reads and writes around the page cache: their offsets,
  // sizes and memory are multiples of it.
  static constexpr size_t kDirectBlock = 4096;

  // The bytes appended so far (since rewind()).
  uint64_t size() const { return size_; }

  // Makes the appends that follow write over the file from its start: for
  // a file read no more at or ahead of where they land, whose space is so
  // used again rather than freed and taken anew.
  void rewind();

  // The open file, or -1.
  int descriptor() const { return file_.get(); }

  // Lets go of the file, freeing its space; holds none afterwards.
  void discard();

 private:
  // It is read back once, much later: its dirty pages would meanwhile
  // crowd out memory.
  static constexpr uint64_t kWriteBehindStep = uint64_t{4} << 20;

  FileDescriptor file_;
  FileDescriptor direct_;  // the file opened again with O_DIRECT, or none
  uint64_t size_ = 0;
  WriteBehind behind_{kWriteBehindStep};
};

#endif  // LINETOSS_SCRATCH_FILE_H_
