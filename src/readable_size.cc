#include "readable_size.h"

namespace {

__extension__ using Wide = unsigned __int128;

constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};

}  // namespace

std::string readableSize(uint64_t bytes, Rounding rounding) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  // The size is first rounded to its three leading figures, in bytes:
  // rounded up, it may reach the next power of ten (999.5 kB to 1 MB),
  // which it is then shown in. Wide enough for 2^64 rounded up.
  Wide step = 1;
  while (bytes / step >= 1000) step *= 10;
  Wide rounded = (bytes + (rounding == Rounding::kUp ? step - 1 : 0)) / step * step;
  int unit = 0;
  Wide scale = 1000;
  while (rounded / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  std::string text = std::to_string(static_cast<uint64_t>(rounded / scale));
  // The figures past the point, at most what makes three in all.
  std::string fraction;
  Wide rest = rounded % scale;
  for (Wide digit = scale / 10; fraction.size() + text.size() < 3 && digit > 0; digit /= 10) {
    fraction += static_cast<char>('0' + static_cast<int>(rest / digit));
    rest %= digit;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text + " " + kUnits[unit];
}
