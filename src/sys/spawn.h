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

// What `spawn_command` tells about the command it started, or why the
// child could not run it.
struct spawn_result {
  // The command's shell. When uids are switched it also leads a process
  // group of its own, which its pipeline shares: `kill -- -PID` ends them.
  pid_t pid;
  // The uid the command runs as: one of its own out of the range when uids
  // are switched (command_uid.h), else the daemon's.
  uid_t uid;
  // Set when the child could not run the command: what failed (the shell
  // that could not be executed, or the call that could not switch the
  // uid) and why (`error`, an errno value; 0 when `failed` says it all).
  // Null when nothing was started or the command runs.
  const char* failed;
  int error;
};

// Returns the read end (close-on-exec, still blocking) of a pipe whose write
// end is the new command's standard output, and fills `*result` (which may
// be null). Returns -1 when the pipe or the process could not be made, the
// reason then logged at LOG_ERR ("pipe: %s" or "fork: %s"), and -1 with
// `failed` set when the child could not switch its uid or execute the
// shell: the child hands its errno back in the memory it shares with the
// daemon, and the caller logs it with the command.
//
// With `stderr_fd` (not -1, and not 0, 1 or 2), the command's standard
// error is a copy of it; the caller keeps and closes its own.
//
// The command starts with the daemon's environment, working directory,
// umask, standard input and error, and the signal mask
// (`command_signal_mask`), ignored signals and descriptor limits the daemon
// was started with, except that SIGCHLD and SIGPIPE have their defaults.
// It stays in the daemon's process group, unless uids are switched: then
// it runs as its own uid, with COMMAND_GROUP and the daemon's
// supplementary groups, in a process group of its own, and without any
// capability. The cost does not grow with the daemon's memory: the daemon
// waits only until the child has exec'd.
int spawn_command(const char* command, spawn_result* result,
                  int stderr_fd = -1);
