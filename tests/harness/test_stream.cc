// Builds command streams over test-owned pipes (see test_stream.h).
#include "harness/test_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "stream/fanout.h"

namespace harness {

bool prepare_stream_process() {
  signal(SIGPIPE, SIG_IGN);
  if (epoll_fd < 0) epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return false;
  // Once per process: the tests take its reports with stream_on_hangup
  // themselves, so it need not stay registered with a later `epoll_fd`.
  if (hangup_epoll_fd < 0) hangup_open();
  return true;
}

bool open_pipe_stream(const char* command, pipe_stream* out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  // The test's end never blocks either: a full pipe is the test's error.
  (void)fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  command_stream* stream = stream_open(command, ends[0]);
  if (stream == nullptr) {
    const int saved = errno;
    close(ends[0]);
    close(ends[1]);
    errno = saved;
    return false;
  }
  out->stream = stream;
  out->write_fd = ends[1];
  return true;
}

void attach_subscriber(command_stream* stream, int fd) {
  auto* sub = new (std::nothrow) subscriber{};
  if (sub == nullptr) {
    std::fputs("harness::attach_subscriber: out of memory\n", stderr);
    std::abort();
  }
  stream_join(stream, sub, fd);
}

}  // namespace harness
