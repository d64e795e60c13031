// The non-blocking system log writer. The C library's syslog sends with a
// blocking call, so a log daemon that stops reading would stop the event
// loop with it; this one drops what the log cannot take at once.
#include "sys/log.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char LOG_PATH[] = "/dev/log";
// Longer messages are cut; the longest the daemon writes names a command
// of at most 1023 bytes.
constexpr std::size_t MESSAGE_MAX = 4096;

int log_fd = -1;
unsigned long dropped = 0;

bool connect_log() {
  log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (log_fd == -1) return false;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, LOG_PATH, sizeof LOG_PATH);
  if (connect(log_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
      -1) {
    (void)close(log_fd);
    log_fd = -1;
    return false;
  }
  return true;
}

// Sends one datagram without waiting. A full queue drops it; a refused or
// broken connection (the log daemon restarted) is made anew once.
bool send_datagram(const char* data, std::size_t length) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (log_fd == -1 && !connect_log()) return false;
    ssize_t sent;
    do {
      sent = send(log_fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    if (sent >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ||
        errno == EMSGSIZE) {
      return false;
    }
    (void)close(log_fd);
    log_fd = -1;
  }
  return false;
}

// The C library's header: priority with the user facility, the local time
// as "%h %e %T" and the program's short name.
std::size_t format_header(char* out, std::size_t size, int priority) {
  if ((priority & LOG_FACMASK) == 0) priority |= LOG_USER;
  time_t now = time(nullptr);
  tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    (void)strftime(stamp, sizeof stamp, "%h %e %T", &local);
  }
  int n = std::snprintf(out, size, "<%d>%s %s: ", priority, stamp,
                        program_invocation_short_name);
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n)
                                            : size - 1;
}

bool send_formatted(int priority, const char* format, std::va_list arguments) {
  char message[MESSAGE_MAX];
  std::size_t length = format_header(message, sizeof message, priority);
  int n = std::vsnprintf(message + length, sizeof message - length, format,
                         arguments);
  if (n > 0) {
    length += static_cast<std::size_t>(n) < sizeof message - length
                  ? static_cast<std::size_t>(n)
                  : sizeof message - length - 1;
  }
  return send_datagram(message, length);
}

bool send_message(int priority, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  bool sent = send_formatted(priority, format, arguments);
  va_end(arguments);
  return sent;
}

}  // namespace

void log_open() {
  if (log_fd == -1) (void)connect_log();
}

void log_vmessage(int priority, const char* format, std::va_list arguments) {
  if (dropped > 0 &&
      send_message(LOG_WARNING,
                   "%lu messages were dropped while the system log was not "
                   "reading",
                   dropped)) {
    dropped = 0;
  }
  if (!send_formatted(priority, format, arguments)) ++dropped;
}

void log_message(int priority, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  log_vmessage(priority, format, arguments);
  va_end(arguments);
}

void log_close() {
  if (log_fd != -1) (void)close(log_fd);
  log_fd = -1;
}
