// The external plan: the lines of an input larger than the memory budget,
// put into the very order the in-memory plan gives, through scratch files.
//
// Each line's place in the output comes from the shuffle's draws: all at
// once in memory where the budget holds the places, else a block at a time
// through scratch beside the scatter (order). One pass over the input sends
// every line to the scratch bucket of its output window (a run of places
// whose lines fit the budget), and each bucket in turn is read back and
// written out through the gathering writer. A line too large for a window
// goes out straight from the input. The parts, all in src/external: layout
// (the sizing), line_stream (the input as lines), bucket_writer, scatter,
// window_writer and order.
#ifndef LINETOSS_EXTERNAL_PLAN_H_
#define LINETOSS_EXTERNAL_PLAN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "external/layout.h"
#include "file_status.h"
#include "output_file.h"
#include "scratch_file.h"
#include "shuffle.h"

// The part of the budget of an external plan on `workers` writer threads
// that goes to its threads and small allocations, before any buffer.
uint64_t externalPlanFixedBytes(unsigned workers);

// One run of the external plan over a regular file, read from its start:
// count() (or spill()), then run().
class ExternalPlan {
 public:
  // A plan over the regular file `fd`, which must stay open for the life
  // of the plan, and which count() counts.
  ExternalPlan(int fd, ExternalOptions options);
  // A plan over an input read as a stream, which spill() copies.
  explicit ExternalPlan(ExternalOptions options) : ExternalPlan(-1, std::move(options)) {}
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

  // What the rest of the run lacks in scratch space, for a plan that
  // fits(): the most it holds at once (externalScratchNeed()), with the
  // copy it makes first when the output `overwritesInput`, against what
  // the scratch folder has free and the plan's own copy there takes.
  // nullopt when it has room, or when its space cannot be known.
  std::optional<ScratchShortfall> scratchShortfall(bool overwritesInput) const;

  // The same before spill(), for a copy of `bytes` at least, what was
  // read so far: the rest is not known yet.
  std::optional<ScratchShortfall> spillShortfall(uint64_t bytes) const;

  // After count() or spill(): sizes the plan anew for `budget`, which the
  // rest of the run then has instead of the one it was given.
  void resize(uint64_t budget);

  // The rest of the run, for a plan that fits(), into `output`, opened
  // and not yet begun; the caller commits it. Gives each line its place in
  // the order the in-memory plan makes (from the same 2n + 2 draws from
  // `random`), in memory or, when the budget cannot hold the places,
  // through scratch a block at a time; copies the input into a scratch file
  // first when the output overwrites it; sends each line to the bucket of
  // its window; begins the output and writes the buckets out in order.
  //
  // Fails with kRead, or with kShrank or kChanged when the input is no
  // longer what was counted or, unless it was copied, no longer as it was
  // when the plan was made; with kScratch; with kWrite when the output
  // fails; and with kMemory when the budget cannot hold the order.
  FileStatus run(RandomSource& random, OutputFile& output);

 private:
  FileStatus detachInput();
  FileStatus scatterLines();
  FileStatus write(OutputFile& output);

  struct State;
  std::unique_ptr<State> state_;
};

#endif  // LINETOSS_EXTERNAL_PLAN_H_
