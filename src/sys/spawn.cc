// Spawning a command: a pipe, a child that shares the daemon's memory until
// it execs, and "/bin/sh" "-c" in the child.
//
// fork copies the page tables of the whole daemon, whose preambles may hold
// a gigabyte, and the loop stalls meanwhile; clone with CLONE_VM and
// CLONE_VFORK copies nothing, so a start costs the same at any size. The
// price is that the child runs in the daemon's own memory, on a stack of its
// own, while the daemon waits: until its exec it may touch nothing the
// daemon uses, and it calls only async-signal-safe functions.
#include "sys/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/log.h"

sigset_t command_signal_mask;

namespace {

// The child's stack, with one inaccessible page below it, so that an
// overflow faults instead of writing over the daemon's memory. The child
// needs little: a few system calls and their wrappers.
constexpr std::size_t CHILD_STACK_SIZE = 64 * 1024;
constexpr std::size_t GUARD_SIZE = 4096;

// The descriptor limits the daemon was started with, and whether
// `raise_fd_limit` changed them, so that the child must set them back.
rlimit command_fd_limit;
bool fd_limit_raised = false;

// What the child needs, on the daemon's stack: the daemon waits in clone
// until the child has exec'd or exited, so it stays valid throughout.
struct child_start {
  const char* argv[4];
  int write_fd;
  int stderr_fd;  // -1: the daemon's own
};

// Runs in the child, in the daemon's memory, where only async-signal-safe
// calls are allowed. It never returns: `_exit`, not `exit`, so that no exit
// routine of the daemon (the one that unlinks its socket file) runs here.
// Every signal is blocked on entry. Not instrumented by AddressSanitizer:
// the marks it would leave for this stack's frames are in memory the daemon
// keeps, while the stack itself is unmapped once the child has gone.
[[noreturn, gnu::no_sanitize_address]] int run_child(void* argument) {
  const child_start* start = static_cast<const child_start*>(argument);
  if (start->write_fd == STDOUT_FILENO) {
    // With the daemon's standard descriptors closed, the pipe can come back
    // as descriptor 1 itself: dup2 would then change nothing and the
    // close-on-exec flag would take the command's standard output away.
    (void)fcntl(start->write_fd, F_SETFD, 0);
  } else {
    (void)dup2(start->write_fd, STDOUT_FILENO);
  }
  // Above 2, so the dup2 above cannot have replaced it.
  if (start->stderr_fd != -1) (void)dup2(start->stderr_fd, STDERR_FILENO);

  // A handler of the daemon's must not run here, on the daemon's memory,
  // once the mask is lifted: caught signals go back to their defaults,
  // which exec would give them anyway. Ignored dispositions survive exec;
  // the command gets the defaults for the two the daemon ignores, and keeps
  // ignoring what the daemon was started ignoring.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current;
    if (sigaction(number, nullptr, &current) != 0) continue;
    bool caught =
        (current.sa_flags & SA_SIGINFO) != 0 ||
        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (caught || number == SIGCHLD || number == SIGPIPE) {
      (void)sigaction(number, &action, nullptr);
    }
  }
  // setrlimit is a plain system call, safe here like the others; the
  // limits are the child's own, not the daemon's, as it is a process of its
  // own.
  if (fd_limit_raised) (void)setrlimit(RLIMIT_NOFILE, &command_fd_limit);
  // The mask the daemon was started with rather than its own.
  (void)sigprocmask(SIG_SETMASK, &command_signal_mask, nullptr);

  execve(start->argv[0], const_cast<char* const*>(start->argv), environ);
  _exit(127);
}

// Makes the child process and returns its pid, or -1 with errno set.
pid_t start_child(child_start* start) {
  void* stack =
      mmap(nullptr, CHILD_STACK_SIZE + GUARD_SIZE, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // Without the guard the child runs all the same.
  (void)mprotect(stack, GUARD_SIZE, PROT_NONE);

  // No handler may run in the child before it has put the defaults back,
  // and none runs in the daemon meanwhile either: both masks are full until
  // the child's own is set. SIGCHLD as the exit signal lets the kernel reap
  // the command, since the daemon ignores SIGCHLD.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  (void)sigprocmask(SIG_SETMASK, &all, &previous);
  pid_t pid = clone(run_child,
                    static_cast<char*>(stack) + GUARD_SIZE + CHILD_STACK_SIZE,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, start);
  int error = errno;
  (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
  // The child has exec'd or exited: its stack is free again.
  (void)munmap(stack, CHILD_STACK_SIZE + GUARD_SIZE);
  errno = error;
  return pid;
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

int spawn_command(const char* command, pid_t* pid_out, int stderr_fd) {
  int ends[2];
  // Close-on-exec on both ends: the command keeps only its dup2'd copy.
  if (pipe2(ends, O_CLOEXEC) == -1) {
    int error = errno;
    log_message(LOG_ERR, "pipe: %s", std::strerror(error));
    return -1;
  }
  child_start start = {{"/bin/sh", "-c", command, nullptr}, ends[1], stderr_fd};
  pid_t pid = start_child(&start);
  if (pid == -1) {
    int error = errno;
    log_message(LOG_ERR, "fork: %s", std::strerror(error));
    (void)close(ends[0]);
    (void)close(ends[1]);
    return -1;
  }
  (void)close(ends[1]);
  if (pid_out != nullptr) *pid_out = pid;
  return ends[0];
}
