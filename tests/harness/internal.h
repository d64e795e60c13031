// Links between the harness's own files; not part of its interface.
#pragma once

#include <string>

#include "harness/syslog.h"

namespace harness::internal {

// Binds the receiver at /dev/log (on the sandbox's own /dev). Returns false
// with `error` set when it cannot.
bool open_log_receiver(std::string* error, log_kind kind = log_kind::DATAGRAM);

// Records an error text with its errno: "what: strerror".
std::string errno_text(const std::string& what);

}  // namespace harness::internal
