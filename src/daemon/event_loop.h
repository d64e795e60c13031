// The single event loop.
//
// One epoll instance, one event per wait. Each registration says what it is
// by its user data: the address of `listen_event` is the listener, the
// address of `request_event` is the instance of pending requests, that of
// `hangup_event` the instance that watches subscribers for hang-up, and any
// other pointer is a `command_stream`. Taking one event per wait means no
// fetched event can outlive the stream a handler destroys. While a read
// waits for its next slice (fanout.h), each wait has timeout 0 and is
// followed by one turn, so at most one event is served between slices.
#pragma once

#include <signal.h>

// Runs until `running` is cleared. Termination signals and SIGUSR1 are
// blocked outside the wait; `wait_mask` is the mask in force during the
// wait. A termination signal that is pending when a wait returns an event
// ends the loop before that event is handled, so the daemon stops within
// one event's and one slice's work under any load; a pending SIGUSR1 is
// answered after it (listing.h). After every event it tells the status
// line (status.h) that something may have changed.
void event_loop_run(const sigset_t* wait_mask);
