// The connection records: their lists and timers, what waits for each
// browser, and closing and freeing them.
#include "gateway/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gateway/response.h"
#include "gateway/upstream.h"
#include "sys/clock.h"
#include "sys/runtime.h"

namespace {

connection* all_head = nullptr;
// Closed connections, waiting for the end of the batch, linked by
// `all_next`.
connection* reaped_head = nullptr;

// The two timer lists, oldest first.
struct timer_queue {
  connection* first;
  connection* last;
};
timer_queue timers[2] = {{nullptr, nullptr}, {nullptr, nullptr}};

void on_browser_event(watch* self, std::uint32_t events);

void free_buffer(connection* conn) {
  std::free(conn->buffer);
  conn->buffer = nullptr;
  conn->len = 0;
  conn->sent = 0;
}

// A refused request may have sent more than its head. Closing a socket
// with unread bytes resets it, and a reset can throw away the answer
// before the browser has read it, so what has come is read first.
void drain_browser(int fd) {
  static char sink[READ_MAX];
  for (int i = 0; i < 4; ++i) {
    ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) return;
  }
}

void end_browser(connection* conn) {
  (void)shutdown(conn->browser_fd, SHUT_WR);
  drain_browser(conn->browser_fd);
  connection_close(conn);
}

}  // namespace

connection* connection_create(int fd, std::int64_t now_ms,
                              watch_handler on_head) {
  auto* conn = new (std::nothrow) connection{};
  if (conn == nullptr) {
    (void)close(fd);
    return nullptr;
  }
  conn->browser_fd = fd;
  conn->daemon_fd = -1;
  conn->state = CONN_HEAD;
  conn->browser_watch = watch{on_head, conn};
  conn->daemon_watch = watch{nullptr, conn};
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &conn->browser_watch;
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  conn->all_next = all_head;
  if (all_head != nullptr) all_head->all_prev = conn;
  all_head = conn;
  timer_start(conn, TIMER_HEAD, now_ms + HEAD_TIMEOUT_MS);
  return conn;
}

void timer_start(connection* conn, timer_list list, std::int64_t due_ms) {
  timer_stop(conn);
  timer_queue* queue = &timers[list];
  conn->timed = true;
  conn->timer = static_cast<unsigned char>(list);
  conn->due_ms = due_ms;
  conn->timer_prev = queue->last;
  conn->timer_next = nullptr;
  if (queue->last != nullptr) {
    queue->last->timer_next = conn;
  } else {
    queue->first = conn;
  }
  queue->last = conn;
}

void timer_stop(connection* conn) {
  if (!conn->timed) return;
  timer_queue* queue = &timers[conn->timer];
  conn->timed = false;
  if (conn->timer_prev != nullptr) {
    conn->timer_prev->timer_next = conn->timer_next;
  } else {
    queue->first = conn->timer_next;
  }
  if (conn->timer_next != nullptr) {
    conn->timer_next->timer_prev = conn->timer_prev;
  } else {
    queue->last = conn->timer_prev;
  }
  conn->timer_prev = nullptr;
  conn->timer_next = nullptr;
}

int timers_timeout(std::int64_t now_ms) {
  int timeout = -1;
  for (const timer_queue& queue : timers) {
    if (queue.first == nullptr) continue;
    int until = ms_until(queue.first->due_ms, now_ms);
    if (timeout == -1 || until < timeout) timeout = until;
  }
  return timeout;
}

void timers_run(std::int64_t now_ms) {
  while (timers[TIMER_HEAD].first != nullptr &&
         timers[TIMER_HEAD].first->due_ms <= now_ms) {
    // The head did not come in time: closed without an answer.
    connection_close(timers[TIMER_HEAD].first);
  }
  // A try that finds the queue still full starts a new timer at the end of
  // the list, so each connection is tried once per run.
  connection* last = timers[TIMER_CONNECT].last;
  while (timers[TIMER_CONNECT].first != nullptr &&
         timers[TIMER_CONNECT].first->due_ms <= now_ms) {
    connection* conn = timers[TIMER_CONNECT].first;
    timer_stop(conn);
    upstream_connect(conn, now_ms);
    if (conn == last) break;
  }
}

void browser_watch_set(connection* conn, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &conn->browser_watch;
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_MOD, conn->browser_fd, &event);
}

void browser_watch_departure(connection* conn) {
  conn->browser_watch.handler = on_browser_event;
  browser_watch_set(conn, conn->len > 0 ? EPOLLOUT | EPOLLRDHUP : EPOLLRDHUP);
}

void daemon_watch_set(connection* conn, bool watched) {
  if (watched == conn->daemon_listed) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &conn->daemon_watch;
  // Taken out of the set, not given an empty mask: a closed peer reports
  // EPOLLHUP whatever the mask, and would be reported again and again.
  epoll_ctl_or_exit(epoll_fd, watched ? EPOLL_CTL_ADD : EPOLL_CTL_DEL,
                    conn->daemon_fd, watched ? &event : nullptr);
  conn->daemon_listed = watched;
}

bool pending_append(connection* conn, const char* data, std::size_t n) {
  if (n == 0) return true;
  // What has gone makes room first, so that the buffer never holds more
  // than what waits.
  if (conn->sent > 0) {
    std::memmove(conn->buffer, conn->buffer + conn->sent,
                 conn->len - conn->sent);
    conn->len -= conn->sent;
    conn->sent = 0;
  }
  auto* grown = static_cast<char*>(std::realloc(conn->buffer, conn->len + n));
  if (grown == nullptr) return false;
  std::memcpy(grown + conn->len, data, n);
  conn->buffer = grown;
  conn->len += n;
  return true;
}

bool pending_flush(connection* conn) {
  while (conn->sent < conn->len) {
    ssize_t n = send(conn->browser_fd, conn->buffer + conn->sent,
                     conn->len - conn->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      conn->sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  free_buffer(conn);
  return true;
}

bool browser_send(connection* conn, const char* data, std::size_t n) {
  std::size_t done = 0;
  if (conn->len == 0) {
    while (done < n) {
      ssize_t sent = send(conn->browser_fd, data + done, n - done,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent == -1 && errno == EINTR) continue;
      if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    if (done == n) return true;
  }
  if (conn->len - conn->sent + (n - done) > PENDING_MAX) return false;
  if (!pending_append(conn, data + done, n - done)) return false;
  browser_watch_departure(conn);
  return true;
}

void connection_refuse(connection* conn, int status) {
  std::size_t len = 0;
  const char* text = refusal(status, conn->head_only, &len);
  free_buffer(conn);
  // The head's timer, if it runs, goes on: a browser that does not take
  // its refusal is closed when it would have been without one.
  daemon_socket_close(conn);
  conn->state = CONN_FINISH;
  if (!browser_send(conn, text, len)) {
    connection_close(conn);
    return;
  }
  if (conn->len == 0) end_browser(conn);
}

void connection_finish(connection* conn) {
  timer_stop(conn);
  daemon_socket_close(conn);
  conn->state = CONN_FINISH;
  if (conn->len == 0) {
    end_browser(conn);
    return;
  }
  browser_watch_departure(conn);
}

void daemon_socket_close(connection* conn) {
  if (conn->daemon_fd == -1) return;
  daemon_watch_set(conn, false);
  (void)close(conn->daemon_fd);
  conn->daemon_fd = -1;
}

void connection_close(connection* conn) {
  if (conn->state == CONN_CLOSED) return;
  timer_stop(conn);
  daemon_socket_close(conn);
  // The registration goes before the descriptor: a descriptor shared with
  // another process would otherwise stay in the set.
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_DEL, conn->browser_fd, nullptr);
  (void)close(conn->browser_fd);
  conn->browser_fd = -1;
  conn->state = CONN_CLOSED;
  free_buffer(conn);
  std::free(conn->name);
  conn->name = nullptr;
  if (conn->all_prev != nullptr) {
    conn->all_prev->all_next = conn->all_next;
  } else {
    all_head = conn->all_next;
  }
  if (conn->all_next != nullptr) conn->all_next->all_prev = conn->all_prev;
  conn->all_prev = nullptr;
  conn->all_next = reaped_head;
  reaped_head = conn;
}

void connection_reap() {
  while (reaped_head != nullptr) {
    connection* conn = reaped_head;
    reaped_head = conn->all_next;
    delete conn;
  }
}

void connection_close_all() {
  while (all_head != nullptr) connection_close(all_head);
  connection_reap();
}

namespace {

// The browser's events once its head is read: it has gone, or it takes
// more of what waits.
void on_browser_event(watch* self, std::uint32_t events) {
  auto* conn = static_cast<connection*>(self->owner);
  if (conn->state == CONN_CLOSED) return;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    // Gone: its connection to the daemon is freed with it, at once.
    connection_close(conn);
    return;
  }
  if ((events & EPOLLOUT) == 0) return;
  if (!pending_flush(conn)) {
    connection_close(conn);
    return;
  }
  if (conn->len > 0) return;
  if (conn->state == CONN_FINISH) {
    end_browser(conn);
    return;
  }
  browser_watch_set(conn, EPOLLRDHUP);
}

}  // namespace
