// The records the order through scratch moves between its steps, and the
// bit arithmetic its sizes take. In memory every record is 64 bits, an
// offset within a block or period (up to 24 bits) above a number of up to
// 40 bits.
#ifndef LINETOSS_EXTERNAL_ORDER_RECORDS_H_
#define LINETOSS_EXTERNAL_ORDER_RECORDS_H_

#include <bit>
#include <cstdint>

constexpr int kOffsetShift = 40;
constexpr uint64_t kLowMask = (uint64_t{1} << kOffsetShift) - 1;

// The largest power of two not above x (0 for 0), and the least not below
// it, as exponents.
inline int floorLog(uint64_t x) { return x == 0 ? 0 : 63 - std::countl_zero(x); }
inline int ceilLog(uint64_t x) { return x <= 1 ? 0 : 64 - std::countl_zero(x - 1); }

#endif  // LINETOSS_EXTERNAL_ORDER_RECORDS_H_
