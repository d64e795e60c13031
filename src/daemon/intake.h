// Client intake: reading each request through the event loop, then
// attaching the client to the stream that runs its command.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "protocol.h"
#include "tuning.h"

// A request not ended within this time is dropped.
inline constexpr int REQUEST_TIMEOUT_MS = 10'000;

// The epoll instance that holds only pending requests. It is itself
// registered with the main instance, tagged by the address of
// `request_event`, so that the loop tells requests apart by construction.
extern int request_epoll_fd;
extern epoll_event request_event;

// Creates the request instance and the hang-up instance (stream.h) and
// registers them. Every failure is fatal.
void intake_open();

// Takes a freshly accepted, non-blocking client socket: reads what has
// arrived and either attaches the client or waits for the rest of its
// request, for at most REQUEST_TIMEOUT_MS.
// Takes ownership of `fd`; closes it when the request fails or no memory is
// left for it.
void intake_begin(int fd);

// Handles one report of the request instance: serves one pending request.
void intake_on_readable();

// Milliseconds until the oldest pending request expires, -1 when none is
// pending. `now_ms` is CLOCK_MONOTONIC.
int intake_timeout(std::int64_t now_ms);
// Drops every pending request whose time is up.
void intake_expire(std::int64_t now_ms);
// True while any request is pending (the loop then needs the clock).
bool intake_pending();

// Closes and frees every pending request, then the request instance, and
// the hang-up instance once every stream is gone.
void intake_close();
