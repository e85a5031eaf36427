#include "line_input.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// A mapped file that another process truncates raises SIGBUS on the first
// touch of a page past its new end. The handler maps zeros over the rest of
// the block so that the touch completes, and notes the damage for
// InputBlock::damaged(); the driver then reports a read error instead of
// the process dying half-way through its output.
std::atomic<char*> mappedBegin{nullptr};
std::atomic<char*> mappedEnd{nullptr};
std::atomic<bool> mappedShrank{false};

void onBusError(int, siginfo_t* info, void*) {
  char* addr = static_cast<char*>(info->si_addr);
  char* begin = mappedBegin.load();
  char* end = mappedEnd.load();
  if (addr >= begin && addr < end) {
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char* from = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(addr) & ~(page - 1));
    if (mmap(from, static_cast<size_t>(end - from), PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      mappedShrank.store(true);
      return;
    }
  }
  // Not ours, or not mendable: the fault recurs under the default action.
  signal(SIGBUS, SIG_DFL);
}

void watchMapping(char* begin, size_t size) {
  mappedShrank.store(false);
  mappedBegin.store(begin);
  mappedEnd.store(begin + size);
  struct sigaction action = {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

void unwatchMapping() {
  mappedBegin.store(nullptr);
  mappedEnd.store(nullptr);
}

FileStatus failure(FileStatus::Fault fault, int error) { return {fault, error}; }

}  // namespace

InputBlock::~InputBlock() {
  release();
  if (fd_ >= 0) close(fd_);
}

void InputBlock::release() {
  if (storage_ == kFileMapping) {
    shrank_ = shrank_ || mappedShrank.load();
    unwatchMapping();
  }
  if (storage_ == kFileMapping || storage_ == kPrivateMapping) {
    munmap(data_, size_);
  } else {
    free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  storage_ = kEmpty;
}

FileStatus InputBlock::open(const char* path) {
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return failure(FileStatus::kOpen, errno);
  struct stat st;
  if (fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  return {};
}

FileStatus InputBlock::load() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return failure(FileStatus::kRead, errno);
  FileStatus status;
  // Files such as those under /proc are regular but report size 0, so only
  // a regular file with a size is mapped.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
    if (map != MAP_FAILED) {
      data_ = static_cast<char*>(map);
      size_ = size;
      storage_ = kFileMapping;
      watchMapping(data_, size_);
      madvise(data_, size_, MADV_WILLNEED);
    } else if (errno == ENOMEM) {
      status = failure(FileStatus::kMemory, ENOMEM);
    } else {
      status = readAll();
    }
  } else {
    status = readAll();
  }
  close(fd_);
  fd_ = -1;
  return status;
}

FileStatus InputBlock::readAll() {
  size_t capacity = 0;
  for (;;) {
    if (size_ == capacity) {
      // Doubling keeps the reading linear; glibc moves large blocks by
      // remapping pages, not by copying them.
      size_t grown = capacity == 0 ? size_t{1} << 16 : capacity * 2;
      char* bigger = grown > capacity ? static_cast<char*>(realloc(data_, grown)) : nullptr;
      if (bigger == nullptr) return failure(FileStatus::kMemory, ENOMEM);
      data_ = bigger;
      storage_ = kHeap;
      capacity = grown;
    }
    ssize_t got = read(fd_, data_ + size_, capacity - size_);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(FileStatus::kRead, errno);
    }
    size_ += static_cast<size_t>(got);
  }
}

FileStatus InputBlock::makePrivate() {
  if (storage_ != kFileMapping) return {};
  void* copy = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return failure(FileStatus::kMemory, ENOMEM);
  memcpy(copy, data_, size_);
  // The copy's pages move over the file's at the same address.
  shrank_ = shrank_ || mappedShrank.load();
  unwatchMapping();
  if (mremap(copy, size_, size_, MREMAP_MAYMOVE | MREMAP_FIXED, data_) == MAP_FAILED) {
    int error = errno;
    munmap(copy, size_);
    watchMapping(data_, size_);
    return failure(error == ENOMEM ? FileStatus::kMemory : FileStatus::kRead, error);
  }
  storage_ = kPrivateMapping;
  return {};
}

bool InputBlock::damaged() const {
  return shrank_ || (storage_ == kFileMapping && mappedShrank.load(std::memory_order_relaxed));
}

size_t readLine(LineCursor& input, std::string_view& line, char delimiter) {
  size_t left = static_cast<size_t>(input.end - input.pos);
  const char* begin = input.pos;
  if (left == 0) {
    line = {};
    return 0;
  }
  const char* found = static_cast<const char*>(memchr(begin, delimiter, left));
  if (found == nullptr) {
    line = {begin, left};
    input.pos = input.end;
    return left;
  }
  line = {begin, static_cast<size_t>(found - begin)};
  input.pos = found + 1;
  return line.size() + 1;
}

LineTable::LineTable(std::string_view block, unsigned threads) : base_(block.data()) {
  // Each thread takes an equal share of the block, of at least a few MiB
  // so that starting it pays. The shares are counted first, so that the
  // table is allocated once at its exact size, then filled.
  constexpr size_t kMinShare = size_t{4} << 20;
  const size_t size = block.size();
  unsigned shares = static_cast<unsigned>(std::min<size_t>(threads, size / kMinShare + 1));
  std::vector<uint64_t> newlines(shares + 1, 0);
  auto share = [&](unsigned t) {
    return LineCursor{block.data() + size * t / shares, block.data() + size * (t + 1) / shares};
  };
  runParallel(shares, [&](unsigned t) {
    LineCursor cursor = share(t);
    std::string_view line;
    uint64_t found = 0;
    while (size_t taken = readLine(cursor, line, '\n')) found += taken > line.size();
    newlines[t + 1] = found;
  });
  for (unsigned t = 0; t < shares; ++t) newlines[t + 1] += newlines[t];

  // A last line without a newline ends where its newline would stand.
  const bool unterminated = size > 0 && block.back() != '\n';
  const uint64_t count = newlines[shares] + unterminated;
  starts_ = LargeArray<uint64_t>(count + 1);
  runParallel(shares, [&](unsigned t) {
    LineCursor cursor = share(t);
    std::string_view line;
    uint64_t* next = starts_.data() + newlines[t] + 1;
    while (size_t taken = readLine(cursor, line, '\n')) {
      if (taken > line.size()) *next++ = static_cast<uint64_t>(line.data() + taken - base_);
    }
  });
  starts_[0] = 0;
  if (unterminated) starts_[count] = size + 1;
}
