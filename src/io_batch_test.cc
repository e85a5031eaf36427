#include "io_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/test_folder.h"

namespace {

using IoBatchTest = TestFolder;

constexpr size_t kPage = 4096;

// Page-aligned memory, as direct I/O needs.
struct Pages {
  explicit Pages(size_t count)
      : data(static_cast<char*>(std::aligned_alloc(kPage, count * kPage))) {}
  ~Pages() { std::free(data); }
  char* page(size_t i) const { return data + i * kPage; }
  char* data;
};

// Pages written at scattered offsets in one batch read back in another,
// byte for byte, through the page cache and around it, one at a time and
// many at once.
TEST_F(IoBatchTest, ScatteredPagesComeBackAsWritten) {
  struct Case {
    const char* label;
    bool direct;
    size_t count;
  } cases[] = {{"page cache, one", false, 1},
               {"page cache, a batch", false, 8},
               {"direct, one", true, 1},
               {"direct, a batch", true, 8}};
  for (const Case& c : cases) {
    std::string path = dir_ + "/file";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | (c.direct ? O_DIRECT : 0), 0600);
    if (fd < 0 && c.direct && errno == EINVAL) {
      // This file system has no direct I/O: the page cache cases stand.
      continue;
    }
    ASSERT_GE(fd, 0) << c.label << ": " << strerror(errno);
    IoBatch io;
    Pages out(c.count), in(c.count);
    std::vector<IoBatch::Transfer> writes(c.count), reads(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      std::memset(out.page(i), static_cast<int>('a' + i), kPage);
      std::memset(in.page(i), 0, kPage);
      // Backwards, with gaps: nothing for the block layer to merge.
      uint64_t offset = (3 * (c.count - i)) * kPage;
      writes[i] = {true, fd, out.page(i), kPage, offset, -1};
      reads[i] = {false, fd, in.page(i), kPage, offset, -1};
    }
    io.run(writes);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(writes[i].error, 0) << c.label << " write " << i;
    io.run(reads);
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(reads[i].error, 0) << c.label << " read " << i;
      EXPECT_EQ(std::memcmp(in.page(i), out.page(i), kPage), 0) << c.label << " page " << i;
    }
    close(fd);
    unlink(path.c_str());
  }
}

// A transfer that fails fails alone, with the errno a plain call gives,
// wherever it stands in its batch; the others are done.
TEST_F(IoBatchTest, EachFaultComesBackWithItsTransfer) {
  std::string path = dir_ + "/file";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int readOnly = open(path.c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  constexpr size_t kCount = 6;
  struct Case {
    const char* label;
    size_t at;  // the transfer that fails
    bool write;
    int descriptor;
    uint64_t offset;
    int error;
  } cases[] = {
      {"a write to a descriptor opened for reading, first", 0, true, readOnly, 0, EBADF},
      {"a write to a descriptor opened for reading, amid", 3, true, readOnly, 0, EBADF},
      {"a write to no descriptor, last", kCount - 1, true, -1, 0, EBADF},
      {"a read past the end", 2, false, fd, 1000 * kPage, EIO},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    IoBatch io;
    Pages pages(kCount);
    std::vector<IoBatch::Transfer> transfers(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      std::memset(pages.page(i), static_cast<int>('a' + i), kPage);
      transfers[i] = {true, fd, pages.page(i), kPage, i * kPage, -1};
    }
    transfers[c.at].write = c.write;
    transfers[c.at].fd = c.descriptor;
    transfers[c.at].offset = c.offset;
    io.run(transfers);
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(transfers[i].error, i == c.at ? c.error : 0) << c.label << ", transfer " << i;
    }
    // Every write that was to be done is in the file.
    std::vector<char> page(kPage);
    for (size_t i = 0; i < kCount; ++i) {
      if (i == c.at) continue;
      ASSERT_EQ(pread(fd, page.data(), kPage, static_cast<off_t>(i * kPage)),
                static_cast<ssize_t>(kPage))
          << c.label;
      EXPECT_EQ(page[0], static_cast<char>('a' + i)) << c.label << ", page " << i;
      EXPECT_EQ(page[kPage - 1], static_cast<char>('a' + i)) << c.label << ", page " << i;
    }
  }
  close(readOnly);
  close(fd);
}

}  // namespace
