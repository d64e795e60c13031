// The daemon's side of a browser's connection: the protocol of protocol.h
// (write the command, half-close, read until end of file), the source's
// header block turned into the response head, and the body relayed as it
// comes.
#include "gateway/upstream.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "gateway/response.h"
#include "gateway/sources.h"
#include "protocol.h"
#include "sys/log.h"
#include "sys/unix_address.h"

namespace {

// Reads of the daemon go here first: what a browser is not sent at once,
// and a header block not yet whole, are copied out.
char scratch[PREAMBLE_MAX + READ_MAX];

void on_daemon_event(watch* self, std::uint32_t events);

const char* name_of(const connection* conn) {
  return conn->name != nullptr ? conn->name : "?";
}

// Connects without waiting: a Unix stream connect succeeds at once, or
// fails with EAGAIN while the listener's queue is full. Returns the socket,
// or -1 with errno set.
int connect_daemon() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  sockaddr_un address;
  socklen_t length = unix_address(&address, SOCKET_PATH);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == -1) {
    int error = errno;
    (void)close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Writes the command and half-closes. A new socket's buffer takes the few
// hundred bytes at once, so a short write is a failure.
bool send_command(int fd, const char* name) {
  char command[REQUEST_MAX + 1];
  std::size_t len = source_command(name, command, sizeof command);
  if (len == 0) {
    errno = ENAMETOOLONG;
    return false;
  }
  ssize_t n;
  do {
    n = send(fd, command, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n == -1 && errno == EINTR);
  if (n != static_cast<ssize_t>(len)) {
    if (n >= 0) errno = EAGAIN;
    return false;
  }
  return shutdown(fd, SHUT_WR) == 0;
}

void refuse_bad_block(connection* conn, const char* why) {
  log_message(LOG_WARNING, "source %s: not a header block: %s; answered 502",
              name_of(conn), why);
  connection_refuse(conn, 502);
}

// The header block is whole in scratch[0..end): the head goes out, and
// with it the body bytes of the same read.
void start_response(connection* conn, std::size_t end, std::size_t total) {
  response_head head;
  const char* fault = build_response_head(scratch, end, &head);
  if (fault != nullptr) {
    refuse_bad_block(conn, fault);
    return;
  }
  std::free(conn->buffer);
  conn->buffer = nullptr;
  conn->len = 0;
  std::free(conn->name);
  conn->name = nullptr;
  conn->state = CONN_STREAM;
  bool sent = browser_send(conn, head.data, head.len);
  std::free(head.data);
  if (sent && !conn->head_only) {
    sent = browser_send(conn, scratch + end, total - end);
  }
  if (!sent) {
    connection_close(conn);
  } else if (conn->head_only) {
    connection_finish(conn);
  }
}

// Until the header block is whole, what comes is kept; then the response
// starts.
void read_preamble(connection* conn) {
  std::size_t have = conn->len;
  // A null buffer when nothing was kept, which memcpy may not be given.
  if (have > 0) std::memcpy(scratch, conn->buffer, have);
  ssize_t n;
  do {
    n = read(conn->daemon_fd, scratch + have, READ_MAX);
  } while (n == -1 && errno == EINTR);
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    refuse_bad_block(conn, have == 0 ? "no output came (the source did not "
                                       "start, or the daemon dropped this "
                                       "connection)"
                                     : "the output ended inside it");
    return;
  }
  std::size_t total = have + static_cast<std::size_t>(n);
  std::size_t end =
      header_block_end(scratch, total < PREAMBLE_MAX ? total : PREAMBLE_MAX);
  if (end != 0) {
    start_response(conn, end, total);
    return;
  }
  if (total >= PREAMBLE_MAX) {
    refuse_bad_block(conn, "no empty line in its first 8192 bytes");
    return;
  }
  auto* kept = static_cast<char*>(std::realloc(conn->buffer, total));
  if (kept == nullptr) {
    log_message(LOG_ERR, "source %s: out of memory; answered 503",
                name_of(conn));
    connection_refuse(conn, 503);
    return;
  }
  std::memcpy(kept, scratch, total);
  conn->buffer = kept;
  conn->len = total;
}

// The body, as it comes: one read, sent on at once. What the browser does
// not take waits, up to PENDING_MAX.
void relay(connection* conn) {
  ssize_t n;
  do {
    n = read(conn->daemon_fd, scratch, READ_MAX);
  } while (n == -1 && errno == EINTR);
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The stream ended, or the daemon dropped this client: so ends the
    // response.
    connection_finish(conn);
    return;
  }
  if (!browser_send(conn, scratch, static_cast<std::size_t>(n))) {
    connection_close(conn);
  }
}

void on_daemon_event(watch* self, std::uint32_t /*events*/) {
  auto* conn = static_cast<connection*>(self->owner);
  if (conn->state == CONN_PREAMBLE) {
    read_preamble(conn);
  } else if (conn->state == CONN_STREAM) {
    relay(conn);
  }
}

}  // namespace

void upstream_start(connection* conn, std::string_view name,
                    std::int64_t now_ms) {
  timer_stop(conn);
  conn->name = strndup(name.data(), name.size());
  if (conn->name == nullptr) {
    log_message(LOG_ERR, "out of memory for a request; answered 503");
    connection_refuse(conn, 503);
    return;
  }
  conn->give_up_ms = now_ms + CONNECT_GIVE_UP_MS;
  conn->state = CONN_CONNECT;
  browser_watch_departure(conn);
  upstream_connect(conn, now_ms);
}

void upstream_connect(connection* conn, std::int64_t now_ms) {
  int fd = connect_daemon();
  if (fd == -1) {
    int error = errno;
    if (error != EAGAIN || now_ms >= conn->give_up_ms) {
      log_message(LOG_ERR,
                  "source %s: cannot connect to the daemon at %s: %s; "
                  "answered 503",
                  name_of(conn), SOCKET_PATH, std::strerror(error));
      connection_refuse(conn, 503);
      return;
    }
    timer_start(conn, TIMER_CONNECT, now_ms + CONNECT_RETRY_MS);
    return;
  }
  if (!send_command(fd, conn->name)) {
    int error = errno;
    (void)close(fd);
    log_message(LOG_ERR,
                "source %s: cannot send the request to the daemon at %s: %s; "
                "answered 503",
                name_of(conn), SOCKET_PATH, std::strerror(error));
    connection_refuse(conn, 503);
    return;
  }
  conn->daemon_fd = fd;
  conn->state = CONN_PREAMBLE;
  conn->daemon_watch.handler = on_daemon_event;
  daemon_watch_set(conn, true);
}
