// The single event loop: one event per wait, dispatched by its registration.
#include "daemon/event_loop.h"

#include <sys/epoll.h>

#include "daemon/intake.h"
#include "daemon/listener.h"
#include "daemon/listing.h"
#include "daemon/status.h"
#include "daemon/termination.h"
#include "stream/fanout.h"
#include "stream/stream.h"
#include "sys/clock.h"

namespace {

// The earlier of two timeouts, where -1 means none.
int earlier(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// Expires what is due and returns how long the next wait may last. The
// clock is read only while something waits for a time (a pending request,
// the listener's pause, or the status line for the service manager while
// something changes), so a daemon started by hand never reads it while
// serving, and an idle one never at all.
int next_timeout() {
  if (!intake_pending() && !listener_paused() && !status_armed()) return -1;
  std::int64_t now = monotonic_ms();
  intake_expire(now);
  listener_resume_if_due(now);
  status_send_if_due(now);
  return earlier(earlier(intake_timeout(now), listener_pause_timeout(now)),
                 status_timeout(now));
}

void dispatch(const epoll_event& event) {
  if (event.data.ptr == &listen_event) {
    accept_client(event.events);
  } else if (event.data.ptr == &request_event) {
    intake_on_readable();
  } else if (event.data.ptr == &hangup_event) {
    stream_on_hangup();
  } else {
    stream_on_readable(static_cast<command_stream*>(event.data.ptr));
  }
}

}  // namespace

void event_loop_run(const sigset_t* wait_mask) {
  while (running) {
    // SIGUSR1's handler only sets the flag; the listing is written here.
    if (listing_requested) listing_log();
    epoll_event event;
    // The termination signals and SIGUSR1 are unblocked only for the wait
    // itself.
    // A wait cut short by a signal counts as one that timed out: the loop
    // tests `running` again.
    // While a read waits for its next slice the wait only looks: whatever
    // is ready is served first, one event, and then the slice is written.
    int timeout = next_timeout();
    if (turns_waiting()) timeout = 0;
    if (epoll_wait_or_exit(epoll_fd, &event, timeout, wait_mask) == 1) {
      // A signal that came while the last event was being handled, or that
      // arrived with this one, ends the loop before anything more is done:
      // no further event is handled and no further client accepted, so
      // those that connect after it stay in the backlog for the next daemon.
      if (deliver_pending_signals()) continue;
      dispatch(event);
      status_touch();
    }
    if (running) take_turn();
  }
}
