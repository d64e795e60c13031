// The `streams` list and the life of a stream: find, create, destroy.
#include "stream/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stream/budget.h"
#include "stream/fanout.h"
#include "stream/record.h"
#include "stream/share.h"
#include "sys/command_uid.h"
#include "sys/spawn.h"

command_stream* streams = nullptr;
std::uint64_t bytes_read_ended = 0;
int hangup_epoll_fd = -1;
epoll_event hangup_event;

namespace {

// A zero-filled record with its own copy of the command, or null.
command_stream* allocate_stream(const char* command) {
  auto* stream = new (std::nothrow) command_stream{};
  if (stream == nullptr) return nullptr;
  stream->command = strdup(command);
  if (stream->command == nullptr) {
    delete stream;
    return nullptr;
  }
  record_assign_id(stream);
  return stream;
}

void install_pipe(command_stream* stream, int fd) {
  // Only the daemon's end is non-blocking; the command's end stays blocking
  // so that a command outrunning the daemon waits in its write.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  stream->fd = fd;
  stream->handler = collect_preamble;
  // Level-triggered: a pipe still readable after one read is reported again.
  stream->event.events = EPOLLIN | EPOLLRDHUP;
  stream->event.data.ptr = stream;
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_ADD, fd, &stream->event);

  stream->next = streams;
  if (streams != nullptr) streams->prev = stream;
  streams = stream;
}

}  // namespace

command_stream* stream_find(const char* command) {
  for (command_stream* s = streams; s != nullptr; s = s->next) {
    if (std::strcmp(s->command, command) == 0) return s;
  }
  return nullptr;
}

command_stream* stream_create(const char* command) {
  // The record and the copy come first, so that a failed allocation starts
  // no process that nobody would read.
  command_stream* stream = allocate_stream(command);
  spawn_result started{};
  int fd = -1;
  if (stream != nullptr) {
    int stderr_fd = record_open_stderr(stream);
    fd = spawn_command(command, &started, stderr_fd);
    if (stderr_fd != -1) (void)close(stderr_fd);
  }
  if (fd == -1) {
    record_unable_to_run(command, started.failed, started.error);
    if (stream != nullptr) std::free(stream->command);
    delete stream;
    return nullptr;
  }
  stream->shell_pid = started.pid;
  stream->command_uid = started.uid;
  install_pipe(stream, fd);
  return stream;
}

command_stream* stream_open(const char* command, int fd) {
  command_stream* stream = allocate_stream(command);
  if (stream != nullptr) install_pipe(stream, fd);
  return stream;
}

void stream_attach(command_stream* stream, subscriber* sub, int fd) {
  sub->stream = stream;
  sub->fd = fd;
  sub->state = SUB_NEW;
  sub->prev = nullptr;
  if (stream->subscribers == nullptr) budget_on_first_client(stream);
  sub->next = stream->subscribers;
  if (sub->next != nullptr) sub->next->prev = sub;
  stream->subscribers = sub;
  ++stream->waiting;
  // Events 0: only a hang-up or an error is reported. Every client has
  // half-closed its side already, so EPOLLRDHUP or EPOLLIN would be
  // reported at once and for ever.
  epoll_event event{};
  event.events = 0;
  event.data.ptr = sub;
  epoll_ctl_or_exit(hangup_epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

void stream_remove(subscriber* sub) {
  command_stream* stream = sub->stream;
  if (sub->prev != nullptr) {
    sub->prev->next = sub->next;
  } else {
    stream->subscribers = sub->next;
  }
  if (sub->next != nullptr) sub->next->prev = sub->prev;
  if (stream->subscribers == nullptr) budget_on_no_client(stream);
  if (sub->state == SUB_NEW || sub->state == SUB_PRIMED) --stream->waiting;
  // A pending read goes on from the next subscriber, its place kept.
  if (stream->turn_cursor == sub) stream->turn_cursor = sub->next;
  if (stream->turn_head == sub) stream->turn_head = sub->next;
  // The registration goes before the close: a descriptor whose socket is
  // still open elsewhere (a command being started holds copies for a
  // moment) would otherwise stay registered, and report a freed record.
  epoll_ctl_or_exit(hangup_epoll_fd, EPOLL_CTL_DEL, sub->fd, nullptr);
  (void)close(sub->fd);
  share_give(sub->share);
  delete sub;
}

void hangup_open() {
  hangup_epoll_fd = epoll_open_or_exit();
  hangup_event.events = EPOLLIN;
  hangup_event.data.ptr = &hangup_event;
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_ADD, hangup_epoll_fd, &hangup_event);
}

void hangup_close() {
  (void)close(hangup_epoll_fd);
  hangup_epoll_fd = -1;
}

void stream_on_hangup() {
  epoll_event events[HANGUP_BATCH];
  int n = epoll_wait(hangup_epoll_fd, events, HANGUP_BATCH, 0);
  if (n < 0) {
    if (errno == EINTR) return;  // reported again: level-triggered
    fatal_log("epoll_wait: %s\n", std::strerror(errno));
  }
  // Removing a subscriber frees no other and ends no stream, so every
  // report taken here still names a live record.
  for (int i = 0; i < n; ++i) {
    stream_remove(static_cast<subscriber*>(events[i].data.ptr));
  }
  // The preambles of the streams just left without a client count again:
  // should they pass the budget, the oldest such streams end now, while no
  // report is held that could name one.
  (void)budget_make_room(0, nullptr);
}

void stream_destroy(command_stream* stream) {
  if (stream->next != nullptr) stream->next->prev = stream->prev;
  if (stream->prev != nullptr) {
    stream->prev->next = stream->next;
  } else {
    streams = stream->next;
  }

  // The registration goes before the close: once closed, the descriptor
  // number could be reused and the wrong registration dropped.
  // A stream whose pending read waits for a turn has its pipe out of the
  // wait already.
  if (!turn_forget(stream)) {
    epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_DEL, stream->fd, nullptr);
  }

  // The end line goes out before any client sees the end of its output,
  // so that a client that has it finds the stream on the record.
  record_end(stream);
  bytes_read_ended += stream->bytes_read;
  for (subscriber* sub = stream->subscribers; sub != nullptr;) {
    subscriber* next = sub->next;  // `sub` is freed by the removal
    stream_remove(sub);
    sub = next;
  }
  // Without a subscriber left, its preamble counts, whatever its phase.
  preambles_counted -= stream->preamble_cap;
  command_uid_release(stream->command_uid);
  std::free(stream->command);
  (void)close(stream->fd);
  share_give(stream->share);
  std::free(stream->preamble);
  delete stream;
}
