// The boundary search. It runs on every read of every stream, so it must
// be quick on every kind of output. Over long lines memchr leaps from line
// feed to line feed; over short lines or runs of line feeds that would cost
// a call per line, so once a short line shows, the rest of the read is
// tested a block at a time, each byte with its successor, in loops written
// so that the compiler vectorises them.
#include "stream/boundary.h"

#include <cstring>

namespace {

// Bytes whose pairs one block tests; the block also reads the byte after.
constexpr std::size_t BLOCK = 64;
// The part of a block in which a found pair is then looked for.
constexpr std::size_t PART = 16;
// A line shorter than this, with more than two blocks left, switches the
// search from memchr to blocks: a leap costs about as much as testing
// 90 bytes in blocks, and a short read is over before blocks would pay.
constexpr std::ptrdiff_t SHORT_LINE = 96;

// Whether a pair starts at one of p[0] .. p[N - 1]; reads p[N]. The loop
// has no early exit, so that it vectorises.
template <std::size_t N>
inline bool has_pair(const char* p) {
  unsigned char any = 0;
  for (std::size_t i = 0; i < N; ++i) {
    any |= static_cast<unsigned char>((p[i] == '\n') & (p[i + 1] == '\n'));
  }
  return any != 0;
}

// The first pair starting at one of bytes[from] .. bytes[to - 1], as the
// count up to and including its second line feed; 0 when there is none.
inline std::size_t first_pair(const char* bytes, std::size_t from,
                              std::size_t to) {
  for (std::size_t j = from; j < to; ++j) {
    if (bytes[j] == '\n' && bytes[j + 1] == '\n') return j + 2;
  }
  return 0;
}

// The first pair of a block known to hold one.
inline std::size_t pair_in_block(const char* bytes, std::size_t s) {
  for (std::size_t part = s; part < s + BLOCK; part += PART) {
    if (has_pair<PART>(bytes + part))
      return first_pair(bytes, part, part + PART);
  }
  return 0;  // not reached
}

// The first pair starting at one of bytes[s] .. bytes[n - 2], where
// n - s > BLOCK.
// Kept out of line, so that the leaps before it stay as tight as a plain
// memchr loop.
[[gnu::noinline]] std::size_t find_in_blocks(const char* bytes, std::size_t s,
                                             std::size_t n) {
  for (; s + BLOCK < n; s += BLOCK) {
    if (has_pair<BLOCK>(bytes + s)) return pair_in_block(bytes, s);
  }
  // The last block ends at the last possible start, n - 2. It overlaps the
  // one before, which held no pair, so its first pair is the first of all.
  s = n - 1 - BLOCK;
  return has_pair<BLOCK>(bytes + s) ? pair_in_block(bytes, s) : 0;
}

// The leaps over a read of more than two blocks, switching to blocks at
// the first short line. Kept apart from the plain leaps of find_boundary,
// which then hold only two values across each memchr call, as few as a
// plain memchr loop: this loop holds the start of the line too.
[[gnu::noinline]] std::size_t leap_or_block(const char* bytes, std::size_t n) {
  const char* end = bytes + n;
  for (const char* line = bytes;;) {
    const char* lf = static_cast<const char*>(
        std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (lf == nullptr || lf + 1 == end) return 0;
    if (lf[1] == '\n') return static_cast<std::size_t>(lf - bytes) + 2;
    if (lf - line < SHORT_LINE && end - lf > std::ptrdiff_t{2 * BLOCK}) {
      return find_in_blocks(bytes, static_cast<std::size_t>(lf - bytes) + 1, n);
    }
    // lf[1] is not a line feed; starting the next leap on it rather than
    // past it keeps memchr's starts aligned for lines of even length.
    line = lf + 1;
  }
}

}  // namespace

std::size_t find_boundary(char carry, const char* bytes, std::size_t n) {
  if (n == 0) return 0;
  // The carried byte and the first byte read may form the pair:
  //
  //   carry | bytes[0] bytes[1] ...
  //    LF   |   LF                 -> boundary after bytes[0], k = 1
  if (carry == '\n' && bytes[0] == '\n') return 1;
  if (n > 2 * BLOCK) return leap_or_block(bytes, n);
  // A read too short for blocks to pay: memchr alone.
  const char* end = bytes + n;
  for (const char* p = bytes; p < end;) {
    const char* lf = static_cast<const char*>(
        std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr || lf + 1 == end) return 0;
    if (lf[1] == '\n') return static_cast<std::size_t>(lf - bytes) + 2;
    p = lf + 1;
  }
  return 0;
}
