// The listening socket: creation, owner-only binding, every pending
// connection accepted per report up to a bound, and a short pause when
// accept4 runs out of descriptors.
#include "daemon/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/intake.h"
#include "stream/stream.h"
#include "sys/clock.h"
#include "sys/log.h"
#include "sys/plural.h"
#include "sys/unix_address.h"

int listen_fd = -1;
epoll_event listen_event;

namespace {

// CLOCK_MONOTONIC time at which a paused listener is watched again; -1 while
// it is being watched.
std::int64_t resume_at_ms = -1;

// The episode of accept4 failures under way: its error (0 when none), the
// failures since its last message, and when a count is next due.
struct accept_episode {
  int error;
  unsigned long repeats;
  std::int64_t summary_at_ms;
};
accept_episode failures{};

void log_repeats() {
  if (failures.repeats == 0) return;
  log_message(LOG_WARNING, "accept4: %s (repeated %lu time%s)\n",
              std::strerror(failures.error), failures.repeats,
              plural_s(failures.repeats));
  failures.repeats = 0;
}

// A failure with a new error opens an episode with the usual warning; the
// same error again is only counted, and the count logged once a minute.
void note_accept_failure(int error) {
  std::int64_t now = monotonic_ms();
  if (error != failures.error) {
    log_repeats();
    log_message(LOG_WARNING, "accept4: %s\n", std::strerror(error));
    failures.error = error;
    failures.summary_at_ms = now + ACCEPT_SUMMARY_MS;
    return;
  }
  ++failures.repeats;
  if (now >= failures.summary_at_ms) {
    log_repeats();
    failures.summary_at_ms = now + ACCEPT_SUMMARY_MS;
  }
}

void end_accept_episode() {
  if (failures.error == 0) return;
  log_repeats();
  failures.error = 0;
}

void watch_listener() {
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_ADD, listen_fd, &listen_event);
}

// Whether a connection is pending, looked at without taking it: an accept4
// that finds none costs about as much as one that takes one, as it makes a
// socket and frees it again, where a look costs a fraction of that.
bool connection_pending() {
  pollfd listener{listen_fd, POLLIN, 0};
  return poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

bool is_exhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM;
}

}  // namespace

void listener_bind() {
  // Non-blocking, so that a connection taken by another process between
  // the report and the accept never holds the loop.
  listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd == -1) fatal("socket: %s\n", std::strerror(errno));

  sockaddr_un address;
  socklen_t length = unix_address(&address, SOCKET_PATH);

  // The socket file takes its mode from the umask: 077 leaves it owner-only,
  // which is the daemon's only access check.
  mode_t previous = umask(077);
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), length) == -1) {
    int error = errno;
    if (error == EADDRINUSE) {
      fatal("Unable to bind socket: the path `%s' already exists\n",
            SOCKET_PATH);
    }
    fatal("Unable to bind socket: %s\n", std::strerror(error));
  }
  umask(previous);
}

void listener_listen() {
  if (listen(listen_fd, LISTEN_BACKLOG) == -1) {
    fatal("listen: %s\n", std::strerror(errno));
  }
  listener_register();
}

void listener_register() {
  // Level-triggered EPOLLIN only: connections beyond a report's batch keep
  // it readable and are reported again.
  listen_event.events = EPOLLIN;
  listen_event.data.ptr = &listen_event;
  watch_listener();
}

void accept_client(std::uint32_t events) {
  if (events != EPOLLIN) {
    fatal_log("unexpected event on listening socket: %u\n", events);
  }
  // A burst of joiners costs one wait, not one each; the bound keeps a
  // steady stream of them from holding the loop.
  for (int taken = 0; taken < ACCEPT_BATCH; ++taken) {
    // The report says the first is there; past it, look first. A look that
    // fails says nothing either, and a connection left is reported again.
    if (taken > 0 && !connection_pending()) return;
    // Non-blocking from the start: intake never waits on a client.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
      int error = errno;
      // Nothing is pending any more, or another process that accepts on
      // the same socket took the connection first: nothing went wrong.
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // accept4 takes a descriptor before it looks for a connection, so
      // with none left it fails even when nothing is pending. Past the
      // first accept of a report that says nothing; a connection still
      // pending is reported again, and that report's first accept speaks.
      if (taken > 0 && is_exhaustion(error)) return;
      note_accept_failure(error);
      if (is_exhaustion(error)) {
        // The pending connection keeps the listener readable; watching it
        // now would report it again at once and spin. Look again after a
        // pause.
        epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
        resume_at_ms = monotonic_ms() + ACCEPT_PAUSE_MS;
      }
      return;
    }
    end_accept_episode();
    intake_begin(fd);
  }
}

int listener_pause_timeout(std::int64_t now_ms) {
  return resume_at_ms < 0 ? -1 : ms_until(resume_at_ms, now_ms);
}

void listener_resume_if_due(std::int64_t now_ms) {
  if (resume_at_ms < 0 || now_ms < resume_at_ms) return;
  resume_at_ms = -1;
  watch_listener();
}

bool listener_paused() { return resume_at_ms >= 0; }
