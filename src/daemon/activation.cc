// Socket activation: the daemon's rules for the hand-over (one listening
// AF_UNIX stream socket) and the adoption of descriptor 3 as its listener.
#include "daemon/activation.h"

#include <cstdlib>
#include <cstring>

#include "daemon/listener.h"
#include "sys/activation.h"
#include "sys/runtime.h"

namespace {

// Ends the process with one line when what was handed over is not one
// listening AF_UNIX stream socket as descriptor 3.
void check_handover() {
  const char* count = std::getenv("LISTEN_FDS");
  if (count == nullptr || std::strcmp(count, "1") != 0) {
    fatal(
        "LISTEN_FDS is `%s': expected \"1\", one listening AF_UNIX stream "
        "socket as descriptor %d\n",
        count == nullptr ? "(unset)" : count, HANDED_SOCKET_FD);
  }
  const char* wrong = handed_socket_fault(HANDED_SOCKET_FD, false);
  if (wrong != nullptr) {
    fatal(
        "descriptor %d handed over is %s: expected a listening AF_UNIX "
        "stream socket\n",
        HANDED_SOCKET_FD, wrong);
  }
}

}  // namespace

bool adopt_handed_socket() {
  bool handed = sockets_handed_here();
  // Checked before the variables go, since the message names LISTEN_FDS.
  if (handed) check_handover();
  forget_handover();
  if (!handed) return false;
  // The daemon's own listener is non-blocking, and this one must be too.
  prepare_handed_socket(HANDED_SOCKET_FD);
  listen_fd = HANDED_SOCKET_FD;
  return true;
}
