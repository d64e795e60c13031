// The notification socket of the service manager, spoken directly: a
// datagram to the address in NOTIFY_SOCKET.
#include "sys/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char NOTIFY_VARIABLE[] = "NOTIFY_SOCKET";

int notify_fd = -1;
sockaddr_un notify_address;
socklen_t notify_address_length = 0;

// Fills `notify_address` from the variable's value: an absolute path, or
// "@" for an abstract name, whose first byte is then NUL. Any other form
// (a vsock address, a relative path) is not one the daemon can reach.
bool parse_address(const char* value) {
  std::size_t length = std::strlen(value);
  if (length < 2 || length >= sizeof notify_address.sun_path) return false;
  if (value[0] != '/' && value[0] != '@') return false;
  std::memset(&notify_address, 0, sizeof notify_address);
  notify_address.sun_family = AF_UNIX;
  std::memcpy(notify_address.sun_path, value, length);
  if (value[0] == '@') notify_address.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path also counts its NUL.
  notify_address_length = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + length + (value[0] == '/' ? 1 : 0));
  return true;
}

}  // namespace

bool notify_open() {
  const char* value = std::getenv(NOTIFY_VARIABLE);
  bool usable = value != nullptr && parse_address(value);
  (void)unsetenv(NOTIFY_VARIABLE);
  if (!usable) return false;
  // Unconnected: each message is sent to the address anew, so that a
  // service manager that re-executes itself and binds its socket again is
  // still reached.
  notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return notify_fd != -1;
}

bool notify_enabled() { return notify_fd != -1; }

void notify_send(const char* text, std::size_t length) {
  if (notify_fd == -1) return;
  ssize_t sent;
  do {
    sent = sendto(notify_fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&notify_address),
                  notify_address_length);
  } while (sent == -1 && errno == EINTR);
  // Not looked at further: a notification that cannot go now is dropped.
}

void notify_close() {
  if (notify_fd == -1) return;
  (void)close(notify_fd);
  notify_fd = -1;
}
