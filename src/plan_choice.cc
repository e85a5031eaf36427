/*
 * Pure arithmetic on sizes: choosePlan() holds what inMemoryNeed() adds up, plus any copy, against
 * the budget, and an exact fit still counts as in memory.
 */
#include "plan_choice.h"

#include "shuffle.h"

uint64_t inMemoryNeed(uint64_t bytes, uint64_t lines) {
  // 8 bytes a line of table, and 4 of order (8 past 2^32 lines).
  const uint64_t order = placeBytesFor(lines);
  return bytes + (8 + order) * lines;
}

// Dividing first keeps the product from overflowing; the remainder is dropped, so a budget under 8
// gives 0.
uint64_t streamLimit(uint64_t budget) { return budget / 8 * 7; }

Plan choosePlan(const InputExtent& input, uint64_t budget) {
  if (!input.whole) return Plan::kExternal;
  const uint64_t copy = input.copied ? input.bytes : 0;
  if (!input.lines) {
    return inMemoryNeed(input.bytes, input.bytes) + copy <= budget ? Plan::kInMemory
                                                                   : Plan::kCountFirst;
  }
  return inMemoryNeed(input.bytes, *input.lines) + copy <= budget ? Plan::kInMemory
                                                                  : Plan::kExternal;
}
