// The `streams` list and the life of a stream: find, create, destroy.
#include "stream/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "stream/fanout.h"
#include "stream/record.h"
#include "sys/spawn.h"

command_stream* streams = nullptr;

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
  if (stream == nullptr) return nullptr;
  int fd = spawn_command(command, &stream->shell_pid);
  if (fd == -1) {
    std::free(stream->command);
    delete stream;
    return nullptr;
  }
  install_pipe(stream, fd);
  return stream;
}

command_stream* stream_open(const char* command, int fd) {
  command_stream* stream = allocate_stream(command);
  if (stream != nullptr) install_pipe(stream, fd);
  return stream;
}

void stream_attach(command_stream* stream, subscriber* sub, int fd) {
  sub->fd = fd;
  sub->state = SUB_NEW;
  sub->next = stream->subscribers;
  stream->subscribers = sub;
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
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_DEL, stream->fd, nullptr);

  while (stream->subscribers != nullptr) {
    subscriber* sub = stream->subscribers;
    stream->subscribers = sub->next;
    (void)close(sub->fd);
    delete sub;
  }
  record_end(stream);
  std::free(stream->command);
  (void)close(stream->fd);
  std::free(stream->preamble);
  delete stream;
}
