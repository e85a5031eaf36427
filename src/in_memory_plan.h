// The in-memory plan: an input held whole in memory, its lines put into
// random order through a table of where each one lies, and written out in
// that order.
#ifndef LINETOSS_IN_MEMORY_PLAN_H_
#define LINETOSS_IN_MEMORY_PLAN_H_

#include <cstddef>

#include "file_status.h"
#include "line_input.h"
#include "output_file.h"
#include "shuffle.h"

// What a run of the in-memory plan is given.
struct InMemoryOptions {
  unsigned workers = 1;  // threads of the writer
  // The output is sent to disk as it grows: under a memory cgroup, whose
  // reclaim on cgroup v1 cannot write out dirty pages itself.
  bool boundDirtyPages = false;
  // The bytes of each of the writer's batches, two a worker at most.
  size_t batchBytes = size_t{1} << 20;
};

// One run of the in-memory plan over a loaded input and its counted
// table: order(), then run().
class InMemoryPlan {
 public:
  // A plan over `input` and `table`, which counted its lines; both must
  // outlive the plan.
  InMemoryPlan(InputBlock& input, LineTable& table, InMemoryOptions options)
      : input_(input), table_(table), options_(options) {}

  // Fills the table and makes the order of its lines, LineOrder(count,
  // random), beside it. Fails with what LineTable::fill() or the input's
  // health() fails with (kChanged, kShrank, kRead).
  FileStatus order(RandomSource& random);

  // Writes the lines in that order into `output`, opened and not yet
  // begun; the caller commits it. The input is made private first when the
  // output overwrites it, and looked at once more once every line is
  // written. Fails with kWrite when the output fails, with what the input's
  // health() reports, and with kMemory when the private copy cannot be
  // made.
  FileStatus run(OutputFile& output);

 private:
  InputBlock& input_;
  LineTable& table_;
  InMemoryOptions options_;
  LineOrder order_;
};

#endif  // LINETOSS_IN_MEMORY_PLAN_H_
