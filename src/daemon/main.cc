// The daemon's entry: start-up in its fixed order, the loop, and the exit
// status.
#include <sys/epoll.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "daemon/event_loop.h"
#include "daemon/intake.h"
#include "daemon/listener.h"
#include "daemon/termination.h"
#include "stream/fatal.h"
#include "stream/launcher.h"
#include "stream/stream.h"

int main() {
  // The C library would connect to the system log only at the first
  // message, and the messages that matter most (pipe and accept failing for
  // want of descriptors) come when no descriptor is left to connect with.
  // Connecting now keeps them; the ident and facility stay the defaults.
  openlog(nullptr, LOG_NDELAY, LOG_USER);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd == -1) {
    fatal("Unable initialize epoll: %s\n", std::strerror(errno));
  }
  listener_bind();
  // From here on every exit removes the socket file.
  register_exit_routine();
  listener_listen();
  intake_open();
  install_signal_dispositions();

  event_loop_run(&command_signal_mask);

  cleanup();
  return 0;
}
