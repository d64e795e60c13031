// The connection to the journal's stream socket and its header.
#include "sys/journal_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char STREAM_PATH[] = "/run/systemd/journal/stdout";
constexpr std::size_t HEADER_MAX = 512;

void close_keeping_errno(int fd) {
  int error = errno;
  (void)close(fd);
  errno = error;
}

// A copy of `fd` at 3 or above, in place of it: the child puts the pipe on
// 1 and this on 2, and neither may overwrite the other first.
int above_standard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close_keeping_errno(fd);
  return moved;
}

bool send_whole(int fd, const char* data, std::size_t length) {
  ssize_t sent;
  do {
    sent = send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent == -1 && errno == EINTR);
  return sent >= 0 && static_cast<std::size_t>(sent) == length;
}

}  // namespace

int journal_stream_open(const char* identifier, std::string_view first_line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  static_assert(sizeof STREAM_PATH <= sizeof address.sun_path);
  std::memcpy(address.sun_path, STREAM_PATH, sizeof STREAM_PATH);
  // A Unix stream connect never waits for the accept: it succeeds at once
  // or, with the listener's backlog full, fails with EAGAIN.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
      -1) {
    close_keeping_errno(fd);
    return -1;
  }
  // The journal sends nothing back.
  (void)shutdown(fd, SHUT_RD);
  // Identifier, unit (none: the journal finds it from the cgroup),
  // priority 6 (info), no level prefix (a "<3>" a command writes stays
  // text), and no forwarding to syslog, the kernel log or the console.
  char header[HEADER_MAX];
  int n = std::snprintf(header, sizeof header, "%s\n\n6\n0\n0\n0\n0\n%.*s\n",
                        identifier, static_cast<int>(first_line.size()),
                        first_line.data());
  // A fresh connection's buffer takes this at once; one that does not is
  // given up rather than waited for.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof header ||
      !send_whole(fd, header, static_cast<std::size_t>(n))) {
    close_keeping_errno(fd);
    return -1;
  }
  // The command's writes wait for the journal as a service's output does.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return above_standard(fd);
}
