// Orderly termination: the signal handler, the exit routine that removes the
// socket file, and the tear-down of every stream.
#pragma once

#include <signal.h>

#include <csignal>

// The loop runs while this is set; only `on_terminate_signal` clears it.
extern volatile std::sig_atomic_t running;

// Handler of SIGINT, SIGTERM and SIGQUIT: clears `running`, nothing else.
void on_terminate_signal(int signal_number);

// The exit routine: unlinks the socket file once, while `listen_fd` is not
// negative, and then sets `listen_fd` to -1.
void remove_socket_file();

// Registers `remove_socket_file` with atexit; on failure prints "atexit: %s",
// removes the file and exits 1.
void register_exit_routine();

// The mask in force during the event wait: the one the daemon was started
// with, less SIGINT, SIGTERM and SIGQUIT.
extern sigset_t wait_signal_mask;

// Blocks the termination signals and SIGUSR1 (storing the mask the daemon
// was started with as `command_signal_mask`, and the wait's as
// `wait_signal_mask`), installs `on_terminate_signal` for the first and
// `on_listing_signal` (listing.h) for SIGUSR1, and ignores SIGCHLD and
// SIGPIPE.
void install_signal_dispositions();

// Delivers the termination signals and SIGUSR1 that are pending while
// blocked, so that their handlers set their flags; returns whether
// `running` is now cleared. The wait hands back a ready event without
// delivering a signal that came meanwhile, and under output that never
// pauses an event is always ready: the loop asks this after every wait
// that returns one.
bool deliver_pending_signals();

// Destroys every stream, newest first, drops pending requests, and closes the
// epoll instances and the log connection. C linkage so that the symbol is
// `cleanup` itself.
extern "C" void cleanup();
