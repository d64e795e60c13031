// Socket activation's shared checks: whom the hand-over is for, what a
// handed descriptor is, and the flags it is given.
#include "sys/activation.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

int socket_option(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

bool sockets_handed_here() {
  const char* listen_pid = std::getenv("LISTEN_PID");
  if (listen_pid == nullptr || *listen_pid == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long pid = std::strtoll(listen_pid, &end, 10);
  return errno == 0 && *end == '\0' && pid == getpid();
}

const char* handed_socket_fault(int fd, bool ip_too) {
  struct stat status;
  if (fstat(fd, &status) != 0) return "not open";
  if (S_ISFIFO(status.st_mode)) return "a pipe";
  if (S_ISREG(status.st_mode)) return "a regular file";
  if (S_ISCHR(status.st_mode)) return "a character device";
  if (!S_ISSOCK(status.st_mode)) return "not a socket";
  int domain = socket_option(fd, SO_DOMAIN);
  if (ip_too) {
    if (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6) {
      return "neither an AF_UNIX nor an IP socket";
    }
    if (socket_option(fd, SO_TYPE) != SOCK_STREAM) {
      return "a socket that is not a stream socket";
    }
    if (socket_option(fd, SO_ACCEPTCONN) != 1) {
      return "a stream socket that does not listen";
    }
    return nullptr;
  }
  if (domain != AF_UNIX) return "not an AF_UNIX socket";
  if (socket_option(fd, SO_TYPE) != SOCK_STREAM) {
    return "an AF_UNIX socket that is not a stream socket";
  }
  if (socket_option(fd, SO_ACCEPTCONN) != 1) {
    return "an AF_UNIX stream socket that does not listen";
  }
  return nullptr;
}

void prepare_handed_socket(int fd) {
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void forget_handover() {
  (void)unsetenv("LISTEN_PID");
  (void)unsetenv("LISTEN_FDS");
  (void)unsetenv("LISTEN_FDNAMES");
}
