#include "line_input.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    // Not populated here: the threads that split the block fault its
    // pages in, side by side.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map != MAP_FAILED) {
      data_ = static_cast<char*>(map);
      size_ = size;
      storage_ = kFileMapping;
      watchMapping(data_, size_);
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

namespace {

// The newlines of a stretch of the block, found 16 bytes at a time where
// the processor has SSE2, and by readLine() elsewhere: on inputs of short
// lines a call per line would cost more than the scan itself.
uint64_t countNewlines(const char* pos, const char* end) {
  uint64_t count = 0;
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  while (end - pos >= 16) {
    // Each byte of the sum counts up to 255 blocks before it is added up.
    size_t blocks = std::min<size_t>(static_cast<size_t>(end - pos) / 16, 255);
    __m128i sums = _mm_setzero_si128();
    for (size_t i = 0; i < blocks; ++i, pos += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(bytes, newline));
    }
    __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
    count += static_cast<uint64_t>(_mm_cvtsi128_si32(total)) +
             static_cast<uint64_t>(_mm_extract_epi16(total, 4));
  }
  for (; pos < end; ++pos) count += *pos == '\n';
#else
  LineCursor cursor{pos, end};
  std::string_view line;
  while (size_t taken = readLine(cursor, line, '\n')) count += taken > line.size();
#endif
  return count;
}

// Stores the offset just past each newline of a stretch of the block at
// `out`, in order; returns the end of what it stored.
uint64_t* recordNewlines(const char* base, const char* pos, const char* end, uint64_t* out) {
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  for (; end - pos >= 16; pos += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
    const uint64_t offset = static_cast<uint64_t>(pos - base) + 1;
    for (; found != 0; found &= found - 1) *out++ = offset + static_cast<unsigned>(__builtin_ctz(found));
  }
  for (; pos < end; ++pos) {
    if (*pos == '\n') *out++ = static_cast<uint64_t>(pos - base) + 1;
  }
#else
  LineCursor cursor{pos, end};
  std::string_view line;
  while (size_t taken = readLine(cursor, line, '\n')) {
    if (taken > line.size()) *out++ = static_cast<uint64_t>(line.data() + taken - base);
  }
#endif
  return out;
}

}  // namespace

LineTable::LineTable(std::string_view block, unsigned threads,
                     const std::function<void(size_t)>& alongside)
    : base_(block.data()) {
  // Each thread takes an equal share of the block, of at least a few MiB
  // so that starting it pays. The shares are counted first, so that the
  // table is allocated once at its exact size, then filled.
  constexpr size_t kMinShare = size_t{4} << 20;
  const size_t size = block.size();
  const char* data = block.data();
  unsigned shares = static_cast<unsigned>(std::min<size_t>(threads, size / kMinShare + 1));
  auto from = [&](unsigned t) { return data + size * t / shares; };
  std::vector<uint64_t> newlines(shares + 1, 0);
  runParallel(shares, [&](unsigned t) { newlines[t + 1] = countNewlines(from(t), from(t + 1)); });
  for (unsigned t = 0; t < shares; ++t) newlines[t + 1] += newlines[t];

  // A last line without a newline ends where its newline would stand.
  const bool unterminated = size > 0 && block.back() != '\n';
  const uint64_t count = newlines[shares] + unterminated;
  starts_ = LargeArray<uint64_t>(count + 1);
  ThreadGroup beside;
  bool started = alongside && beside.start([&] { alongside(count); });
  runParallel(shares, [&](unsigned t) {
    recordNewlines(data, from(t), from(t + 1), starts_.data() + newlines[t] + 1);
  });
  starts_[0] = 0;
  if (unterminated) starts_[count] = size + 1;
  if (alongside && !started) alongside(count);
}
