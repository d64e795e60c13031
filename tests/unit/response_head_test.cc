// The response head made from a source's header block: the rules of
// brindlecaster-http(8) at their edges, and the reasons a block is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "gateway/response.h"
#include "harness/fixture.h"

namespace {

// Checks where a header block ends and how it becomes an HTTP response head. Each table row pairs
// a block with one expected string, either the finished head or the reason of a refusal, so a
// block wrongly accepted or refused fails the same text comparison. A separate test covers the end
// of a block, including input whose empty line has not arrived yet.
struct head_case {
  const char* name;
  std::string block;
  // The head without its Date line, or the reason of the refusal.
  std::string expected;
};

// GoogleTest finds this overload by argument type, so a failing row is reported by its name.
void PrintTo(const head_case& c, std::ostream* out) { *out << c.name; }

class ResponseHead : public ::testing::TestWithParam<head_case> {};

// Ends a built head when the block brings no X-Accel-Buffering or Cache-Control of its own; a
// block that brings both gets only Connection: close added.
constexpr char TAIL[] =
    "X-Accel-Buffering: no\r\nCache-Control: no-cache\r\nConnection: "
    "close\r\n\r\n";

TEST_P(ResponseHead, IsBuiltOrRefused) {
  const std::string& block = GetParam().block;
  // A row must be exactly one complete block, so a mistyped one stops here before the builder sees
  // it.
  ASSERT_EQ(header_block_end(block.data(), block.size()), block.size());
  response_head head{};
  const char* fault = build_response_head(block.data(), block.size(), &head);
  if (fault != nullptr) {
    EXPECT_EQ(fault, GetParam().expected);
    return;
  }
  // Copied by length before the buffer, which the caller owns, is freed. The pattern below matches
  // only a full date, so a block's own "Date: then" stays in the comparison.
  std::string text(head.data, head.len);
  std::free(head.data);
  // The gateway's Date, unless the block had one, comes after the status.
  text = std::regex_replace(
      text,
      std::regex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                 "[0-9]{4} [0-9:]{8} GMT\r\n"),
      "\r\n");
  EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseHead,
    ::testing::Values(
        head_case{"plain", "Content-Type: a\n\n",
                  std::string("HTTP/1.1 200 OK\r\nContent-Type: a\r\n") + TAIL},
        head_case{
            "crlf_and_spaces", "Content-Type:   a b \t\r\n\r\n",
            std::string("HTTP/1.1 200 OK\r\nContent-Type: a b\r\n") + TAIL},
        head_case{"status_with_reason", "Status:  503   Busy now \nA: b\n\n",
                  std::string("HTTP/1.1 503 Busy now\r\nA: b\r\n") + TAIL},
        head_case{"status_of_a_known_code", "status: 404\n\n",
                  std::string("HTTP/1.1 404 Not Found\r\n") + TAIL},
        head_case{"status_of_another_code", "Status: 299\n\n",
                  std::string("HTTP/1.1 299 \r\n") + TAIL},
        head_case{"its_own_fields_kept_once",
                  "x-accel-buffering: yes\nCACHE-CONTROL: max-age=1\nDate: "
                  "then\n\n",
                  "HTTP/1.1 200 OK\r\nx-accel-buffering: yes\r\nCACHE-CONTROL: "
                  "max-age=1\r\nDate: then\r\nConnection: close\r\n\r\n"},
        head_case{"hop_fields_dropped",
                  "Connection: keep-alive\nKeep-Alive: 5\nTransfer-Encoding: "
                  "chunked\nA: b\n\n",
                  std::string("HTTP/1.1 200 OK\r\nA: b\r\n") + TAIL},
        head_case{"no_fields", "\n", "no header fields"},
        head_case{"no_fields_crlf", "\r\n", "no header fields"},
        head_case{"no_colon", "A: b\nhello\n\n",
                  "line 2 is not a header field (no colon)"},
        head_case{"no_name", ": b\n\n",
                  "line 1 is not a header field (no name)"},
        head_case{"space_in_name", "A b: c\n\n",
                  "line 1 is not a header field (a byte in the name that "
                  "names lack)"},
        head_case{"folded_line", "A: b\n c\n\n",
                  "line 2 is not a header field (no colon)"},
        head_case{"control_byte", "A: b\x7f\n\n",
                  "line 1 holds a control byte"},
        head_case{"bare_cr", "A: b\rc\n\n", "line 1 holds a control byte"},
        head_case{"two_statuses", "Status: 200\nStatus: 201\n\n",
                  "line 2 is a second Status field"},
        head_case{"status_too_low", "Status: 199 x\n\n",
                  "line 1 is a Status field that is not NNN and a reason, NNN "
                  "from 200 to 599"},
        head_case{"status_too_high", "Status: 600\n\n",
                  "line 1 is a Status field that is not NNN and a reason, NNN "
                  "from 200 to 599"},
        head_case{"status_of_four_digits", "Status: 2000\n\n",
                  "line 1 is a Status field that is not NNN and a reason, NNN "
                  "from 200 to 599"}),
    harness::case_name());

// Where a block ends: the first empty line, by LF or CRLF.
TEST(HeaderBlockEnd, IsTheFirstEmptyLine) {
  struct end_case {
    std::string data;
    std::size_t end;
  };
  const end_case cases[] = {
      {"", 0},
      {"A: b\n", 0},
      {"A: b\r\n\r", 0},
      {"\n", 1},
      {"\r\n", 2},
      {"A: b\n\nrest\n\n", 6},
      {"A: b\r\n\r\n", 8},
      {"A: b\n\r\nrest", 7},
      {"A: b\r\n\nrest", 7},
  };
  for (const end_case& c : cases) {
    EXPECT_EQ(header_block_end(c.data.data(), c.data.size()), c.end)
        << "\"" << c.data << "\"";
  }
}

}  // namespace
