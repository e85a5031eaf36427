#include "external/record_buckets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "external/order_records.h"
#include "external/order_scratch.h"
#include "external/stager.h"
#include "testing/test_folder.h"
#include "worker_pool.h"

namespace {

using RecordBucketsTest = TestFolder;

// Records with `highBits` bits above bit 40 and `lowBits` below it.
uint64_t record(std::mt19937_64& random, int highBits, int lowBits) {
  const uint64_t high = highBits == 0 ? 0 : random() >> (64 - highBits);
  const uint64_t low = random() >> (64 - lowBits);
  return high << kOffsetShift | low;
}

// Every record comes back from its own bucket, whatever the widths (packed,
// or too wide to pack), the buffers and the writers, each stager's batch
// ordered by bucket on the way; taken into memory on page boundaries, the
// chunks of direct I/O are read straight to where their records go, and
// unpacked there, elsewhere through a buffer.
TEST_F(RecordBucketsTest, EachBucketGivesBackItsRecords) {
  struct Case {
    const char* label;
    int highBits;
    int lowBits;
    size_t bufferRecords;
    int writers;
    unsigned threads;
    bool pageAligned;  // where the records are taken to
  } cases[] = {
      {"narrowest, written inline", 0, 1, 256, 0, 1, false},
      {"odd widths, writer threads", 7, 13, 300, 2, 3, false},
      {"widest packed", 24, 32, 1024, Scratch::kWriters, 4, false},
      {"widest packed, read in place", 24, 32, 1024, Scratch::kWriters, 4, true},
      {"odd widths, read in place", 7, 13, 512, Scratch::kWriters, 3, true},
      {"too wide to pack", 24, 40, 512, Scratch::kWriters, 2, false},
      {"too wide to pack, read in place", 24, 40, 512, Scratch::kWriters, 2, true},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    ASSERT_TRUE(scratch.file.create(dir_).ok());
    scratch.startWriter(c.writers);
    WorkerPool workers(c.threads);
    const size_t buckets = 37;
    BucketSet set(scratch, buckets, c.bufferRecords, c.highBits, c.lowBits, 0);
    // Each piece of the work draws its own records, and keeps them by
    // bucket for the check.
    const uint64_t pieces = 64;
    std::vector<std::vector<std::vector<uint64_t>>> sent(
        pieces, std::vector<std::vector<uint64_t>>(buckets));
    {
      Stagers stagers(set, workers, 512);
      FileStatus status = workers.forRanges(pieces, 1, [&](uint64_t piece, uint64_t) {
        std::mt19937_64 random(piece);
        for (int i = 0; i < 5000; ++i) {
          const size_t b = random() % buckets;
          const uint64_t r = record(random, c.highBits, c.lowBits);
          sent[piece][b].push_back(r);
          FileStatus added = stagers.mine().add(b, r);
          if (!added.ok()) return added;
        }
        return FileStatus();
      });
      ASSERT_TRUE(status.ok()) << c.label;
      ASSERT_TRUE(stagers.flush().ok()) << c.label;
    }
    ASSERT_TRUE(set.writeBuffers().ok()) << c.label;
    for (size_t b = 0; b < buckets; ++b) {
      std::vector<uint64_t> expected;
      for (const auto& piece : sent)
        expected.insert(expected.end(), piece[b].begin(), piece[b].end());
      ASSERT_EQ(set.count(b), expected.size()) << c.label << ", bucket " << b;
      RecordBuffer aligned(c.pageAligned ? expected.size() : 0);
      std::vector<uint64_t> got(expected.size());
      ASSERT_TRUE(set.take(b, c.pageAligned ? aligned.data() : got.data(), workers).ok())
          << c.label;
      if (c.pageAligned) got.assign(aligned.begin(), aligned.end());
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, expected) << c.label << ", bucket " << b;
      EXPECT_EQ(set.count(b), 0u);
    }
    EXPECT_EQ(scratch.read, scratch.written) << c.label << ": every chunk read once";
    EXPECT_EQ(scratch.live, 0u) << c.label;
  }
}

// The records of each thread come back from a bucket in the order the
// thread added them, through stagers, small buffers filled by several
// threads at once, and writer threads that write the chunks in any order:
// the order through scratch counts on it for the hits of a run of draws.
TEST_F(RecordBucketsTest, EachThreadsRecordsComeBackInTheirOrder) {
  for (bool readAhead : {false, true}) {
    Scratch scratch;
    ASSERT_TRUE(scratch.file.create(dir_).ok());
    scratch.startWriter(Scratch::kWriters);
    WorkerPool workers(4);
    const size_t buckets = 5;
    BucketSet set(scratch, buckets, 512, 0, 24, 0);
    // A record is its piece above its place in the piece's sequence.
    const uint64_t pieces = 32, perPiece = 20000;
    {
      Stagers stagers(set, workers, 64);
      FileStatus status = workers.forRanges(pieces, 1, [&](uint64_t piece, uint64_t) {
        for (uint64_t i = 0; i < perPiece; ++i) {
          FileStatus added = stagers.mine().add((piece + i) % buckets, piece << 16 | i);
          if (!added.ok()) return added;
        }
        return FileStatus();
      });
      ASSERT_TRUE(status.ok());
      ASSERT_TRUE(stagers.flush().ok());
    }
    ASSERT_TRUE(set.writeBuffers().ok());
    AheadArea ahead;
    ahead.resize(uint64_t{1} << 20);
    for (size_t b = 0; b < buckets; ++b) {
      if (readAhead) {
        ahead.used = 0;
        set.readAhead(b, ahead);
      }
      std::vector<uint64_t> got(set.count(b));
      ASSERT_EQ(got.size(), pieces * perPiece / buckets) << "bucket " << b;
      ASSERT_TRUE(set.take(b, got.data(), workers).ok());
      std::vector<int64_t> last(pieces, -1);
      for (size_t i = 0; i < got.size(); ++i) {
        const uint64_t piece = got[i] >> 16, at = got[i] & 0xFFFF;
        ASSERT_LT(piece, pieces) << "bucket " << b << ", record " << i;
        ASSERT_GT(static_cast<int64_t>(at), last[piece])
            << "bucket " << b << ", record " << i << ": piece " << piece << " out of order"
            << (readAhead ? ", read ahead" : "");
        last[piece] = static_cast<int64_t>(at);
      }
    }
  }
}

// Every width a record can have, 1 to 64 bits, split between its two
// fields each way they allow, comes back bit for bit: the extremes of each
// field, alternating bits and random ones, in counts that stop short of a
// buffer, fill it, and pass it (the tail of the last packed word).
TEST_F(RecordBucketsTest, EveryWidthComesBackBitForBit) {
  const size_t bufferRecords = 64;
  for (int width = 1; width <= 64; ++width) {
    std::vector<std::pair<int, int>> splits;  // (highBits, lowBits)
    const int allLow = std::min(width, kOffsetShift);
    splits.push_back({width - allLow, allLow});
    const int mostHigh = std::min(width - 1, 64 - kOffsetShift);
    if (mostHigh != width - allLow) splits.push_back({mostHigh, width - mostHigh});
    for (auto [highBits, lowBits] : splits) {
      if (highBits > 64 - kOffsetShift) continue;
      const uint64_t lowMax = lowBits == 64 ? ~uint64_t{0} : (uint64_t{1} << lowBits) - 1;
      const uint64_t highMax = highBits == 0 ? 0 : (uint64_t{1} << highBits) - 1;
      auto make = [&](uint64_t high, uint64_t low) {
        return (high & highMax) << kOffsetShift | (low & lowMax);
      };
      std::mt19937_64 random(width * 100 + highBits);
      std::vector<uint64_t> records = {
          make(0, 0),
          make(highMax, lowMax),
          make(0x5555555555555555, 0xaaaaaaaaaaaaaaaa),
          make(0xaaaaaaaaaaaaaaaa, 0x5555555555555555),
          make(highMax & ~(highMax >> 1), lowMax & ~(lowMax >> 1)),
      };
      while (records.size() < 3 * bufferRecords + 7) records.push_back(make(random(), random()));
      for (size_t count :
           {size_t{1}, bufferRecords - 1, bufferRecords, bufferRecords + 1, records.size()}) {
        Scratch scratch;
        ASSERT_TRUE(scratch.file.create(dir_).ok());
        scratch.startWriter(0);
        WorkerPool workers(1);
        BucketSet set(scratch, 2, bufferRecords, highBits, lowBits, 0);
        // Both buckets at once, so that their chunks lie interleaved.
        for (size_t i = 0; i < count; ++i) {
          ASSERT_TRUE(set.add(0, &records[i], 1).ok());
          ASSERT_TRUE(set.add(1, &records[count - 1 - i], 1).ok());
        }
        ASSERT_TRUE(set.writeBuffers().ok());
        std::vector<uint64_t> expected(records.begin(), records.begin() + count);
        std::sort(expected.begin(), expected.end());
        for (size_t b = 0; b < 2; ++b) {
          std::vector<uint64_t> got(count);
          ASSERT_TRUE(set.take(b, got.data(), workers).ok());
          std::sort(got.begin(), got.end());
          ASSERT_EQ(got, expected) << "width " << width << " (" << highBits << " high, " << lowBits
                                   << " low), " << count << " records, bucket " << b;
        }
      }
    }
  }
}

// A bucket read ahead gives back what it would have given: the chunks that
// fit the area are read ahead, the others and those written after it, and
// the buffer, at take(); a set ended with reads ahead under way waits for
// them. With no writer threads nothing is read ahead.
TEST_F(RecordBucketsTest, ReadAheadGivesBackEveryRecord) {
  const size_t bufferRecords = 512;
  struct Case {
    const char* label;
    int writers;
    size_t areaChunks;  // chunks' room in the area (each a page or two)
    size_t before;      // records added before the read ahead
    size_t after;       // and after it
    bool taken;         // false: the set ends with the reads under way
  } cases[] = {
      {"every chunk fits", Scratch::kWriters, 64, 20 * bufferRecords, 0, true},
      {"some fit, the rest read at take", 2, 3, 20 * bufferRecords + 7, 0, true},
      {"chunks written after the read ahead", Scratch::kWriters, 64, 5 * bufferRecords,
       4 * bufferRecords + 100, true},
      {"no room for any", Scratch::kWriters, 0, 6 * bufferRecords, 0, true},
      {"no writer threads", 0, 64, 6 * bufferRecords, 0, true},
      {"ended before its take", Scratch::kWriters, 64, 30 * bufferRecords, 0, false},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    ASSERT_TRUE(scratch.file.create(dir_).ok());
    scratch.startWriter(c.writers);
    WorkerPool workers(2);
    AheadArea area;
    area.resize(c.areaChunks * 2 * 4096 + 4096);
    std::mt19937_64 random(c.before);
    std::vector<uint64_t> sent;
    for (size_t i = 0; i < c.before + c.after; ++i) sent.push_back(record(random, 20, 27));
    {
      BucketSet set(scratch, 3, bufferRecords, 20, 27, 0);
      ASSERT_TRUE(set.add(1, sent.data(), c.before).ok()) << c.label;
      ASSERT_TRUE(scratch.drain().ok()) << c.label;
      set.readAhead(1, area);
      ASSERT_TRUE(set.add(1, sent.data() + c.before, c.after).ok()) << c.label;
      if (!c.taken) continue;
      std::vector<uint64_t> got(set.count(1));
      ASSERT_EQ(got.size(), sent.size()) << c.label;
      ASSERT_TRUE(set.take(1, got.data(), workers).ok()) << c.label;
      std::sort(got.begin(), got.end());
      std::vector<uint64_t> expected = sent;
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(got, expected) << c.label;
      if (c.writers == 0 || c.areaChunks == 0) {
        EXPECT_EQ(scratch.readAheadBytes, 0u) << c.label;
      } else {
        EXPECT_GT(scratch.readAheadBytes, 0u) << c.label;
        EXPECT_LE(scratch.readAheadBytes, area.used) << c.label;
      }
      EXPECT_EQ(scratch.read, scratch.written) << c.label << ": every chunk read once";
    }
  }
}

// A file-size limit makes the scratch writes fail with EFBIG (SIGXFSZ
// ignored, as the tool has it): the fault comes back from the bucket that
// met it or from the next step, never lost.
TEST_F(RecordBucketsTest, AFailedWriteIsReturned) {
  for (int writers : {0, 2}) {
    Scratch scratch;
    ASSERT_TRUE(scratch.file.create(dir_).ok());
    scratch.startWriter(writers);
    WorkerPool workers(2);
    BucketSet set(scratch, 4, 256, 8, 20, 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    sighandler_t savedHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<uint64_t> records(256 * 40);
    for (size_t i = 0; i < records.size(); ++i) records[i] = (i % 256) << kOffsetShift | i;
    FileStatus status;
    for (size_t b = 0; status.ok() && b < 4; ++b)
      status = set.add(b, records.data(), records.size());
    if (status.ok()) status = set.writeBuffers();
    std::vector<uint64_t> got(records.size() + 1);
    if (status.ok()) status = set.take(0, got.data(), workers);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
    EXPECT_EQ(status.fault, FileStatus::kScratch) << writers << " writers";
    EXPECT_EQ(status.error, EFBIG) << writers << " writers";
  }
}

}  // namespace
