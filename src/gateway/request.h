// The request head of one browser's request: the strict parse of its
// request line and header fields. Nothing else of HTTP is read: the
// gateway answers one request per connection and never reads a body.
#pragma once

#include <cstddef>

// The most bytes of a request head, through its empty line; a longer one
// is refused with 431.
inline constexpr std::size_t HEAD_MAX = 8192;

enum request_verdict : int {
  HEAD_INCOMPLETE,  // no empty line yet, and fewer than HEAD_MAX bytes
  HEAD_OK,          // a well-formed GET or HEAD request
  HEAD_BAD,         // malformed request line or header field: 400
  HEAD_TOO_LARGE,   // no empty line within HEAD_MAX bytes: 431
  HEAD_VERSION,     // well-formed, but not HTTP/1.x: 505
  HEAD_METHOD,      // well-formed, but neither GET nor HEAD: 405
};

struct request_head {
  bool head_only;  // the method is HEAD
  // The request target as sent, pointing into the parsed bytes.
  const char* target;
  std::size_t target_len;
};

// Parses the head at the start of `data[0..len)`. Lines end in CRLF or a
// bare LF (RFC 9112 allows a server to take either); empty lines before
// the request line are skipped. The request line is METHOD SP TARGET SP
// HTTP/D.D with single spaces, its target any bytes but spaces and CR
// (the names of sources are checked later); each field is a token, a
// colon and a value of visible bytes, spaces and tabs, with no line
// folding. An HTTP/1.1 request needs exactly one Host field, an HTTP/1.0
// one at most one. Fills `*out` only for HEAD_OK. Bytes after the empty
// line are not looked at. Pure: no allocation, no state.
request_verdict parse_request_head(const char* data, std::size_t len,
                                   request_head* out);
