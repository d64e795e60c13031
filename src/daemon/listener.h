// The listening socket: its creation at start-up, the accepts of each
// report, and the pause that keeps an exhausted daemon from spinning.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "protocol.h"

inline constexpr int LISTEN_BACKLOG = 16;
// Most connections one report of the listener accepts: as many as the
// backlog holds.
inline constexpr int ACCEPT_BATCH = LISTEN_BACKLOG;
// How long the listener stays out of the wait after accept4 failed for want
// of descriptors or memory.
inline constexpr int ACCEPT_PAUSE_MS = 100;
// While accept4 keeps failing with the same error, its warning is logged
// once, and then a count of the repeats at most this often and when
// accepting works again.
inline constexpr int ACCEPT_SUMMARY_MS = 60'000;

// The listening socket, -1 before it exists and after the exit routine has
// removed the socket file.
extern int listen_fd;
// The listener's registration; its own address is its tag in the loop.
extern epoll_event listen_event;

// Creates the listening socket and binds it to SOCKET_PATH with owner-only
// permissions. Never removes an existing file there. Every failure is fatal.
void listener_bind();
// Listens and registers the listener with `epoll_fd`. Every failure is fatal.
void listener_listen();
// Registers `listen_fd`, already listening, with `epoll_fd`; for a socket
// handed over by the service manager. A failure is fatal.
void listener_register();

// Handles one report of the listener: `events` is the reported mask.
// Accepts pending connections until none is left or ACCEPT_BATCH are taken,
// and hands each to intake.
void accept_client(std::uint32_t events);

// Milliseconds until the paused listener must be watched again, -1 when it
// is not paused, 0 when it is due. `now_ms` is CLOCK_MONOTONIC.
int listener_pause_timeout(std::int64_t now_ms);
// True while the listener is out of the wait.
bool listener_paused();
// Registers the listener again once its pause has passed.
void listener_resume_if_due(std::int64_t now_ms);
