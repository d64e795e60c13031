// Spawning a command: a pipe, a fork, and "/bin/sh" "-c" in the child.
#include "sys/spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/log.h"

sigset_t command_signal_mask;

namespace {

// The descriptor limits the daemon was started with, and whether
// `raise_fd_limit` changed them, so that the child must set them back.
rlimit command_fd_limit;
bool fd_limit_raised = false;

// Runs in the forked child, where only async-signal-safe calls are allowed.
// It never returns: `_exit`, not `exit`, so that no exit routine of the
// daemon (the one that unlinks its socket file) runs here.
[[noreturn]] void run_child(const char* command, int write_fd) {
  if (write_fd == STDOUT_FILENO) {
    // With the daemon's standard descriptors closed, the pipe can come back
    // as descriptor 1 itself: dup2 would then change nothing and the
    // close-on-exec flag would take the command's standard output away.
    (void)fcntl(write_fd, F_SETFD, 0);
  } else {
    (void)dup2(write_fd, STDOUT_FILENO);
  }

  // Ignored dispositions and the blocked mask survive exec; the command
  // gets the defaults for the two the daemon ignores, and the mask the
  // daemon was started with rather than its own.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGCHLD, &action, nullptr);
  (void)sigaction(SIGPIPE, &action, nullptr);
  (void)sigprocmask(SIG_SETMASK, &command_signal_mask, nullptr);
  // setrlimit is a plain system call, safe here like the others.
  if (fd_limit_raised) (void)setrlimit(RLIMIT_NOFILE, &command_fd_limit);

  execl("/bin/sh", "/bin/sh", "-c", command, static_cast<char*>(nullptr));
  _exit(127);
}

}  // namespace

void raise_fd_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  command_fd_limit = limit;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  fd_limit_raised = setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int spawn_command(const char* command, pid_t* pid_out) {
  int ends[2];
  // Close-on-exec on both ends: the command keeps only its dup2'd copy.
  if (pipe2(ends, O_CLOEXEC) == -1) {
    int error = errno;
    log_message(LOG_ERR, "pipe: %s", std::strerror(error));
    return -1;
  }
  pid_t pid = fork();
  if (pid == -1) {
    int error = errno;
    log_message(LOG_ERR, "fork: %s", std::strerror(error));
    (void)close(ends[0]);
    (void)close(ends[1]);
    return -1;
  }
  if (pid == 0) run_child(command, ends[1]);
  (void)close(ends[1]);
  *pid_out = pid;
  return ends[0];
}
