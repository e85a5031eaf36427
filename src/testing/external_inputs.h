// Inputs and layouts for the tests of the external plan's scatter and
// gather: inputs whose lines are chosen by the place the reference order
// gives them, the lines split out again with their offsets, and layouts so
// small that every buffer fills many times.
#ifndef LINETOSS_TESTING_EXTERNAL_INPUTS_H_
#define LINETOSS_TESTING_EXTERNAL_INPUTS_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "external/bucket_writer.h"
#include "external/layout.h"
#include "external/line_stream.h"
#include "testing/reference_shuffle.h"

// A line of an input: where it starts, and its bytes without the newline.
struct InputLine {
  uint64_t offset;
  std::string bytes;
};

// The lines of `input` as the plan counts them: every newline ends one,
// and bytes after the last newline make one more.
inline std::vector<InputLine> linesOf(const std::string& input) {
  std::vector<InputLine> lines;
  size_t from = 0;
  while (from < input.size()) {
    size_t end = input.find('\n', from);
    if (end == std::string::npos) end = input.size();
    lines.push_back({from, input.substr(from, end - from)});
    from = end + 1;
  }
  return lines;
}

// What a line of a made input is, against the layout's largeLine.
enum class LineKind {
  kShort,  // some bytes, well below largeLine with its newline
  kEmpty,
  kFull,   // exactly largeLine bytes with its newline: not large
  kLarge,  // one byte more: large
  kHuge,   // many times largeLine
};

// An input of places.size() lines, line i of the kind `kind(i, places[i])`,
// each beginning with its number so that no two are alike; NUL and CR
// bytes in some. The last one has no newline unless `newlineAtEnd`, or
// it is empty (it would be no line at all).
template <typename Index>
std::string makeInput(const std::vector<Index>& places, uint64_t largeLine,
                      const std::function<LineKind(uint64_t line, uint64_t place)>& kind,
                      bool newlineAtEnd = true) {
  std::string input;
  for (uint64_t i = 0; i < places.size(); ++i) {
    std::string line = std::to_string(i) + ":";
    switch (kind(i, places[i])) {
      case LineKind::kShort:
        line += std::string(i % 5, static_cast<char>('a' + i % 26));
        if (i % 7 == 3) line += std::string("\0\r", 2);
        break;
      case LineKind::kEmpty:
        line.clear();
        break;
      case LineKind::kFull:
        line.resize(static_cast<size_t>(largeLine - 1), 'f');
        break;
      case LineKind::kLarge:
        line.resize(static_cast<size_t>(largeLine), 'l');
        break;
      case LineKind::kHuge:
        line.resize(static_cast<size_t>(largeLine * 20 + i % 17), 'H');
        break;
    }
    input += line;
    if (newlineAtEnd || line.empty() || i + 1 < places.size()) input += '\n';
  }
  return input;
}

// A layout for `lines` lines in windows of `windowLines`, with buffers a
// little larger than a line that is not large (lines longer than
// `largeLine` with their newline are), reads of `readBytes`, and windows
// that all fit their memory.
inline ExternalLayout smallLayout(uint64_t lines, uint64_t windowLines, unsigned placeBytes,
                                  uint64_t largeLine, size_t readBytes) {
  ExternalLayout layout;
  layout.windowLines = windowLines;
  layout.windows = std::max<uint64_t>(1, (lines + windowLines - 1) / windowLines);
  layout.readBytes = readBytes;
  layout.bucketBytes = static_cast<size_t>(largeLine) + 7;
  layout.offsetBytes = 3 * placeBytes;
  layout.placeBytes = placeBytes;
  layout.spareBuckets = 2;
  layout.windowMemory = uint64_t{1} << 24;
  layout.largeLine = largeLine;
  layout.batchBytes = 4096;
  layout.workers = 1;
  return layout;
}

// The bytes of a bucket as the gather reads them: through its full parts
// and its extents. "read failed at N" when they cannot all be read.
inline std::string bucketContents(const Bucket& bucket) {
  const Source source{bucket.file->descriptor(), bucket.bytes, true, bucketExtents(bucket)};
  std::string bytes(static_cast<size_t>(bucket.bytes), '\0');
  const ssize_t got = source.readFull(bytes.data(), bytes.size(), 0);
  if (got != static_cast<ssize_t>(bytes.size())) return "read failed at " + std::to_string(got);
  return bytes;
}

#endif  // LINETOSS_TESTING_EXTERNAL_INPUTS_H_
