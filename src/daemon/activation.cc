// Socket activation: the hand-over check of LISTEN_PID and LISTEN_FDS, and
// the adoption of descriptor 3 as the listening socket.
#include "daemon/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/listener.h"
#include "sys/runtime.h"

namespace {

// Whether LISTEN_PID holds exactly this process's id, in decimal.
bool names_this_process(const char* listen_pid) {
  if (listen_pid == nullptr || *listen_pid == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long pid = std::strtoll(listen_pid, &end, 10);
  return errno == 0 && *end == '\0' && pid == getpid();
}

int socket_option(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

// What descriptor 3 is, when it is not the listening AF_UNIX stream socket
// the daemon needs; null when it is.
const char* what_is_wrong(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return "not open";
  if (S_ISFIFO(status.st_mode)) return "a pipe";
  if (S_ISREG(status.st_mode)) return "a regular file";
  if (S_ISCHR(status.st_mode)) return "a character device";
  if (!S_ISSOCK(status.st_mode)) return "not a socket";
  if (socket_option(fd, SO_DOMAIN) != AF_UNIX) return "not an AF_UNIX socket";
  if (socket_option(fd, SO_TYPE) != SOCK_STREAM) {
    return "an AF_UNIX socket that is not a stream socket";
  }
  if (socket_option(fd, SO_ACCEPTCONN) != 1) {
    return "an AF_UNIX stream socket that does not listen";
  }
  return nullptr;
}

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
  const char* wrong = what_is_wrong(HANDED_SOCKET_FD);
  if (wrong != nullptr) {
    fatal(
        "descriptor %d handed over is %s: expected a listening AF_UNIX "
        "stream socket\n",
        HANDED_SOCKET_FD, wrong);
  }
}

}  // namespace

bool adopt_handed_socket() {
  bool handed = names_this_process(std::getenv("LISTEN_PID"));
  // Checked before the variables go, since the message names LISTEN_FDS.
  if (handed) check_handover();
  (void)unsetenv("LISTEN_PID");
  (void)unsetenv("LISTEN_FDS");
  (void)unsetenv("LISTEN_FDNAMES");
  if (!handed) return false;
  (void)fcntl(HANDED_SOCKET_FD, F_SETFD, FD_CLOEXEC);
  // Handed over blocking as a rule; the daemon's own listener is
  // non-blocking, and this one must be too. The flag belongs to the open
  // socket, which the service manager shares, and does it no harm.
  int flags = fcntl(HANDED_SOCKET_FD, F_GETFL);
  if (flags != -1) {
    (void)fcntl(HANDED_SOCKET_FD, F_SETFL, flags | O_NONBLOCK);
  }
  listen_fd = HANDED_SOCKET_FD;
  return true;
}
