// A strict parser of the request line and header fields, by hand: what the
// gateway needs of HTTP is this much, and the fuzzer covers it.
#include "gateway/request.h"

#include <cstring>
#include <string_view>

#include "gateway/syntax.h"

namespace {

// A field value's bytes: visible ASCII, obs-text, space and tab.
bool is_value_byte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool all_tchars(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One line of the head, without its line end.
struct line_cursor {
  const char* data;
  std::size_t len;
  std::size_t at;
};

// The next line, without its LF or CRLF; false when no LF is left. A CR
// anywhere but before the LF is kept, and the caller's checks refuse it.
bool next_line(line_cursor* cursor, std::string_view* line) {
  const char* start = cursor->data + cursor->at;
  std::size_t left = cursor->len - cursor->at;
  const void* lf = std::memchr(start, '\n', left);
  if (lf == nullptr) return false;
  std::size_t length = static_cast<const char*>(lf) - start;
  cursor->at += length + 1;
  if (length > 0 && start[length - 1] == '\r') --length;
  *line = std::string_view(start, length);
  return true;
}

// Where the head ends: the offset just past its empty line, or 0 when
// there is none within the first HEAD_MAX bytes.
std::size_t head_end(const char* data, std::size_t len) {
  if (len > HEAD_MAX) len = HEAD_MAX;
  line_cursor cursor{data, len, 0};
  bool request_line_seen = false;
  std::string_view line;
  while (next_line(&cursor, &line)) {
    if (!line.empty()) {
      request_line_seen = true;
    } else if (request_line_seen) {
      return cursor.at;
    }
  }
  return 0;
}

// METHOD SP TARGET SP HTTP/D.D. Returns HEAD_OK with the version's digits
// in `version_digits`, or HEAD_BAD.
request_verdict parse_request_line(std::string_view line, request_head* out,
                                   std::string_view* method,
                                   int version_digits[2]) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return HEAD_BAD;
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return HEAD_BAD;
  *method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!all_tchars(*method) || target.empty()) return HEAD_BAD;
  // Only a bare CR makes the target malformed. Any other byte (a NUL, a
  // control, a non-ASCII one) makes one that names no source, which is
  // answered 404 like every other such target.
  if (target.find('\r') != std::string_view::npos) return HEAD_BAD;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      version[5] < '0' || version[5] > '9' || version[6] != '.' ||
      version[7] < '0' || version[7] > '9') {
    return HEAD_BAD;
  }
  version_digits[0] = version[5] - '0';
  version_digits[1] = version[7] - '0';
  out->target = target.data();
  out->target_len = target.size();
  return HEAD_OK;
}

// NAME ":" OWS VALUE OWS; counts the Host fields.
bool parse_field(std::string_view line, int* hosts) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (!all_tchars(name)) return false;
  for (char c : line.substr(colon + 1)) {
    if (!is_value_byte(static_cast<unsigned char>(c))) return false;
  }
  if (equals_ignoring_case(name, "host")) ++*hosts;
  return true;
}

}  // namespace

request_verdict parse_request_head(const char* data, std::size_t len,
                                   request_head* out) {
  std::size_t end = head_end(data, len);
  if (end == 0) return len >= HEAD_MAX ? HEAD_TOO_LARGE : HEAD_INCOMPLETE;
  line_cursor cursor{data, end, 0};
  std::string_view line;
  do {
    (void)next_line(&cursor, &line);  // the head holds its empty line
  } while (line.empty());
  request_head parsed{};
  std::string_view method;
  int version[2] = {0, 0};
  if (parse_request_line(line, &parsed, &method, version) != HEAD_OK) {
    return HEAD_BAD;
  }
  int hosts = 0;
  while (next_line(&cursor, &line) && !line.empty()) {
    if (!parse_field(line, &hosts)) return HEAD_BAD;
  }
  if (version[0] != 1) return HEAD_VERSION;
  // RFC 9112: an HTTP/1.1 request without a Host field, or with two, is
  // refused with 400.
  if (hosts > 1 || (hosts == 0 && version[1] >= 1)) return HEAD_BAD;
  if (method == "HEAD") {
    parsed.head_only = true;
  } else if (method != "GET") {
    return HEAD_METHOD;
  }
  *out = parsed;
  return HEAD_OK;
}
