#include "external/bucket_writer.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "external/line_stream.h"
#include "scratch_file.h"
#include "testing/test_folder.h"

namespace {

// The bytes of `bucket` as the gather reads them: through its parts.
std::string readBack(const Bucket& bucket) {
  const Source source{bucket.file->descriptor(), bucket.bytes, true, bucketExtents(bucket)};
  std::string bytes(static_cast<size_t>(bucket.bytes), '\0');
  ssize_t got = source.readFull(bytes.data(), bytes.size(), 0);
  if (got != static_cast<ssize_t>(bytes.size())) return "read failed at " + std::to_string(got);
  return bytes;
}

using BucketWriterTest = TestFolder;

// Every length a line may take, short or long, is copied byte for byte,
// with nothing written outside its bytes (the copy lies in the middle of a
// buffer whose other bytes must stay) and nothing read outside them (the
// line has an allocation of its own, which the address sanitizer guards).
TEST(CopyLineTest, CopiesEveryLengthAndNothingElse) {
  for (size_t length = 0; length <= 40; ++length) {
    std::unique_ptr<char[]> from(new char[std::max<size_t>(length, 1)]);
    for (size_t i = 0; i < length; ++i) from[i] = static_cast<char>('a' + i % 26);
    std::string to(length + 32, '.');
    copyLine(to.data() + 16, from.get(), length);
    const std::string expected =
        std::string(16, '.') + std::string(from.get(), length) + std::string(16, '.');
    EXPECT_EQ(to, expected) << "length " << length;
  }
}

TEST_F(BucketWriterTest, EachBucketReadsBackAsItsLinesInOrder) {
  struct Case {
    const char* name;
    size_t buckets;
    bool shared;      // all in one file, their parts interleaved
    size_t capacity;  // of a buffer
    size_t longest;   // line, without its newline
    bool numbered;    // full parts listed by their numbers
  } cases[] = {
      {"own files, buffers filled many times", 3, false, 16, 10, false},
      {"one shared file", 3, true, 16, 10, false},
      {"lines that fill a buffer exactly", 2, false, 8, 7, false},
      {"one bucket of a shared file", 1, true, 64, 40, false},
      {"a shared file, its full parts numbered", 3, true, 16, 10, true},
      {"lines longer than a buffer, numbered", 2, true, 8, 30, true},
  };
  for (const Case& c : cases) {
    std::vector<ScratchFile> files(c.shared ? 1 : c.buckets);
    for (ScratchFile& file : files) ASSERT_TRUE(file.create(dir_).ok()) << c.name;
    std::vector<Bucket> buckets(c.buckets);
    std::vector<std::string> expected(c.buckets);
    BucketWriter writer(c.buckets + 2, c.capacity);
    for (size_t b = 0; b < c.buckets; ++b) {
      buckets[b].file = &files[c.shared ? 0 : b];
      buckets[b].buffer = writer.take();
      if (c.numbered) buckets[b].partBytes = c.capacity;
    }
    for (size_t i = 0; i < 200; ++i) {
      const size_t b = (i * 7 + i / 3) % c.buckets;
      const std::string line =
          std::to_string(i) + std::string(i % (c.longest - 2), static_cast<char>('a' + i % 26));
      const std::string cut = line.substr(0, c.longest);
      expected[b] += cut + "\n";
      ASSERT_TRUE(addLine(buckets[b], writer, c.capacity, cut.data(), cut.size()).ok()) << c.name;
    }
    for (Bucket& bucket : buckets) {
      if (bucket.used > 0) {
        ASSERT_TRUE(writer.send(bucket).ok()) << c.name;
      }
    }
    ASSERT_TRUE(writer.finish().ok()) << c.name;
    for (size_t b = 0; b < c.buckets; ++b) {
      EXPECT_EQ(buckets[b].bytes, expected[b].size()) << c.name << ", bucket " << b;
      EXPECT_EQ(readBack(buckets[b]), expected[b]) << c.name << ", bucket " << b;
      // Lines run on from one buffer into the next: every part but the
      // last is full, and so numbered where asked.
      if (c.numbered) {
        EXPECT_EQ(buckets[b].fullParts.size(), buckets[b].bytes / c.capacity)
            << c.name << ", bucket " << b;
        EXPECT_LE(buckets[b].extents.size(), 1u) << c.name << ", bucket " << b;
      }
      // Parts that follow on each other in the file make one extent.
      if (!c.numbered && (!c.shared || c.buckets == 1)) {
        EXPECT_EQ(buckets[b].extents.size(), 1u) << c.name << ", bucket " << b;
      }
    }
  }
}

TEST_F(BucketWriterTest, AFailedWriteIsReportedByTheWriter) {
  ScratchFile good;
  ASSERT_TRUE(good.create(dir_).ok());
  ScratchFile never;  // not created: no descriptor to write to
  Bucket buckets[2];
  buckets[0].file = &good;
  buckets[1].file = &never;
  BucketWriter writer(3, 8);
  for (Bucket& bucket : buckets) bucket.buffer = writer.take();
  // A line takes 5 of the 8 bytes, so a bucket's second line sends its first, and the bad bucket
  // is first sent at i = 3. When the failure shows depends on the thread, so the loop does not
  // insist on one.
  for (int i = 0; i < 20; ++i) {
    FileStatus status = addLine(buckets[i % 2], writer, 8, "line", 4);
    if (!status.ok()) {
      EXPECT_EQ(status.fault, FileStatus::kScratch);
      EXPECT_EQ(status.error, EBADF);
    }
  }
  const FileStatus finished = writer.finish();
  EXPECT_EQ(finished.fault, FileStatus::kScratch);
  EXPECT_EQ(finished.error, EBADF);
  // A failed append returns from write() before anything is counted.
  EXPECT_EQ(buckets[1].bytes, 0u);
}

}  // namespace
