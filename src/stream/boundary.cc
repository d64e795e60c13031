// The boundary search. It runs on every chunk of every stream, so it jumps
// from line feed to line feed with memchr rather than testing each byte.
#include "stream/boundary.h"

#include <cstring>

std::size_t find_boundary(char carry, const char* bytes, std::size_t n) {
  if (n == 0) return 0;
  // The carried byte and the first byte read may form the pair:
  //
  //   carry | bytes[0] bytes[1] ...
  //    LF   |   LF                 -> boundary after bytes[0], k = 1
  if (carry == '\n' && bytes[0] == '\n') return 1;
  const char* end = bytes + n;
  const char* p = bytes;
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (hit == nullptr) return 0;
    const char* lf = static_cast<const char*>(hit);
    if (lf + 1 == end) return 0;
    if (lf[1] == '\n') return static_cast<std::size_t>(lf - bytes) + 2;
    // lf[1] is not a line feed; starting the next scan on it rather than
    // past it keeps memchr's starts aligned for lines of even length.
    p = lf + 1;
  }
  return 0;
}
