// The choice of plan: whether a run holds its input in memory or goes
// through scratch files, from what is known of the input so far.
#ifndef LINETOSS_PLAN_CHOICE_H_
#define LINETOSS_PLAN_CHOICE_H_

#include <cstdint>
#include <optional>

// What is known of an input when a plan is chosen.
struct InputExtent {
  // The input's size: the size a file reports, or the bytes read so far.
  uint64_t bytes = 0;
  // Its lines, once counted.
  std::optional<uint64_t> lines;
  // False for an input read only up to streamLimit() and not yet to its
  // end.
  bool whole = true;
  // The output is the input's own file: the input is then copied before
  // the output is written, which takes its size once more.
  bool copied = false;
};

enum class Plan {
  kCountFirst,  // a file that may not fit: count its lines without holding it
  kInMemory,    // hold it, its line table and its order
  kExternal,    // go through scratch files
};

// The memory the in-memory plan holds for an input of `bytes` in `lines`:
// the input, its line table and the order.
uint64_t inMemoryNeed(uint64_t bytes, uint64_t lines);

// How much of an input that is read rather than mapped is held before the
// rest goes on into scratch: room is kept for the buffers that copy it on.
uint64_t streamLimit(uint64_t budget);

// The plan for `input` under `budget`: kExternal for an input not read to
// its end; for one whose lines are not known, kInMemory when it would fit
// even were every byte a line, else kCountFirst; for one whose lines are
// known, kInMemory when inMemoryNeed() fits the budget, else kExternal. A
// copied input needs its size besides.
Plan choosePlan(const InputExtent& input, uint64_t budget);

#endif  // LINETOSS_PLAN_CHOICE_H_
