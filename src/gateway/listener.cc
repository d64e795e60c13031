// The listening sockets: adopted from the service manager or bound here,
// several accepts per report, and a pause when descriptors run out.
#include "gateway/listener.h"

#include <grp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/intake.h"
#include "gateway/watch.h"
#include "sys/activation.h"
#include "sys/clock.h"
#include "sys/log.h"
#include "sys/runtime.h"
#include "sys/unix_address.h"

namespace {

// Accepts per report: a burst of browsers is taken in a few waits, and the
// connections already served are not kept waiting behind it.
constexpr int ACCEPTS_PER_EVENT = 32;

struct listener {
  watch registration;
  int fd;
};

listener listeners[LISTENERS_MAX];
int listener_count = 0;
// CLOCK_MONOTONIC time at which paused listeners are watched again; -1
// while they are watched.
std::int64_t resume_at_ms = -1;

bool is_exhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM;
}

void pause_listeners(std::int64_t now_ms) {
  for (int i = 0; i < listener_count; ++i) {
    epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_DEL, listeners[i].fd, nullptr);
  }
  resume_at_ms = now_ms + ACCEPT_PAUSE_MS;
}

void on_listener_event(watch* self, std::uint32_t /*events*/) {
  auto* owner = static_cast<listener*>(self->owner);
  for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
    int fd = accept4(owner->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd != -1) {
      intake_begin(fd, monotonic_ms());
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    // A connection that ended while queued is no failure of ours.
    if (error == ECONNABORTED || error == EINTR) continue;
    log_message(LOG_WARNING, "accept4: %s", std::strerror(error));
    // The pending connection keeps the listener readable: watching it now
    // would report it again at once and spin.
    if (is_exhaustion(error)) pause_listeners(monotonic_ms());
    return;
  }
}

void remove_socket_file() { (void)unlink(GATEWAY_SOCKET_PATH); }

// Gives the socket file to the web server's group. A gateway started by
// hand as a user that may not do so keeps its own group, and says so.
void give_to_group() {
  const group* web = getgrnam(GATEWAY_SOCKET_GROUP);
  if (web == nullptr) return;
  if (chown(GATEWAY_SOCKET_PATH, static_cast<uid_t>(-1), web->gr_gid) != 0) {
    std::fprintf(stderr,
                 "brindlecaster-http: cannot give %s to the group %s: %s; it "
                 "keeps this process's group\n",
                 GATEWAY_SOCKET_PATH, GATEWAY_SOCKET_GROUP,
                 std::strerror(errno));
  }
}

}  // namespace

bool listeners_adopt() {
  bool handed = sockets_handed_here();
  if (handed) {
    const char* count = std::getenv("LISTEN_FDS");
    char* end = nullptr;
    long n = count == nullptr ? 0 : std::strtol(count, &end, 10);
    if (count == nullptr || end == count || *end != '\0' || n < 1 ||
        n > LISTENERS_MAX) {
      fatal(
          "LISTEN_FDS is `%s': expected 1 to %d listening stream sockets "
          "from descriptor %d on\n",
          count == nullptr ? "(unset)" : count, LISTENERS_MAX,
          HANDED_SOCKET_FD);
    }
    for (int i = 0; i < n; ++i) {
      int fd = HANDED_SOCKET_FD + i;
      const char* wrong = handed_socket_fault(fd, true);
      if (wrong != nullptr) {
        fatal(
            "descriptor %d handed over is %s: expected a listening stream "
            "socket (AF_UNIX, AF_INET or AF_INET6)\n",
            fd, wrong);
      }
      prepare_handed_socket(fd);
      listeners[listener_count++].fd = fd;
    }
  }
  forget_handover();
  return handed;
}

void listeners_bind() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) fatal("socket: %s\n", std::strerror(errno));
  sockaddr_un address;
  socklen_t length = unix_address(&address, GATEWAY_SOCKET_PATH);
  // The umask makes the file 0660 as bind creates it: no moment passes in
  // which others could connect.
  mode_t previous = umask(0117);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == -1) {
    int error = errno;
    if (error == EADDRINUSE) {
      fatal("Unable to bind socket: the path `%s' already exists\n",
            GATEWAY_SOCKET_PATH);
    }
    fatal("Unable to bind socket: %s\n", std::strerror(error));
  }
  umask(previous);
  // From here on every exit removes the socket file.
  if (std::atexit(remove_socket_file) != 0) {
    int error = errno;
    remove_socket_file();
    fatal("atexit: %s\n", std::strerror(error));
  }
  give_to_group();
  if (listen(fd, GATEWAY_BACKLOG) == -1) {
    fatal("listen: %s\n", std::strerror(errno));
  }
  listeners[listener_count++].fd = fd;
}

void listeners_register() {
  for (int i = 0; i < listener_count; ++i) {
    listeners[i].registration = watch{on_listener_event, &listeners[i]};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listeners[i].registration;
    epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_ADD, listeners[i].fd, &event);
  }
}

int listeners_pause_timeout(std::int64_t now_ms) {
  return resume_at_ms < 0 ? -1 : ms_until(resume_at_ms, now_ms);
}

void listeners_resume_if_due(std::int64_t now_ms) {
  if (resume_at_ms < 0 || now_ms < resume_at_ms) return;
  resume_at_ms = -1;
  listeners_register();
}
