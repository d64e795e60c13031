// A browser's connection to the daemon: connecting and sending the
// source's command, reading the source's header block, and relaying the
// body.
//
// Called only from the gateway's one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "gateway/connection.h"

// Asks the daemon for the source `name` on behalf of `conn`, whose head has
// been read. Answers 503 itself, and logs why, when the daemon cannot be
// reached. The connection may be closed when this returns.
void upstream_start(connection* conn, std::string_view name,
                    std::int64_t now_ms);

// One try to connect and send the command: the first, or one more while
// the daemon's queue of new connections is full. The connection may be
// closed when this returns.
void upstream_connect(connection* conn, std::int64_t now_ms);
