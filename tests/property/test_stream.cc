// Builds command streams over test-owned pipes (see test_stream.h).
#include "test_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stream/fanout.h"

namespace test_stream {

bool prepare_process() {
  signal(SIGPIPE, SIG_IGN);
  // A descriptor that is already set is kept, so a repeated call neither leaks it nor loses its
  // registrations.
  if (epoll_fd < 0) epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return epoll_fd >= 0;
}

bool open_stream(const char* command, pipe_stream* out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);

  auto* stream = new (std::nothrow) command_stream{};
  char* copy = strdup(command);
  bool made = stream != nullptr && copy != nullptr;
  if (made) {
    stream->command = copy;
    stream->fd = ends[0];
    stream->handler = collect_preamble;
    stream->event.events = EPOLLIN | EPOLLRDHUP;
    // The kernel copies the event during `epoll_ctl`, so the pointer back to the record must be in
    // place before the call.
    stream->event.data.ptr = stream;
    made = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stream->fd, &stream->event) == 0;
  }
  if (!made) {
    // `close` can overwrite errno, and the caller needs the first error. Either pointer may be
    // null here; both `delete` and `free` accept that.
    const int saved = errno;
    delete stream;
    std::free(copy);
    close(ends[0]);
    close(ends[1]);
    errno = saved;
    return false;
  }
  // Linked only after the last step that can fail, so the failure path has no list to repair.
  stream->next = streams;
  if (streams != nullptr) streams->prev = stream;
  streams = stream;

  out->stream = stream;
  out->write_fd = ends[1];
  return true;
}

bool attach(command_stream* stream, int fd) {
  auto* sub = new (std::nothrow) subscriber{};
  // False already means a destroyed stream, so the result cannot report this failure.
  if (sub == nullptr) {
    std::fputs("test_stream::attach: out of memory\n", stderr);
    std::abort();
  }
  sub->fd = fd;
  sub->state = SUB_NEW;
  sub->next = stream->subscribers;
  stream->subscribers = sub;
  // The pass may destroy `stream`, so nothing here touches it afterwards.
  return stream_service(stream);
}

}  // namespace test_stream
