// The gateway's listening sockets: those a service manager hands over, or
// the one it binds itself, and accepting on them.
//
// Called only from the gateway's one thread.
#pragma once

#include <cstdint>

inline constexpr char GATEWAY_SOCKET_PATH[] = "/run/brindlecaster-http.sock";
// The group the socket is given when the gateway binds it itself, if the
// group exists: the web server's, on Debian.
inline constexpr char GATEWAY_SOCKET_GROUP[] = "www-data";
inline constexpr int GATEWAY_BACKLOG = 1024;
// The most sockets taken from a service manager.
inline constexpr int LISTENERS_MAX = 16;
// How long the listeners stay out of the wait after accept4 failed for want
// of descriptors or memory.
inline constexpr int ACCEPT_PAUSE_MS = 100;

// Looks at LISTEN_PID and LISTEN_FDS. When LISTEN_PID names this process,
// LISTEN_FDS must be 1 to LISTENERS_MAX and each descriptor from 3 on a
// listening stream socket, AF_UNIX, AF_INET or AF_INET6; anything else ends
// the process with one line on standard error and status 1. Removes the
// variables in every case. Returns whether sockets were adopted. Called
// before any descriptor is opened.
bool listeners_adopt();

// Binds GATEWAY_SOCKET_PATH itself, mode 0660, group GATEWAY_SOCKET_GROUP
// when it exists, and listens; the file is removed at exit. Never removes
// an existing file there. Every failure but the group's is fatal.
void listeners_bind();

// Registers every listener with `epoll_fd`.
void listeners_register();

// Milliseconds until paused listeners are watched again, -1 when none are
// paused.
int listeners_pause_timeout(std::int64_t now_ms);
void listeners_resume_if_due(std::int64_t now_ms);
