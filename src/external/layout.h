// The sizing of the external plan: how an input larger than the memory
// budget is cut into output windows, and the buffers each pass holds. The
// lowest part of that plan: the types all its parts share live here.
#ifndef LINETOSS_EXTERNAL_LAYOUT_H_
#define LINETOSS_EXTERNAL_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "progress.h"

// What a run of the external plan is given.
struct ExternalOptions {
  uint64_t budget = 0;
  std::string scratchFolder;
  unsigned workers = 1;
  // Where the run counts how far it has got, if anywhere.
  Progress* progress = nullptr;
  // Whether the passes over the input drop what they read from the page
  // cache (Source::dropAfterRead).
  bool dropReadPages = false;
};

// The sizes the external plan works with.
struct ExternalLayout {
  uint64_t windowLines = 0;   // output places a window holds
  uint64_t windows = 0;       // windows, and so buckets
  size_t readBytes = 0;       // each read of the input
  size_t bucketBytes = 0;     // the buffer of each bucket's lines
  size_t offsetBytes = 0;     // the buffer of each bucket's window offsets
  bool wholeBlocks = false;   // both buffers are whole blocks of ScratchFile::kDirectBlock
                              // (from 64 KiB), and so go around the page cache
  unsigned placeBytes = 4;    // a place, and so a window offset: 4 bytes, 8 past 2^32 lines
  uint64_t spareBuckets = 0;  // buffers besides, for those waiting to be written
  uint64_t windowMemory = 0;  // the most a window may take, its line table and offsets included
  uint64_t largeLine = 0;     // a longer line (with its newline) goes straight from the input;
                              // never more than bucketBytes
  size_t batchBytes = 0;      // a batch of the writer
  unsigned workers = 1;       // threads of the writer
};

// The layout for `lines` lines of `bytes` bytes (each line with its
// newline) in `budget` bytes, written by `workers` threads. While it
// scatters, the plan holds the lines' places and the buffers of the reads
// and of the buckets; while it gathers, the writer's batches, a read
// buffer and two windows, each with its line table (8 bytes a line), its
// offsets as read and as placed (placeBytes each). nullopt when the budget
// cannot hold the places and the least buffers besides. `split` asks for
// two windows at least. `held`, when given, is what the scatter has beside
// its buffers instead of the places: the memory of the work that makes
// them a block at a time. `shared` says the buckets share one file, where
// each buffer written is a part of its own to be listed.
std::optional<ExternalLayout> externalLayout(uint64_t budget, uint64_t lines, uint64_t bytes,
                                             unsigned workers, bool split = false,
                                             std::optional<uint64_t> held = std::nullopt,
                                             bool shared = false);

// Whether a window of `lines` lines in `bytes` bytes fits the memory
// `layout` gives a window, with its line table and its offsets.
bool windowFits(const ExternalLayout& layout, uint64_t lines, uint64_t bytes);

// The budget in which a window of `lines` lines that does not fit is
// scattered again: its memory, less its offsets as read and the window's
// places, which are held meanwhile; 0 when they take it all.
uint64_t innerBudget(const ExternalLayout& layout, uint64_t lines);

// How a run of the external plan holds the input in scratch, beside its
// buckets.
enum class InputCopy {
  kNone,         // it reads the input file itself
  kHeld,         // a copy, kept as it is until the buckets are written out
  kWrittenOver,  // a copy that the buckets are written over from its start
};

// What a run of the external plan puts in scratch files.
struct ScratchShape {
  uint64_t bytes = 0;  // the input's
  uint64_t lines = 0;
  unsigned placeBytes = 4;  // a line's offset in its window
  uint64_t windows = 0;     // buckets, each a file of its own unless written over the copy
  InputCopy copy = InputCopy::kNone;
  // The scratch of the places, when they are made beside the scatter
  // (externalOrderScratchNeed()).
  uint64_t order = 0;
  uint64_t block = 4096;  // the file system's unit of space
};

// The most scratch space a run of `shape` holds at once: the copy, the
// buckets with every line and its newline, the offsets file, the places'
// scratch, and for each file its last block, in part empty. That is at
// the end of the scatter: the writing of the windows then only frees
// them, or, for a window that turns out too large for its memory and is
// scattered again, takes that window's size once more, which is not
// counted: it is rare, and a full folder then ends the run as any does.
uint64_t externalScratchNeed(const ScratchShape& shape);

#endif  // LINETOSS_EXTERNAL_LAYOUT_H_
