// Process-wide plumbing beneath both layers: the epoll instance, the fatal
// exits and their messages.
//
// Called only from the daemon's one thread.
#pragma once

#include <signal.h>
#include <sys/epoll.h>

// The epoll instance of the event loop. `main` creates it at start-up with
// `epoll_open_or_exit`; tests create their own.
extern int epoll_fd;

// Prints the printf-style message to standard error as it is and exits with
// status 1, which runs the exit routine that removes the socket file.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal(const char* format, ...);

// Logs the printf-style message at LOG_ERR and exits with status 1: for the
// fatal conditions met while serving.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal_log(const char* format, ...);

// A new close-on-exec epoll instance; exits with "Unable initialize epoll:"
// when none can be made.
int epoll_open_or_exit();

// epoll_ctl, ending the process with "epoll_ctl: %s\n" when it fails: the
// loop cannot serve with a registration it cannot add or drop.
void epoll_ctl_or_exit(int epoll_instance, int operation, int fd,
                       epoll_event* event);

// epoll_pwait for at most one event. Returns 1 with `*event` filled, or 0
// when the wait timed out or a signal cut it short; ends the process with
// "epoll_wait: %s\n" in the log on any other failure.
int epoll_wait_or_exit(int epoll_instance, epoll_event* event, int timeout_ms,
                       const sigset_t* mask);
