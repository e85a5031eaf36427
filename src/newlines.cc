#include "newlines.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>

// Found 16 bytes at a time where the processor has SSE2, and a memchr() a
// newline elsewhere: on inputs of short lines a call per line would cost
// more than the scan itself.
uint64_t countNewlines(const char* pos, const char* end) {
  uint64_t count = 0;
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  while (end - pos >= 16) {
    // Each byte of the sum counts up to 255 blocks before it is added up.
    size_t blocks = std::min<size_t>(static_cast<size_t>(end - pos) / 16, 255);
    __m128i sums = _mm_setzero_si128();
    for (size_t i = 0; i < blocks; ++i, pos += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(bytes, newline));
    }
    __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
    count += static_cast<uint64_t>(_mm_cvtsi128_si32(total)) +
             static_cast<uint64_t>(_mm_extract_epi16(total, 4));
  }
  for (; pos < end; ++pos) count += *pos == '\n';
#else
  while (pos < end) {
    const void* found = memchr(pos, '\n', static_cast<size_t>(end - pos));
    if (found == nullptr) break;
    ++count;
    pos = static_cast<const char*>(found) + 1;
  }
#endif
  return count;
}
