// The daemon's entry: start-up in its fixed order, the loop, and the exit
// status.
#include <sys/epoll.h>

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
