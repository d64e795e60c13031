// Hand-made cases for the fan-out model, so that the property test and the
// fuzzer compare the daemon against something known to be right.
#include "model.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fanout_model::expected_delivery;

struct model_case {
  const char* name;
  std::string output;
  std::size_t attached_at;
  std::string expected;
};

// "x\n\ny\n\nz": boundaries after bytes 3 and 6.
// "p\n\n\nq\n\nr": boundaries after bytes 3, 4 (a run of three line feeds
// holds two pairs) and 7.
const model_case model_cases[] = {
    {"no output", "", 0, ""},
    {"no boundary: whole output", "abc\ndef", 0, "abc\ndef"},
    {"no boundary, attached late: still whole", "abc\ndef", 5, "abc\ndef"},
    {"attached before the preamble ended", "x\n\ny\n\nz", 2, "x\n\ny\n\nz"},
    {"attached as the preamble ended", "x\n\ny\n\nz", 3, "x\n\ny\n\nz"},
    {"attached mid-event: joins at the next boundary", "x\n\ny\n\nz", 4,
     "x\n\nz"},
    {"attached at a boundary: joins there", "x\n\ny\n\nz", 6, "x\n\nz"},
    {"attached after the last boundary: preamble only", "x\n\ny\n\nz", 7,
     "x\n\n"},
    {"three line feeds: the second pair is a boundary", "p\n\n\nq\n\nr", 4,
     "p\n\nq\n\nr"},
    {"three line feeds: past them, the next pair", "p\n\n\nq\n\nr", 5,
     "p\n\nr"},
    {"output opening with an empty line", "\n\nab\n\n", 1, "\n\nab\n\n"},
    {"empty first event, late joiner", "\n\nab\n\n", 3, "\n\n"},
    {"a single leading line feed is no boundary", "\nx\ny", 2, "\nx\ny"},
    {"NUL and high bytes are plain data", std::string("\0\n\n\xff", 4), 4,
     std::string("\0\n\n", 3)},
};

TEST(fanout_model, hand_made_cases) {
  for (const model_case& c : model_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expected_delivery(c.output, c.attached_at), c.expected);
  }
}

}  // namespace
