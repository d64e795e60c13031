// The process-wide plumbing: the epoll instance and the fatal exits, each
// message written once.
#include "sys/runtime.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/log.h"

int epoll_fd = -1;

void fatal(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::exit(1);
}

void fatal_log(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  log_vmessage(LOG_ERR, format, arguments);
  va_end(arguments);
  std::exit(1);
}

int epoll_open_or_exit() {
  int instance = epoll_create1(EPOLL_CLOEXEC);
  if (instance == -1) {
    fatal("Unable initialize epoll: %s\n", std::strerror(errno));
  }
  return instance;
}

void epoll_ctl_or_exit(int epoll_instance, int operation, int fd,
                       epoll_event* event) {
  if (epoll_ctl(epoll_instance, operation, fd, event) == -1) {
    fatal("epoll_ctl: %s\n", std::strerror(errno));
  }
}

int epoll_wait_or_exit(int epoll_instance, epoll_event* event, int timeout_ms,
                       const sigset_t* mask) {
  int n = epoll_pwait(epoll_instance, event, 1, timeout_ms, mask);
  if (n >= 0) return n;
  if (errno == EINTR) return 0;
  fatal_log("epoll_wait: %s\n", std::strerror(errno));
}
