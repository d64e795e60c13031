// The gateway's side of the harness: its socket, the sources folder of the
// sandbox, and HTTP spoken to it, every read with a deadline.
//
//   TEST_F(Gateway, ServesASource) {
//     start_daemon();
//     start_gateway();
//     harness::add_source("clock", "printf 'Content-Type: x\n\n'; ...");
//     auto browser = harness::http_get("/clock");
//     auto reply = harness::read_response(browser);
//     EXPECT_EQ(reply.status, 200);
//   }
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "harness/client.h"
#include "harness/timing.h"

namespace harness {

// The gateway's socket path, which it is run with unchanged: a copy of the
// gateway's own on purpose.
inline constexpr char GATEWAY_SOCKET_PATH[] = "/run/brindlecaster-http.sock";
inline constexpr char SOURCES_DIR[] = "/etc/brindlecaster/sources";

// Covers SOURCES_DIR with a new, empty tmpfs (mode 0755, root's in the
// sandbox) for this test, laying a writable layer over /etc first when the
// folder does not exist. Made at the first call of a test; returns false
// with `error` set when it cannot. release_sources() drops it.
bool prepare_sources(std::string* error);
void release_sources();

// Writes SOURCES_DIR/NAME: "#!/bin/sh\n" and `script`, with `mode`. The
// folder is prepared first if need be; a failure is recorded in the test.
void add_source(std::string_view name, std::string_view script,
                mode_t mode = 0755);

// Connects to the gateway and sends `bytes` as they are (the connection
// stays open, as a browser's does).
client http_send(std::string_view bytes);
// Sends "GET TARGET HTTP/1.1" with a Host field.
client http_get(std::string_view target, std::string_view method = "GET");

struct http_response {
  int status = 0;    // 0 when no status line came
  std::string head;  // through its empty line
  std::string body;  // what came after it, so far
  // The value of the first field named `name` (any case), or "-" when the
  // head has none.
  std::string field(std::string_view name) const;
  // Each field line of the head, without its CRLF.
  std::vector<std::string> fields() const;
};

// Reads through the response head, and what came with it.
http_response read_head(client& browser, deadline limit = deadline());
// Reads the whole response, until the gateway closes.
http_response read_response(client& browser, deadline limit = deadline());

}  // namespace harness
