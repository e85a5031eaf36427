// The external plan: the lines of an input larger than the memory budget,
// put into the very order the in-memory plan gives, through scratch files.
//
// The order is made in memory as always. Each line's place in the output
// follows from it; one pass over the input sends every line to the scratch
// bucket of its output window (a run of places whose lines fit the budget),
// and each bucket in turn is read back and written out through the
// gathering writer. A line too large for a window goes out straight from
// the input.
#ifndef LINETOSS_EXTERNAL_PLAN_H_
#define LINETOSS_EXTERNAL_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_status.h"
#include "output_file.h"
#include "scratch_file.h"
#include "shuffle.h"

// The sizes the external plan works with.
struct ExternalLayout {
  uint64_t windowLines = 0;   // output places a window holds
  uint64_t windows = 0;       // windows, and so buckets
  size_t readBytes = 0;       // each read of the input
  size_t bucketBytes = 0;     // the buffer of each bucket
  uint64_t spareBuckets = 0;  // buffers besides, for those waiting to be written
  uint64_t windowMemory = 0;  // the most a window may take, its line table included
  uint64_t largeLine = 0;     // a longer line (with its newline) goes straight from the input
  size_t batchBytes = 0;      // a batch of the writer
  unsigned workers = 1;       // threads of the writer
};

// The layout for `lines` lines of `bytes` bytes (each line with its
// newline) in `budget` bytes, written by `workers` threads. nullopt when the
// budget cannot hold the order, the places it gives and the least buffers
// besides. `split` asks for two windows at least.
std::optional<ExternalLayout> externalLayout(uint64_t budget, uint64_t lines, uint64_t bytes,
                                             unsigned workers, bool split = false);

struct ExternalOptions {
  uint64_t budget = 0;
  std::string scratchFolder;
  unsigned workers = 1;
};

// One run of the external plan over a regular file, read from its start:
// count() (or spill()), makeOrder(), scatter() and write(), in that order.
class ExternalPlan {
 public:
  // `fd` must stay open for the life of the plan; -1 for one that spill()
  // fills.
  ExternalPlan(int fd, ExternalOptions options);
  ~ExternalPlan();

  // The first pass: counts the lines. Fails with kRead.
  FileStatus count();
  uint64_t lines() const;

  // Instead of count(), for an input that is read rather than mapped:
  // copies `head`, then everything still to be read from the descriptor
  // `rest` (-1 when `head` is the whole input), into a scratch file,
  // counting the lines on the way; the plan reads the copy from then on.
  // Fails with kRead when `rest` cannot be read and with kScratch.
  FileStatus spill(std::string_view head, int rest);

  // False when the budget is too small for the order of the lines counted.
  bool fits() const;

  // Makes the order of the lines counted, exactly as the in-memory plan
  // does: 2n + 2 draws from `random`.
  void makeOrder(RandomSource& random);

  // Copies the input into a scratch file, which alone is read from then
  // on: for an output that truncates the input before it is written.
  // Fails with kRead or kScratch, and with kShrank or kChanged when the
  // input is no longer as it was when the plan was made.
  FileStatus detachInput();

  // The second pass: sends each line to the bucket of its window. Fails
  // with kRead, with kShrank or kChanged when the input is no longer what
  // was counted, and with kScratch.
  FileStatus scatter();

  // Writes the buckets out in order, through `output`. Fails with kWrite,
  // kScratch, or kRead, kShrank or kChanged for the input: the input file,
  // unless it was copied, must be as it was when the plan was made.
  FileStatus write(OutputFile& output);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#endif  // LINETOSS_EXTERNAL_PLAN_H_
