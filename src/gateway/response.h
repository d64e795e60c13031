// What the gateway writes to a browser before the body: the response head
// made from a source's header block, and the fixed answers of refusals.
#pragma once

#include <cstddef>

// The most bytes of a source's header block, through its empty line; a
// longer one is answered with 502.
inline constexpr std::size_t PREAMBLE_MAX = 8192;

// The offset just past the first empty line of `data[0..len)` (LF LF, or
// LF CR LF: header lines end in LF or CRLF), or 0 when there is none.
std::size_t header_block_end(const char* data, std::size_t len);

// A response head made from a header block: `data` from std::malloc,
// which the caller frees.
struct response_head {
  char* data;
  std::size_t len;
};

// Builds the HTTP/1.1 head for the header block `block[0..len)`, which
// ends with its empty line. The status line comes from a `Status: NNN
// reason` field (200 to 599), else it is 200 OK. Every other field is
// passed on as it came, with CRLF, except Connection, Keep-Alive and
// Transfer-Encoding, which are the gateway's: the body is close-delimited.
// `Date`, `X-Accel-Buffering: no` and `Cache-Control: no-cache` are added
// unless the block has them, and `Connection: close` always.
//
// Returns null with `*out` filled, or a reason the block is not a header
// block, fit for the log after "bad header block: " (`*out` then untouched;
// the text is in static storage, and the one thread's until the next
// call). Returns "out of memory" when no buffer could be had.
const char* build_response_head(const char* block, std::size_t len,
                                response_head* out);

// The whole answer for a refused request, with a short text body unless
// `head_only`: status 400, 404, 405, 431, 502, 503 or 505, and any other
// status as 500. Static storage; `*len` is set to its length.
const char* refusal(int status, bool head_only, std::size_t* len);
