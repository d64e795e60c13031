// The CGI-style header block of a source turned into an HTTP/1.1 response
// head, and the gateway's own answers for refusals.
#include "gateway/response.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gateway/syntax.h"

namespace {

// The result is a view into the same bytes. Text of blanks alone comes out empty, because each
// loop tests for that before it looks at front() or back().
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// A status not listed gets an empty text, not a failure: a bare "Status: 418" goes out as
// "HTTP/1.1 418 " with nothing after the space.
const char* reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// One field of the block: its name and trimmed value.
struct field {
  // Both views point into the block, so they hold only while its bytes stay in place.
  std::string_view name;
  std::string_view value;
};

// What the checks of the block found, for the head's first line and the
// fields the gateway adds.
struct block_facts {
  int status;
  // Points into the block or at a literal from reason_for(), so the block must outlive the writing
  // of the head.
  std::string_view reason;
  bool has_date;
  bool has_accel;
  bool has_cache_control;
  // Counts Status too, so a block with nothing but a Status field is accepted.
  int fields;
};

// Outlives line_fault() because the caller logs the text after the return; the next fault
// overwrites it. A longer text would be cut at 95 characters.
char reason_text[96];

const char* line_fault(int line, const char* what) {
  std::snprintf(reason_text, sizeof reason_text, "line %d %s", line, what);
  return reason_text;
}

// Splits a line into a field; null when it is one, else what is wrong.
const char* split_field(std::string_view line, field* out) {
  // The first colon splits the line, so a value may hold more of them: "A: 12:30" gives the value
  // "12:30".
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return "is not a header field (no colon)";
  out->name = line.substr(0, colon);
  if (out->name.empty()) return "is not a header field (no name)";
  // A space is no tchar, so both "Name : x" and a folded continuation line that starts with a
  // blank are refused here.
  for (char c : out->name) {
    if (!is_tchar(static_cast<unsigned char>(c))) {
      return "is not a header field (a byte in the name that names lack)";
    }
  }
  for (char c : line.substr(colon + 1)) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte; the
    // cast keeps such bytes allowed. A CR left inside the line is refused below.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return "holds a control byte";
    }
  }
  out->value = trim(line.substr(colon + 1));
  return nullptr;
}

// "NNN" or "NNN reason", NNN from 200 to 599.
bool parse_status(std::string_view value, block_facts* facts) {
  if (value.size() < 3) return false;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    status = status * 10 + (value[i] - '0');
  }
  if (status < 200 || status > 599) return false;
  // "2000" fails here, while "404 Gone" goes on with the reason "Gone". The facts are written only
  // after the last check, so a refused value leaves them as they were.
  if (value.size() > 3 && value[3] != ' ') return false;
  facts->status = status;
  facts->reason = value.size() > 3 ? trim(value.substr(4)) : reason_for(status);
  return true;
}

// These fields are checked like the others but left out of the head, which carries its own
// Connection field.
bool is_hop_field(std::string_view name) {
  return equals_ignoring_case(name, "connection") ||
         equals_ignoring_case(name, "keep-alive") ||
         equals_ignoring_case(name, "transfer-encoding");
}

// Calls `visit(field)` for every field line of the block, after its checks.
template <class visitor>
const char* for_each_field(const char* block, std::size_t len, visitor visit) {
  // The block must end with its empty line, as the offset from header_block_end() ensures: the
  // step past each line relies on finding an LF.
  std::string_view rest(block, len);
  int number = 0;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (line.empty()) break;
    field parsed;
    const char* fault = split_field(line, &parsed);
    // What `visit` objects to gets the line number too, counted from 1, and ends the walk at that
    // line.
    if (fault == nullptr) fault = visit(parsed);
    if (fault != nullptr) return line_fault(number, fault);
  }
  return nullptr;
}

const char* gather_facts(const char* block, std::size_t len,
                         block_facts* facts) {
  *facts = block_facts{200, "OK", false, false, false, 0};
  bool status_seen = false;
  const char* fault =
      for_each_field(block, len, [&](const field& f) -> const char* {
        ++facts->fields;
        if (equals_ignoring_case(f.name, "status")) {
          // The first Status has already set the facts, so a second one is refused instead of
          // silently replacing it.
          if (status_seen) return "is a second Status field";
          status_seen = true;
          if (!parse_status(f.value, facts)) {
            return "is a Status field that is not NNN and a reason, NNN "
                   "from 200 to 599";
          }
        }
        if (equals_ignoring_case(f.name, "date")) facts->has_date = true;
        if (equals_ignoring_case(f.name, "x-accel-buffering")) {
          facts->has_accel = true;
        }
        if (equals_ignoring_case(f.name, "cache-control")) {
          facts->has_cache_control = true;
        }
        return nullptr;
      });
  // This fault concerns no single line, so it carries no line number.
  if (fault == nullptr && facts->fields == 0) return "no header fields";
  return fault;
}

// `at` is the next free byte and `end` is one past the last; put() keeps `at` from passing `end`.
struct writer {
  char* at;
  char* end;
};

// Text beyond the room left is dropped without a sign, so the buffer's size must be right
// beforehand.
void put(writer* out, std::string_view text) {
  std::size_t room = static_cast<std::size_t>(out->end - out->at);
  std::size_t n = text.size() < room ? text.size() : room;
  if (n > 0) std::memcpy(out->at, text.data(), n);
  out->at += n;
}

void put_date(writer* out) {
  char stamp[64];
  time_t now = time(nullptr);
  tm utc;
  // Without a usable time the head simply goes out with no Date.
  if (gmtime_r(&now, &utc) == nullptr) return;
  std::size_t n = strftime(stamp, sizeof stamp,
                           "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &utc);
  put(out, std::string_view(stamp, n));
}

}  // namespace

std::size_t header_block_end(const char* data, std::size_t len) {
  // An empty first line: a block without fields, which the checks refuse.
  if (len >= 1 && data[0] == '\n') return 1;
  if (len >= 2 && data[0] == '\r' && data[1] == '\n') return 2;
  // A CRLF pair needs no case of its own, since the search starts from the LF: in "A: b\r\n\r\n"
  // the LF at 5 is followed by CR LF, which gives 8. An empty line still cut off by `len` is found
  // when the caller scans again with more bytes.
  for (std::size_t i = 0; i < len; ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < len && data[i + 1] == '\n') return i + 2;
    if (i + 2 < len && data[i + 1] == '\r' && data[i + 2] == '\n') {
      return i + 3;
    }
  }
  return 0;
}

const char* build_response_head(const char* block, std::size_t len,
                                response_head* out) {
  block_facts facts;
  // The first pass checks the whole block before anything is allocated, so a refusal has nothing
  // to free. The second pass repeats the same checks on the same bytes, which is why its result
  // can be ignored.
  const char* fault = gather_facts(block, len, &facts);
  if (fault != nullptr) return fault;
  // Each line gains at most a CR; the first line and the added fields fit
  // in the rest.
  std::size_t size = 2 * len + 256 + facts.reason.size();
  // A field can also gain the space after its colon: "a:\n" grows from 3 bytes to 5, still within
  // the doubled 6.
  char* data = static_cast<char*>(std::malloc(size));
  if (data == nullptr) return "out of memory";
  writer w{data, data + size};
  char status_line[32];
  int n = std::snprintf(status_line, sizeof status_line, "HTTP/1.1 %d ",
                        facts.status);
  put(&w, std::string_view(status_line, static_cast<std::size_t>(n)));
  put(&w, facts.reason);
  put(&w, "\r\n");
  if (!facts.has_date) put_date(&w);
  (void)for_each_field(block, len, [&](const field& f) -> const char* {
    // Status has already become the first line.
    if (equals_ignoring_case(f.name, "status") || is_hop_field(f.name)) {
      return nullptr;
    }
    put(&w, f.name);
    put(&w, ": ");
    put(&w, f.value);
    put(&w, "\r\n");
    return nullptr;
  });
  if (!facts.has_accel) put(&w, "X-Accel-Buffering: no\r\n");
  if (!facts.has_cache_control) put(&w, "Cache-Control: no-cache\r\n");
  // The second CRLF is the empty line that ends the head; for_each_field() stops at the block's
  // own without visiting it.
  put(&w, "Connection: close\r\n\r\n");
  out->data = data;
  out->len = static_cast<std::size_t>(w.at - data);
  return nullptr;
}

const char* refusal(int status, bool head_only, std::size_t* len) {
  // Each answer is made once, at its first use, so that it is one write.
  struct answer {
    int status;
    const char* reason;
    const char* extra;
  };
  static const answer answers[] = {
      {400, "Bad Request", ""},
      {404, "Not Found", ""},
      {405, "Method Not Allowed", "Allow: GET, HEAD\r\n"},
      {431, "Request Header Fields Too Large", ""},
      {500, "Internal Server Error", ""},
      {502, "Bad Gateway", ""},
      {503, "Service Unavailable", ""},
      {505, "HTTP Version Not Supported", ""},
  };
  // Static storage starts zeroed, so an empty text means not yet made. GET and HEAD have separate
  // slots because their answers differ in the body.
  static char texts[std::size(answers)][2][256];
  // Index 4 is the row for 500, the answer for a status not in the table; it must follow that row
  // if the table changes.
  const answer* chosen = &answers[4];
  for (const answer& a : answers) {
    if (a.status == status) chosen = &a;
  }
  std::size_t index = static_cast<std::size_t>(chosen - answers);
  char* text = texts[index][head_only ? 1 : 0];
  if (text[0] == '\0') {
    // The body is the reason and a newline, so 404 gives 9 + 1 = 10. HEAD states the same length
    // but sends no body.
    std::size_t body = std::strlen(chosen->reason) + 1;
    std::snprintf(text, 256,
                  "HTTP/1.1 %d %s\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\n%sContent-Length: %zu\r\nConnection: "
                  "close\r\n\r\n%s%s",
                  chosen->status, chosen->reason, chosen->extra, body,
                  head_only ? "" : chosen->reason, head_only ? "" : "\n");
  }
  *len = std::strlen(text);
  return text;
}
