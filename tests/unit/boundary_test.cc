// The boundary search at the edges of its input: the carry, the first and
// last byte, runs of line feeds.
#include "stream/boundary.h"

#include <gtest/gtest.h>

#include <string>

#include "stream/fanout.h"

namespace {

struct boundary_case {
  const char* name;
  char carry;
  std::string bytes;
  std::size_t expected;
};

const boundary_case cases[] = {
    {"empty", '\n', "", 0},
    {"no line feed", 0, "abcdef", 0},
    {"single line feed", 0, "abc\ndef", 0},
    {"line feed last", 0, "abc\n", 0},
    {"pair in the middle", 0, "x\n\ny\n\nz", 3},
    {"pair at the start", 0, "\n\nabc", 2},
    {"pair at the end", 0, "abc\n\n", 5},
    {"carry and first byte", '\n', "\nabc", 1},
    {"carry without a line feed after it", '\n', "a\n\n", 3},
    {"line feed carry, no pair", '\n', "abc", 0},
    {"three line feeds: after the second", 0, "a\n\n\n", 3},
    {"alternating line feeds", 0, "\na\nb\nc\n", 0},
    {"lone line feed read", '\n', "\n", 1},
    {"line feed then carriage return", 0, "a\n\r\n", 0},
};

TEST(FindBoundary, Cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_boundary(c.carry, c.bytes.data(), c.bytes.size()),
              c.expected);
  }
}

// Every position of one pair in a buffer the size of a read, so that the
// jumps of the scan cannot step over it.
TEST(FindBoundary, EveryPositionInAFullRead) {
  std::string bytes(READ_CHUNK, 'a');
  for (std::size_t at = 0; at + 1 < READ_CHUNK; ++at) {
    bytes[at] = '\n';
    bytes[at + 1] = '\n';
    if (at >= 2) bytes[at - 2] = '\n';  // a lone line feed before it
    ASSERT_EQ(find_boundary(0, bytes.data(), bytes.size()), at + 2) << at;
    bytes[at] = 'a';
    bytes[at + 1] = 'a';
    if (at >= 2) bytes[at - 2] = 'a';
  }
}

// Every position of one pair in reads of every length up to a few blocks,
// over lines of several lengths: short lines switch the search from memchr
// to blocks, whose edges, and the last block that overlaps the one before,
// fall at every place relative to the pair. The oracle is the byte loop.
TEST(FindBoundary, EveryPositionAmongLinesOfEachLength) {
  auto byte_loop = [](const std::string& bytes) -> std::size_t {
    for (std::size_t j = 0; j + 1 < bytes.size(); ++j) {
      if (bytes[j] == '\n' && bytes[j + 1] == '\n') return j + 2;
    }
    return 0;
  };
  for (std::size_t line : {2, 3, 8, 31, 64, 97, 200}) {
    for (std::size_t n = 1; n <= 300; ++n) {
      std::string plain(n, 'a');
      for (std::size_t i = line - 1; i < n; i += line) plain[i] = '\n';
      ASSERT_EQ(find_boundary(0, plain.data(), n), 0u) << line << " " << n;
      for (std::size_t at = 0; at + 1 < n; ++at) {
        std::string bytes = plain;
        bytes[at] = '\n';
        bytes[at + 1] = '\n';
        ASSERT_EQ(find_boundary(0, bytes.data(), n), byte_loop(bytes))
            << "line " << line << ", read " << n << ", pair at " << at;
      }
    }
  }
}

}  // namespace
