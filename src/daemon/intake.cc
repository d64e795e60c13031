// Client intake: each request is read through the event loop, so a client
// that never ends its request delays nobody, and is then attached to the
// stream that runs its command.
#include "daemon/intake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stream/fanout.h"
#include "stream/record.h"
#include "stream/stream.h"
#include "sys/clock.h"
#include "sys/log.h"

int request_epoll_fd = -1;
epoll_event request_event;

namespace {

// A client whose request has not ended yet. Allocated by `intake_begin`,
// freed by `finish_request` or `drop_request`. Owns its socket until it is
// handed to a subscriber.
struct pending_request {
  pending_request* prev;  // older
  pending_request* next;  // newer
  int fd;
  std::size_t len;
  std::int64_t deadline_ms;
  epoll_event event;  // EPOLLIN on `request_epoll_fd`, data.ptr = this
  ucred peer;         // who connected, for the stream's record
  char text[REQUEST_MAX + 1];
};

// Pending requests in arrival order, so the oldest deadline is at the head.
pending_request* oldest = nullptr;
pending_request* newest = nullptr;

enum class read_result { MORE, DONE, FAILED };

// Reads what has arrived. The request ends at end of input; once
// REQUEST_MAX bytes are in, the next read asks for 0 bytes and so ends it
// without taking anything beyond them.
read_result read_request(pending_request* request) {
  for (;;) {
    ssize_t got = read(request->fd, request->text + request->len,
                       REQUEST_MAX - request->len);
    if (got > 0) {
      request->len += static_cast<std::size_t>(got);
    } else if (got == 0) {
      request->text[request->len] = '\0';
      return read_result::DONE;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return read_result::MORE;
    } else {
      return read_result::FAILED;
    }
  }
}

void watch(pending_request* request) {
  request->deadline_ms = monotonic_ms() + REQUEST_TIMEOUT_MS;
  request->event.events = EPOLLIN;
  request->event.data.ptr = request;
  epoll_ctl_or_exit(request_epoll_fd, EPOLL_CTL_ADD, request->fd,
                    &request->event);
  request->prev = newest;
  if (newest != nullptr) {
    newest->next = request;
  } else {
    oldest = request;
  }
  newest = request;
}

void unwatch(pending_request* request) {
  epoll_ctl_or_exit(request_epoll_fd, EPOLL_CTL_DEL, request->fd, nullptr);
  if (request->prev != nullptr) {
    request->prev->next = request->next;
  } else {
    oldest = request->next;
  }
  if (request->next != nullptr) {
    request->next->prev = request->prev;
  } else {
    newest = request->prev;
  }
}

// Runs the request's command for its client: joins the stream that runs the
// same text, or starts one. Frees the request; the socket goes to the new
// subscriber or is closed.
void finish_request(pending_request* request) {
  int fd = request->fd;
  const char* command = request->text;
  // The subscriber comes first: a stream must never be left without one.
  auto* sub = new (std::nothrow) subscriber{};
  command_stream* stream = nullptr;
  if (sub != nullptr) {
    stream = stream_find(command);
    if (stream == nullptr) {
      stream = stream_create(command);
      if (stream != nullptr) record_start(stream, request->peer);
    }
    if (stream == nullptr) {
      log_fields fields{};
      fields.message_id = MESSAGE_ID_UNABLE_TO_RUN;
      log_field(&fields, "COMMAND", command);
      log_entry(LOG_WARNING, &fields, "unable to run command %s",
                quoted_command(command));
    }
  }
  uid_t uid = request->peer.uid;
  delete request;
  if (stream == nullptr) {
    (void)close(fd);
    delete sub;
    return;
  }
  record_join(stream, uid);
  // A stream whose preamble is complete sends it now.
  stream_join(stream, sub, fd);
}

void drop_request(pending_request* request) {
  (void)close(request->fd);
  delete request;
}

// A larger send buffer is the slack that lets a reader fall behind for a
// moment. SO_SNDBUFFORCE passes over the system's cap where the daemon may;
// neither is required to succeed.
void enlarge_send_buffer(int fd) {
  int size = CLIENT_SEND_BUFFER;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == -1) {
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

}  // namespace

void intake_open() {
  request_epoll_fd = epoll_open_or_exit();
  request_event.events = EPOLLIN;
  request_event.data.ptr = &request_event;
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_ADD, request_epoll_fd, &request_event);
  // Every client intake attaches is watched for hang-up from then on.
  hangup_open();
}

void intake_begin(int fd) {
  enlarge_send_buffer(fd);
  auto* request = new (std::nothrow) pending_request{};
  if (request == nullptr) {
    (void)close(fd);
    return;
  }
  request->fd = fd;
  // The credentials of the process that connected, which the kernel keeps
  // with the socket, asked for only when streams go on the record. Should
  // they be unreadable, the record says uid and pid -1 rather than lose
  // the line.
  socklen_t length = sizeof request->peer;
  if (record_streams &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &request->peer, &length) != 0) {
    request->peer.pid = -1;
    request->peer.uid = static_cast<uid_t>(-1);
    request->peer.gid = static_cast<gid_t>(-1);
  }
  // Most clients have sent their whole request by the time they are
  // accepted; only the others wait in the request instance.
  switch (read_request(request)) {
    case read_result::DONE:
      finish_request(request);
      break;
    case read_result::MORE:
      watch(request);
      break;
    case read_result::FAILED:
      drop_request(request);
      break;
  }
}

void intake_on_readable() {
  epoll_event event;
  if (epoll_wait_or_exit(request_epoll_fd, &event, 0, nullptr) == 0) return;
  auto* request = static_cast<pending_request*>(event.data.ptr);
  read_result result = read_request(request);
  if (result == read_result::MORE) return;
  unwatch(request);
  if (result == read_result::DONE) {
    finish_request(request);
  } else {
    drop_request(request);
  }
}

bool intake_pending() { return oldest != nullptr; }

int intake_timeout(std::int64_t now_ms) {
  return oldest == nullptr ? -1 : ms_until(oldest->deadline_ms, now_ms);
}

void intake_expire(std::int64_t now_ms) {
  while (oldest != nullptr && oldest->deadline_ms <= now_ms) {
    pending_request* request = oldest;
    unwatch(request);
    drop_request(request);
  }
}

void intake_close() {
  intake_expire(INT64_MAX);
  (void)close(request_epoll_fd);
  request_epoll_fd = -1;
  hangup_close();
}
