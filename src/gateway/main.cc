// brindlecaster-http: the event-stream gateway. Start-up in its fixed
// order, the signals that end it, and the one event loop.
#include <signal.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "gateway/connection.h"
#include "gateway/listener.h"
#include "gateway/watch.h"
#include "sys/clock.h"
#include "sys/log.h"
#include "sys/runtime.h"
#include "sys/spawn.h"

namespace {

// Events per wait: a burst of browsers, or one event read by many, is
// served in a few waits.
constexpr int EVENTS_PER_WAIT = 64;

volatile sig_atomic_t running = 1;

void stop_running(int /*signal*/) { running = 0; }

// SIGINT, SIGTERM and SIGQUIT end the loop. They are blocked except inside
// the wait, so one that comes between the test of `running` and the wait
// cuts that wait short instead of being missed. Returns the mask the wait
// runs with.
sigset_t install_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the wait must return with EINTR.
  action.sa_handler = stop_running;
  sigset_t ending;
  sigemptyset(&ending);
  for (int number : {SIGINT, SIGTERM, SIGQUIT}) {
    (void)sigaction(number, &action, nullptr);
    sigaddset(&ending, number);
  }
  // A browser or the daemon that has gone shows as EPIPE where it happens.
  action.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &action, nullptr);
  sigset_t wait_mask;
  (void)sigprocmask(SIG_BLOCK, &ending, &wait_mask);
  for (int number : {SIGINT, SIGTERM, SIGQUIT}) sigdelset(&wait_mask, number);
  return wait_mask;
}

int next_timeout(std::int64_t now_ms) {
  int timers = timers_timeout(now_ms);
  int pause = listeners_pause_timeout(now_ms);
  if (timers == -1) return pause;
  if (pause == -1) return timers;
  return timers < pause ? timers : pause;
}

void run_loop(const sigset_t* wait_mask) {
  epoll_event events[EVENTS_PER_WAIT];
  while (running) {
    int n = epoll_pwait(epoll_fd, events, EVENTS_PER_WAIT,
                        next_timeout(monotonic_ms()), wait_mask);
    if (n == -1) {
      if (errno == EINTR) continue;
      fatal_log("epoll_wait: %s\n", std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      auto* target = static_cast<watch*>(events[i].data.ptr);
      target->handler(target, events[i].events);
    }
    // Only now, with no event of this batch left to dispatch, may the
    // connections closed in it be freed.
    connection_reap();
    std::int64_t now = monotonic_ms();
    timers_run(now);
    listeners_resume_if_due(now);
    connection_reap();
  }
}

}  // namespace

int main() {
  raise_fd_limit();
  // Descriptor 3 is looked at before anything is opened: the first one
  // opened here would be 3 when nothing was handed over there.
  bool handed = listeners_adopt();
  log_open();
  epoll_fd = epoll_open_or_exit();
  if (!handed) listeners_bind();
  listeners_register();
  sigset_t wait_mask = install_signals();
  run_loop(&wait_mask);
  connection_close_all();
  log_close();
  return 0;
}
