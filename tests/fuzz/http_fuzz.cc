// libFuzzer target for the gateway's hand-written parsers: the input is
// taken as a browser's request head and, the same bytes, as a source's
// header block. The checks are what the gateway relies on:
//   - a request's verdict depends only on its head: bytes after a whole
//     head change nothing;
//   - a target taken as a source name yields only a name of the served
//     set, with no "..", inside the target;
//   - a response head built from a block is valid HTTP/1.1 syntax: a
//     status line, CRLF-ended field lines with no other CR or LF, one
//     empty line at its end, and the gateway's own fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gateway/request.h"
#include "gateway/response.h"
#include "gateway/sources.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_fuzz: %s\n", what);
  std::abort();
}

bool is_name_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
}

void check_request(const char* data, std::size_t size) {
  request_head head{};
  request_verdict verdict = parse_request_head(data, size, &head);
  if (verdict == HEAD_INCOMPLETE && size >= HEAD_MAX) {
    fail("a head of HEAD_MAX bytes or more is incomplete");
  }
  if (verdict != HEAD_INCOMPLETE) {
    // The same head with more bytes after it, as a pipelining browser
    // sends, gets the same verdict.
    std::string longer(data, size);
    longer += "GET / HTTP/1.1\r\n";
    request_head again{};
    if (parse_request_head(longer.data(), longer.size(), &again) != verdict) {
      fail("bytes after the head changed the verdict");
    }
  }
  if (verdict != HEAD_OK) return;
  if (head.target < data || head.target + head.target_len > data + size) {
    fail("the target lies outside the input");
  }
  std::string_view name;
  if (!source_name(std::string_view(head.target, head.target_len), &name)) {
    return;
  }
  if (name.empty() || name.size() > SOURCE_NAME_MAX) fail("a name's length");
  if (name.find("..") != std::string_view::npos) fail("a name with ..");
  if (name[0] == '.' || name[0] == '-' || name[0] == '_') fail("name start");
  for (char c : name) {
    if (!is_name_byte(c)) fail("a byte outside the name's set");
  }
  char command[1024];
  if (source_command(name, command, sizeof command) == 0) {
    fail("a served name's command does not fit");
  }
}

void check_head(const response_head& head) {
  std::string_view text(head.data, head.len);
  if (!text.starts_with("HTTP/1.1 ") || text.size() < 16 || text[12] != ' ') {
    fail("no status line");
  }
  for (int i = 9; i < 12; ++i) {
    if (text[i] < '0' || text[i] > '9') fail("a status that is not 3 digits");
  }
  if (!text.ends_with("\r\nConnection: close\r\n\r\n")) {
    fail("the head does not end with Connection: close and its empty line");
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      fail("a bare LF in the head");
    }
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
      fail("a bare CR in the head");
    }
    if (text[i] == '\0') fail("a NUL in the head");
  }
  if (text.find("\r\n\r\n") != text.size() - 4) {
    fail("an empty line before the end of the head");
  }
}

void check_block(const char* data, std::size_t size) {
  std::size_t end = header_block_end(data, size);
  if (end > size) fail("the block ends past the input");
  if (end == 0) return;
  response_head head{};
  const char* fault = build_response_head(data, end, &head);
  if (fault != nullptr) return;
  check_head(head);
  std::free(head.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  const auto* data = reinterpret_cast<const char*>(bytes);
  check_request(data, size);
  check_block(data, size);
  return 0;
}
