// The search for an event boundary: the point just after two consecutive
// line feeds.
#pragma once

#include <cstddef>

// Searches `carry` (the last byte of the previous read) followed by the `n`
// bytes of `bytes` for the first pair of consecutive line feeds. Returns the
// number of bytes of `bytes` up to and including the pair's second line feed
// (1 when the pair is `carry` and the first byte), or 0 when there is none.
std::size_t find_boundary(char carry, const char* bytes, std::size_t n);

// Whether `carry` followed by the `n` > 0 bytes of `bytes` ends at a
// boundary: its last two bytes are line feeds.
inline bool ends_at_boundary(char carry, const char* bytes, std::size_t n) {
  return bytes[n - 1] == '\n' && (n >= 2 ? bytes[n - 2] : carry) == '\n';
}
