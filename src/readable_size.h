// Sizes as people read them, for messages.
#ifndef LINETOSS_READABLE_SIZE_H_
#define LINETOSS_READABLE_SIZE_H_

#include <cstdint>
#include <string>

// Which way a size is rounded to the figures shown.
enum class Rounding { kUp, kDown };

// `bytes` in decimal units (kB, MB, GB, TB, PB, EB: powers of 1000) to
// three significant figures, rounded `rounding`, without trailing zeros
// after the point ("1.2 GB", "340 MB", "1 kB"); below 1000, the bytes
// themselves ("512 bytes", "1 byte").
std::string readableSize(uint64_t bytes, Rounding rounding);

#endif  // LINETOSS_READABLE_SIZE_H_
