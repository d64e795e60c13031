// The fatal-error helpers shared by start-up and every registration.
#include "stream/fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Failures end in one place: a refused epoll registration change becomes a message for `fatal`,
// which prints and exits, so callers need no error path.
void fatal(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::exit(1);
}

void epoll_ctl_or_exit(int epoll_instance, int operation, int fd,
                       epoll_event* event) {
  if (epoll_ctl(epoll_instance, operation, fd, event) == -1) {
    // `errno` is turned into text before `fatal` makes calls that could overwrite it.
    fatal("epoll_ctl: %s\n", std::strerror(errno));
  }
}
