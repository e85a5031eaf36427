// The scatter of the external plan: one pass over a source that sends
// each line to the bucket of the output window it belongs in.
#ifndef LINETOSS_EXTERNAL_SCATTER_H_
#define LINETOSS_EXTERNAL_SCATTER_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "external/bucket_writer.h"
#include "external/layout.h"
#include "external/line_stream.h"
#include "file_status.h"
#include "scratch_file.h"

// A line too large for any window, which goes out straight from where it
// lies.
struct LargeLine {
  const Source* source;
  uint64_t offset;
  uint64_t length;  // without the newline
};

// A large line and the output place it goes out before.
struct PlacedLine {
  uint64_t place;
  LargeLine line;
};

// What a scatter leaves: the filled buckets with the window offsets of
// their lines, and the lines too large for them sorted by place.
struct Scattered {
  ExternalLayout layout;
  // A scratch file for each bucket, or else one for all: a file of their
  // own, or the scratch copy they were scattered from, written over from
  // its start, whose space they so take as it is read.
  std::vector<ScratchFile> files;
  ScratchFile* shared = nullptr;
  std::vector<Bucket> buckets;
  std::vector<Source> sources;  // the buckets as sources, once written
  // For each bucket, the offset within its window of each of its lines, in
  // the same order, layout.placeBytes each; all in one file.
  ScratchFile offsetFile;
  std::vector<Bucket> offsets;
  std::vector<PlacedLine> large;
};

// The places of a source's lines, in line order, a block of lines at a
// time.
template <typename Place>
class PlaceBlocks {
 public:
  virtual ~PlaceBlocks() = default;
  // The block of places that starts at line `first`, the line after the
  // last block's: at least one place while lines remain. Valid until the
  // next call. Fails with what making them failed with.
  virtual FileStatus next(uint64_t first, std::span<const Place>& block) = 0;
};

// Sends each line of `source` to the bucket of its place, as out.layout
// cuts the places into windows: places[line] is the output place of that
// line. Each bucket gets its lines in input order, each with its newline,
// and its offsets bucket the offset of each within the window (as a
// Place). The buckets go to out.shared, else to scratch files of their
// own in `folder`; the offsets to one scratch file of their own.
//
// A shared file that is the source's own is written over from its start:
// the bytes of the buckets never outnumber those of the lines already
// taken, each of which came with its newline, so no byte is overwritten
// before it is read. Large lines, read again later, must not be there.
//
// Fails with source.readError() when a read fails, with source.changed()
// when the source does not hold the bytes and lines counted (source.bytes,
// places.size()), and with kScratch when a bucket cannot be made or
// written.
template <typename Place>
FileStatus scatter(const Source& source, std::span<const Place> places, const std::string& folder,
                   Scattered& out);

// The same for the places of `lines` lines that come a block at a time;
// fails too with what `places` fails with.
template <typename Place>
FileStatus scatter(const Source& source, PlaceBlocks<Place>& places, uint64_t lines,
                   const std::string& folder, Scattered& out);

extern template FileStatus scatter(const Source&, std::span<const uint32_t>, const std::string&,
                                   Scattered&);
extern template FileStatus scatter(const Source&, std::span<const uint64_t>, const std::string&,
                                   Scattered&);
extern template FileStatus scatter(const Source&, PlaceBlocks<uint32_t>&, uint64_t,
                                   const std::string&, Scattered&);
extern template FileStatus scatter(const Source&, PlaceBlocks<uint64_t>&, uint64_t,
                                   const std::string&, Scattered&);

#endif  // LINETOSS_EXTERNAL_SCATTER_H_
