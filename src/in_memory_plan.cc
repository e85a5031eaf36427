#include "in_memory_plan.h"

#include "line_writer.h"
#include "threads.h"
#include "write_behind.h"

FileStatus InMemoryPlan::order(RandomSource& random) {
  // The order depends only on the seed and the number of lines, so it is
  // made while the table is still being filled.
  FileStatus status;
  {
    ThreadGroup beside;
    auto makeOrder = [&] { order_ = LineOrder(table_.count(), random); };
    bool started = beside.start(makeOrder);
    status = table_.fill();
    if (!started) makeOrder();
  }
  // Lost pages read as zeros, and so count as a change too: the loss is
  // what to report.
  if (FileStatus health = input_.health(); !health.ok()) status = health;
  return status;
}

FileStatus InMemoryPlan::run(OutputFile& output) {
  FileStatus status;
  if (output.overwritesInput()) status = input_.makePrivate();
  if (status.ok()) status = output.begin();
  if (!status.ok()) return status;
  if (options_.boundDirtyPages) output.writeBehind(kOutputWriteBehindStep);
  WriteOptions options;
  options.workers = options_.workers;
  options.batchBytes = options_.batchBytes;
  options.checkInput = [&] { return input_.health(); };
  options.oneWriter = output.waitsForReader();
  status = order_.visit([&](auto indexes) { return writeLines(output, table_, indexes, options); });
  // The last batches went out after their check: the input is looked at
  // once more before the output takes the target's place.
  if (status.ok()) status = input_.health();
  return status;
}
