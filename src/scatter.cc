#include "scatter.h"

#include <algorithm>

#include "large_memory.h"

template <typename Index>
FileStatus scatter(const Source& source, std::span<Index> order, const std::string& folder,
                   Scattered& out) {
  const ExternalLayout& layout = out.layout;
  const uint64_t n = order.size();
  // The place of each line: the inverse of the order. The places of lines
  // far ahead are fetched early, as the writes land at random.
  LargeArray<Index> place(n);
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) __builtin_prefetch(place.data() + order[k + kAhead], 1);
    place[order[k]] = static_cast<Index>(k);
  }
  // From here on the array is filled with bucket indexes, place by place.
  std::span<Index> bucketIndexes = order;
  out.buckets.resize(layout.windows);
  if (out.shared == nullptr) out.files.resize(layout.windows);
  BucketWriter writer(layout.windows + layout.spareBuckets, layout.bucketBytes);
  for (uint64_t w = 0; w < layout.windows; ++w) {
    Bucket& bucket = out.buckets[w];
    bucket.file = out.shared;
    if (bucket.file == nullptr) {
      FileStatus status = out.files[w].create(folder);
      if (!status.ok()) return status;
      bucket.file = &out.files[w];
    }
    bucket.buffer = writer.take();
  }
  auto take = [&](uint64_t line, const char* data, uint64_t offset, uint64_t length) -> FileStatus {
    if (line >= n) return source.changed(UINT64_MAX);
    // The bucket index lands at a random place of the order: fetched
    // ahead, the misses overlap.
    if (line + kAhead < n) __builtin_prefetch(bucketIndexes.data() + place[line + kAhead], 1);
    const uint64_t p = place[line];
    if (data == nullptr || length + 1 > layout.largeLine) {
      out.large.push_back({p, {&source, offset, length}});
      return {};
    }
    Bucket& bucket = out.buckets[p / layout.windowLines];
    bucketIndexes[p] = static_cast<Index>(bucket.lines++);
    return addLine(bucket, writer, layout.bucketBytes, data, static_cast<size_t>(length));
  };
  uint64_t seen = 0;
  uint64_t lines = 0;
  FileStatus status = eachLine(source, layout.readBytes, layout.largeLine, take, seen, lines);
  if (status.ok() && (seen != source.bytes || lines != n)) status = source.changed(seen);
  for (Bucket& bucket : out.buckets) {
    if (status.ok() && bucket.used > 0) status = writer.send(bucket);
  }
  FileStatus written = writer.finish();
  if (!status.ok()) return status;
  if (!written.ok()) return written;
  for (Bucket& bucket : out.buckets) bucket.buffer = nullptr;
  std::sort(out.large.begin(), out.large.end(),
            [](const PlacedLine& a, const PlacedLine& b) { return a.place < b.place; });
  return {};
}

template FileStatus scatter(const Source&, std::span<uint32_t>, const std::string&, Scattered&);
template FileStatus scatter(const Source&, std::span<uint64_t>, const std::string&, Scattered&);
