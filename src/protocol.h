// What a client and the daemon agree on: where the socket is and how much
// of a request is read. The daemon, the client and the benchmarks include
// this; the tests keep literal copies of their own on purpose.
#pragma once

#include <cstddef>

inline constexpr char SOCKET_PATH[] = "/var/run/brindlecaster.sock";

// Most request bytes taken from one client; the daemon's buffer holds one
// more for the terminating NUL. Later bytes are never read.
inline constexpr std::size_t REQUEST_MAX = 1023;

static_assert(sizeof(SOCKET_PATH) == 28, "the bind length assumes 28 bytes");
