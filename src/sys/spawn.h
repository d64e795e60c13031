// Starts a command through "/bin/sh" "-c" with its standard output on a
// new pipe.
#pragma once

#include <signal.h>
#include <sys/types.h>

// The signal mask that every command starts with: the mask the daemon was
// started with. `main` stores it here before it blocks the termination
// signals; until then it is empty (a zero-filled sigset_t is the empty set).
extern sigset_t command_signal_mask;

// Raises the soft RLIMIT_NOFILE to the hard limit. The daemon uses epoll,
// never select, so it can use every descriptor it may have: one per client.
// Commands still start with the limits the daemon was started with: many
// programs misbehave with a huge one (they close or poll every possible
// descriptor). Best effort: on failure the daemon serves with the limit it
// has.
void raise_fd_limit();

// Returns the read end (close-on-exec, still blocking) of a pipe whose write
// end is the new command's standard output, and stores the pid of the
// command's shell in `*pid_out` unless that is null; or returns -1 when the
// pipe or the process could not be made, the reason then logged at LOG_ERR
// ("pipe: %s" or "fork: %s"). A shell that cannot be executed is not noticed
// here: the child exits 127 and the pipe reports end of output.
//
// With `stderr_fd` (not -1, and not 0, 1 or 2), the command's standard
// error is a copy of it; the caller keeps and closes its own.
//
// The command starts with the daemon's environment, working directory,
// umask, process group, standard input and error, and the signal mask
// (`command_signal_mask`), ignored signals and descriptor limits the daemon
// was started with, except that SIGCHLD and SIGPIPE have their defaults.
// The cost does not grow with the daemon's memory: the daemon waits only
// until the child has exec'd.
int spawn_command(const char* command, pid_t* pid_out, int stderr_fd = -1);
