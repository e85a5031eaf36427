// Newline counting: the one scan that every pass over a stretch of input
// that only needs the number of its lines goes through.
#ifndef LINETOSS_NEWLINES_H_
#define LINETOSS_NEWLINES_H_

#include <cstdint>

// The newlines in [pos, end).
uint64_t countNewlines(const char* pos, const char* end);

#endif  // LINETOSS_NEWLINES_H_
