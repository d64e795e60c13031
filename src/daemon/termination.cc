// Orderly termination: the termination signals, the exit routine that
// removes the socket file, and the tear-down of every stream.
#include "daemon/termination.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/intake.h"
#include "daemon/listener.h"
#include "daemon/listing.h"
#include "stream/stream.h"
#include "sys/log.h"
#include "sys/spawn.h"

volatile std::sig_atomic_t running = 1;
sigset_t wait_signal_mask;

namespace {

constexpr int TERMINATE_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT};
// The signals the loop answers: termination, and the listing's SIGUSR1.
// Each is blocked outside the wait for the same reason.
constexpr int LOOP_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGUSR1};

}  // namespace

void on_terminate_signal(int) { running = 0; }

void remove_socket_file() {
  if (listen_fd < 0) return;
  (void)unlink(SOCKET_PATH);
  listen_fd = -1;
}

void register_exit_routine() {
  if (std::atexit(remove_socket_file) != 0) {
    std::fprintf(stderr, "atexit: %s", std::strerror(errno));
    remove_socket_file();
    std::exit(1);
  }
}

void install_signal_dispositions() {
  // The termination signals and SIGUSR1 stay blocked except inside the
  // wait, which unblocks them atomically: a signal that arrives between the
  // test of its flag and the wait is then delivered as the wait begins and
  // cuts it short, instead of being lost until the next event. The
  // commands get the mask the daemon was started with; the wait gets that
  // mask less these signals, so that a daemon started with them blocked
  // can still be ended and asked by them.
  sigset_t loop_signals;
  sigemptyset(&loop_signals);
  for (int number : LOOP_SIGNALS) sigaddset(&loop_signals, number);
  (void)sigprocmask(SIG_BLOCK, &loop_signals, &command_signal_mask);
  wait_signal_mask = command_signal_mask;
  for (int number : LOOP_SIGNALS) sigdelset(&wait_signal_mask, number);

  // Flags 0, and in particular no SA_RESTART: the handler must cut the wait
  // short so that the loop tests `running` again.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  action.sa_handler = on_terminate_signal;
  for (int number : TERMINATE_SIGNALS)
    (void)sigaction(number, &action, nullptr);
  action.sa_handler = on_listing_signal;
  (void)sigaction(SIGUSR1, &action, nullptr);

  // With SIGCHLD ignored the kernel reaps finished commands; with SIGPIPE
  // ignored a write to a departed client fails with EPIPE.
  action.sa_handler = SIG_IGN;
  (void)sigaction(SIGCHLD, &action, nullptr);
  (void)sigaction(SIGPIPE, &action, nullptr);
}

bool deliver_pending_signals() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  bool any = false;
  for (int number : LOOP_SIGNALS) {
    if (sigismember(&pending, number) == 1) any = true;
  }
  if (!any) return false;
  // Unblocking delivers them: the handlers run as the call returns, and
  // the mask goes back as it was at once.
  sigset_t held;
  (void)sigprocmask(SIG_SETMASK, &wait_signal_mask, &held);
  (void)sigprocmask(SIG_SETMASK, &held, nullptr);
  return running == 0;
}

extern "C" void cleanup() {
  while (streams != nullptr) stream_destroy(streams);
  intake_close();
  // Nothing is registered any more; only the listener stays open, for the
  // end of the process to close.
  (void)close(epoll_fd);
  epoll_fd = -1;
  log_close();
}
