// The service manager's notification socket: READY=1, STATUS= and
// STOPPING=1 sent as datagrams to the socket that NOTIFY_SOCKET names, in
// the service manager's own protocol (one datagram of "NAME=value" lines),
// without its library.
//
// Called only from the daemon's one thread.
#pragma once

#include <cstddef>

// Takes NOTIFY_SOCKET out of the environment, so that no command sees it,
// and, when it names a socket (a path, or "@" and an abstract name), opens
// a datagram socket to send to it. A failure is not reported: the daemon
// then simply sends nothing. Returns whether notifications are sent.
bool notify_open();

// Whether `notify_open` found a socket to notify.
bool notify_enabled();

// Sends `text` (`length` bytes of "NAME=value" lines) as one datagram,
// without waiting: a message the socket does not take at once is dropped,
// since the next one says the same of a later moment. Does nothing when
// no socket was found.
void notify_send(const char* text, std::size_t length);

// Closes the socket.
void notify_close();
