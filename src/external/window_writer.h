// The gather of the external plan: the buckets a scatter left, each read
// back as one output window and written out in its order.
#ifndef LINETOSS_EXTERNAL_WINDOW_WRITER_H_
#define LINETOSS_EXTERNAL_WINDOW_WRITER_H_

#include <cstdint>
#include <span>

#include "external/layout.h"
#include "external/scatter.h"
#include "file_status.h"
#include "output_file.h"

// Writes the windows of `scattered` in order through `output`, with the
// large lines of the scatter and `inserts` (sorted by place) going out
// before the places they name; an insert past the last place goes out at
// the end. There are `places` places in all; each window's order comes
// from the offsets its lines were scattered with, as Place values. A
// bucket's own scratch file is closed once its window is written. A window
// whose bucket is too large for the memory after all is scattered again
// into smaller windows, in scratch files of options.scratchFolder.
//
// Fails with kWrite when the output fails; with kScratch when a scratch
// file cannot be read, made or written, or a bucket does not hold the
// lines sent to it; with kRead, kShrank or kChanged when a large line
// cannot be read again from the input; and with kMemory when a window
// cannot be scattered again in the memory it has.
template <typename Place>
FileStatus writeWindows(OutputFile& output, const ExternalOptions& options, Scattered& scattered,
                        uint64_t places, std::span<const PlacedLine> inserts);

extern template FileStatus writeWindows<uint32_t>(OutputFile&, const ExternalOptions&, Scattered&,
                                                  uint64_t, std::span<const PlacedLine>);
extern template FileStatus writeWindows<uint64_t>(OutputFile&, const ExternalOptions&, Scattered&,
                                                  uint64_t, std::span<const PlacedLine>);

#endif  // LINETOSS_EXTERNAL_WINDOW_WRITER_H_
