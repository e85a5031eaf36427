#include "external/scatter.h"

#include <errno.h>

#include <algorithm>

namespace {

// Places all held at once, as one block.
template <typename Place>
class HeldPlaces : public PlaceBlocks<Place> {
 public:
  explicit HeldPlaces(std::span<const Place> places) : places_(places) {}
  FileStatus next(uint64_t first, std::span<const Place>& block) override {
    // Clamped because subspan() is undefined for a start past the end; such a call yields an empty
    // block instead.
    block = places_.subspan(std::min<uint64_t>(first, places_.size()));
    return {};
  }

 private:
  std::span<const Place> places_;
};

// Division by one divisor, as a multiplication by its reciprocal and a
// step or two of correction: a division of 64 bits for every line took a
// tenth of the scatter's time.
class Divider {
 public:
  explicit Divider(uint64_t divisor) : divisor_(divisor), reciprocal_(UINT64_MAX / divisor) {}

  uint64_t divide(uint64_t x) const {
    // Never above the quotient, and at most two below it.
    __extension__ using Wide = unsigned __int128;
    uint64_t q = static_cast<uint64_t>((static_cast<Wide>(x) * reciprocal_) >> 64);
    while (x - q * divisor_ >= divisor_) ++q;
    return q;
  }

 private:
  uint64_t divisor_;
  uint64_t reciprocal_;
};

}  // namespace

template <typename Place>
FileStatus scatter(const Source& source, std::span<const Place> places, const std::string& folder,
                   Scattered& out) {
  HeldPlaces<Place> held(places);
  return scatter(source, held, places.size(), folder, out);
}

template <typename Place>
FileStatus scatter(const Source& source, PlaceBlocks<Place>& places, uint64_t n,
                   const std::string& folder, Scattered& out) {
  const ExternalLayout& layout = out.layout;
  // Places made as they are needed may take memory that the buffers
  // below would hold: those are taken once the first block is at hand.
  std::span<const Place> block;
  uint64_t blockFirst = 0;
  if (n > 0) {
    FileStatus first = places.next(0, block);
    if (!first.ok()) return first;
    if (block.empty()) return FileStatus::scratchError(EIO);
  }
  out.buckets.resize(layout.windows);
  out.offsets.resize(layout.windows);
  if (out.shared == nullptr) out.files.resize(layout.windows);
  FileStatus status = out.offsetFile.create(folder);
  if (!status.ok()) return status;
  // The buckets are read back once, much later: through the page cache,
  // their pages were charged, copied and reclaimed on the way out and
  // again on the way back, for nothing. 400 million lines in 256 MiB on
  // two cores took 2.6-2.8 s of system time to scatter and 4.1 s to
  // gather; around the cache, 0.8-0.9 s and 1.9-2.0 s.
  if (layout.wholeBlocks) {
    out.offsetFile.goAround();
    if (out.shared != nullptr) out.shared->goAround();
  }
  BucketWriter writer(layout.windows + layout.spareBuckets, layout.bucketBytes);
  BucketWriter offsetWriter(layout.windows + layout.spareBuckets, layout.offsetBytes);
  for (uint64_t w = 0; w < layout.windows; ++w) {
    Bucket& bucket = out.buckets[w];
    bucket.file = out.shared;
    // In a shared file, the buckets' full parts follow one another, each
    // at a multiple of its size: each is listed by its number.
    if (out.shared != nullptr) bucket.partBytes = layout.bucketBytes;
    if (bucket.file == nullptr) {
      status = out.files[w].create(folder);
      if (!status.ok()) return status;
      if (layout.wholeBlocks) out.files[w].goAround();
      bucket.file = &out.files[w];
    }
    bucket.buffer = writer.take();
    out.offsets[w].file = &out.offsetFile;
    out.offsets[w].partBytes = layout.offsetBytes;
    out.offsets[w].buffer = offsetWriter.take();
  }
  // The places are read in line order, one after another: nothing here is
  // visited at random but the buckets' buffers.
  const Divider byWindow(layout.windowLines);
  auto take = [&](uint64_t line, const char* data, uint64_t offset, uint64_t length) -> FileStatus {
    if (line >= n) return source.changed(UINT64_MAX);
    if (line >= blockFirst + block.size()) {
      blockFirst = line;
      FileStatus next = places.next(line, block);
      if (!next.ok()) return next;
      if (block.empty()) return FileStatus::scratchError(EIO);
    }
    const uint64_t p = block[line - blockFirst];
    if (data == nullptr || length + 1 > layout.largeLine) {
      out.large.push_back({p, {&source, offset, length}});
      return {};
    }
    const uint64_t w = byWindow.divide(p);
    Bucket& bucket = out.buckets[w];
    ++bucket.lines;
    FileStatus added =
        addLine(bucket, writer, layout.bucketBytes, data, static_cast<size_t>(length));
    if (!added.ok()) return added;
    const Place within = static_cast<Place>(p - w * layout.windowLines);
    return addValue(out.offsets[w], offsetWriter, layout.offsetBytes, &within, sizeof within);
  };
  uint64_t seen = 0;
  uint64_t lines = 0;
  status = eachLine(source, layout.readBytes, layout.largeLine, take, seen, lines);
  if (status.ok() && (seen != source.bytes || lines != n)) status = source.changed(seen);
  for (uint64_t w = 0; w < layout.windows; ++w) {
    if (status.ok() && out.buckets[w].used > 0) status = writer.send(out.buckets[w]);
    if (status.ok() && out.offsets[w].used > 0) status = offsetWriter.send(out.offsets[w]);
  }
  FileStatus written = writer.finish();
  FileStatus offsetsWritten = offsetWriter.finish();
  if (!status.ok()) return status;
  if (!written.ok()) return written;
  if (!offsetsWritten.ok()) return offsetsWritten;
  for (Bucket& bucket : out.buckets) bucket.buffer = nullptr;
  for (Bucket& bucket : out.offsets) bucket.buffer = nullptr;
  std::sort(out.large.begin(), out.large.end(),
            [](const PlacedLine& a, const PlacedLine& b) { return a.place < b.place; });
  return {};
}

// The templates are defined only here, so a Place type other than these two needs its own
// instantiations or it will not link.
template FileStatus scatter(const Source&, std::span<const uint32_t>, const std::string&,
                            Scattered&);
template FileStatus scatter(const Source&, std::span<const uint64_t>, const std::string&,
                            Scattered&);
template FileStatus scatter(const Source&, PlaceBlocks<uint32_t>&, uint64_t, const std::string&,
                            Scattered&);
template FileStatus scatter(const Source&, PlaceBlocks<uint64_t>&, uint64_t, const std::string&,
                            Scattered&);
