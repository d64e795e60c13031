// Socket activation's hand-over, as a service manager makes it: LISTEN_PID
// and LISTEN_FDS in the environment, the sockets from descriptor 3 on. The
// daemon and the gateway each decide what they accept and what they say.
//
// Called only from the process's one thread, before it opens any
// descriptor: one opened earlier would take descriptor 3 when nothing was
// handed over there.
#pragma once

// The descriptor a service manager hands its first socket over as.
inline constexpr int HANDED_SOCKET_FD = 3;

// Whether LISTEN_PID holds exactly this process's id, in decimal.
bool sockets_handed_here();

// What descriptor `fd` is when it is not a listening stream socket of
// family AF_UNIX, or with `ip_too` also AF_INET or AF_INET6; null when it
// is one. The texts fit "descriptor 3 handed over is %s".
const char* handed_socket_fault(int fd, bool ip_too);

// Makes a handed socket close-on-exec and non-blocking. Handed over
// blocking as a rule; the flag belongs to the open socket, which the
// service manager shares, and does it no harm.
void prepare_handed_socket(int fd);

// Removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the environment,
// so that no command started later sees them.
void forget_handover();
