// Socket activation: a listening socket handed over by the service manager
// in place of the one the daemon would bind itself.
#pragma once

// Looks at LISTEN_PID and LISTEN_FDS. When LISTEN_PID names this process,
// descriptor 3 must be a listening AF_UNIX stream socket and LISTEN_FDS
// "1"; anything else ends the process with one line on standard error that
// says what was handed over, and status 1. The socket is made close-on-exec
// and non-blocking, and becomes `listen_fd`. Removes LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES from the environment in every case, so that no command
// sees them. Returns true when a socket was adopted; false when none was
// handed to this process (the variables are absent or name another one).
// Called before the daemon opens any descriptor: one opened earlier would
// take descriptor 3 when nothing was handed over there.
bool adopt_handed_socket();
