// The native protocol's encoder: the bytes of an entry, field by field,
// against the form the journal parses.
#include "sys/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string encode(const std::vector<journal_field>& fields,
                   std::size_t size = 4096) {
  std::string out(size, '\xAA');
  std::size_t n =
      journal_encode(fields.data(), fields.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// "NAME\n", the 64-bit little-endian length, the value, "\n".
std::string framed(const std::string& name, const std::string& value) {
  std::string length;
  for (int i = 0; i < 8; ++i) {
    length += static_cast<char>((value.size() >> (8 * i)) & 0xFF);
  }
  return name + "\n" + length + value + "\n";
}

struct encode_case {
  const char* name;
  std::vector<journal_field> fields;
  std::string expected;
};

// A value without a line feed goes as "NAME=value\n", whatever bytes it
// holds (a NUL, 0xFF, an escape, '='); one with a line feed, even only
// at its end or alone, goes with its length before it; an empty value is
// "NAME=\n".
const std::string BINARY = "a\0b\xff\x1b[2J=c"s;
const std::string LINES = "first\nsecond"s;
const std::string LONG_LINES = std::string(300, 'x') + "\n";

const encode_case encode_cases[] = {
    {"Text", {{"MESSAGE", "hello"}}, "MESSAGE=hello\n"},
    {"Empty", {{"CLIENT_UIDS", ""}}, "CLIENT_UIDS=\n"},
    {"BinaryWithoutLineFeed",
     {{"COMMAND", BINARY}},
     "COMMAND=" + BINARY + "\n"},
    {"LineFeedInside", {{"COMMAND", LINES}}, framed("COMMAND", LINES)},
    {"LineFeedAlone", {{"COMMAND", "\n"}}, framed("COMMAND", "\n")},
    // 301 bytes: the length takes two bytes of the eight.
    {"LengthPastOneByte",
     {{"COMMAND", LONG_LINES}},
     framed("COMMAND", LONG_LINES)},
    {"SeveralInOrder",
     {{"MESSAGE", "start"}, {"COMMAND", LINES}, {"COMMAND_PID", "42"}},
     "MESSAGE=start\n" + framed("COMMAND", LINES) + "COMMAND_PID=42\n"},
};

void PrintTo(const encode_case& c, std::ostream* out) { *out << c.name; }

class Encode : public ::testing::TestWithParam<encode_case> {};

TEST_P(Encode, GivesTheNativeForm) {
  EXPECT_EQ(encode(GetParam().fields), GetParam().expected);
}

std::string case_name(const ::testing::TestParamInfo<encode_case>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(JournalEncoder, Encode,
                         ::testing::ValuesIn(encode_cases), case_name);

// Names the journal would refuse or take for its own make no entry.
TEST(JournalEncoder, RefusesNamesTheJournalDoesNot) {
  for (const char* name : {"", "_PID", "message", "COMMAND-PID", "A B",
                           "X234567890123456789012345678901234567890123456789"
                           "0123456789012345"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encode({{"MESSAGE", "m"}, {name, "v"}}), "");
  }
  EXPECT_EQ(encode({{"A_1", "v"}}), "A_1=v\n");
}

// An entry that does not fit is none at all, at every size short of it,
// never a truncated one.
TEST(JournalEncoder, AnEntryThatDoesNotFitIsNone) {
  const std::vector<journal_field> fields = {{"MESSAGE", "start"},
                                             {"COMMAND", LINES}};
  const std::string whole = encode(fields);
  EXPECT_EQ(encode(fields, whole.size()), whole);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(encode(fields, size), "");
  }
}

}  // namespace
