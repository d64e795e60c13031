// The one way the daemon ends on a start-up or registration failure.
#pragma once

#include <sys/epoll.h>

// Prints the printf-style message to standard error as it is and exits with
// status 1, which runs the exit routine that removes the socket file.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal(const char* format, ...);

// epoll_ctl, ending the process with "epoll_ctl: %s\n" when it fails: the
// loop cannot serve with a registration it cannot add or drop.
void epoll_ctl_or_exit(int epoll_instance, int operation, int fd,
                       epoll_event* event);
