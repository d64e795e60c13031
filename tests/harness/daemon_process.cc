// Starting, watching and stopping one daemon process.
#include "harness/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "harness/sandbox.h"
#include "harness/spawn.h"
#include "internal.h"

namespace harness {

namespace {

using internal::errno_text;

// Calls the kernel directly, so no wrapper in the C library is needed. Returns -1 with errno set
// on failure, as on kernels that do not know the call.
int pidfd_open(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_getfd(int pidfd, int fd) {
  return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

// The inode of the socket behind `pid`'s descriptor `fd`, 0 when it is
// none.
unsigned long socket_inode(pid_t pid, int fd) {
  // The link of a socket reads like "socket:[4711]", which gives 4711. A file or pipe does not
  // match the pattern and gives 0, as does a descriptor that is not open.
  std::string link =
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[128];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return 0;
  // readlink adds no terminating zero; the size passed above leaves room for this one.
  target[n] = '\0';
  unsigned long inode = 0;
  return std::sscanf(target, "socket:[%lu]", &inode) == 1 ? inode : 0;
}

// The inodes of the sockets listening at `socket_path`: the lines of
// /proc/net/unix with that path and the listening flag. The network
// namespace is the sandbox's, so these are this test's daemons'.
std::set<unsigned long> listening_inodes(const std::string& socket_path) {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);                    // the header
  constexpr unsigned long ACCEPTING = 0x10000;  // __SO_ACCEPTCON
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, path;
    unsigned long inode = 0;
    // Sockets without a name have no path column, so the last extraction fails and the line is
    // skipped.
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >>
          inode >> path)) {
      continue;
    }
    // The flags are printed in hexadecimal, so "00010000" has the bit set. The check leaves out
    // the accepted connections, which appear under the same path as the listener.
    if (path == socket_path &&
        (std::strtoul(flags.c_str(), nullptr, 16) & ACCEPTING) != 0) {
      inodes.insert(inode);
    }
  }
  return inodes;
}

// The numbers of the system calls an event wait sleeps in.
bool is_event_wait(long number) {
  return number == SYS_epoll_pwait
#ifdef SYS_epoll_wait
         || number == SYS_epoll_wait
#endif
#ifdef SYS_epoll_pwait2
         || number == SYS_epoll_pwait2
#endif
      ;
}

}  // namespace

std::string gateway_binary() {
  // The environment overrides the path set at build time, and an empty variable counts as unset.
  // The plain name is the last resort.
  const char* path = std::getenv("BRINDLECASTER_GATEWAY");
  if (path != nullptr && *path != '\0') return path;
#ifdef BRINDLECASTER_GATEWAY_BINARY
  return BRINDLECASTER_GATEWAY_BINARY;
#else
  return "brindlecaster-http";
#endif
}

std::string daemon_binary() {
  const char* path = std::getenv("BRINDLECASTER_DAEMON");
  if (path != nullptr && *path != '\0') return path;
#ifdef BRINDLECASTER_DAEMON_BINARY
  return BRINDLECASTER_DAEMON_BINARY;
#else
  return "brindlecaster";
#endif
}

// Starts the daemon but does not wait until it is ready; that is left to the wait_ methods.
// Failures are not thrown: start_error_ holds the text and status_ a final value, so later calls
// do not wait for a process that never ran.
daemon_process::daemon_process(daemon_options options)
    : options_(std::move(options)) {
  // A daemon without root rights can create its socket only in a directory that it may write to,
  // so this has to happen before the start.
  if (options_.uid && options_.own_socket_directory &&
      !give_socket_directory_to(*options_.uid, *options_.uid)) {
    start_error_ = errno_text("chown " + socket_directory());
    status_ = exit_status::code(127);
    return;
  }
  // Another user may not reach the build tree; it runs a copy that it can.
  std::string binary = options_.binary;
  if (options_.uid) binary = reachable_copy(options_.binary);
  if (binary.empty()) {
    start_error_ = errno_text("copy " + options_.binary);
    status_ = exit_status::code(127);
    return;
  }
  spawn_options how;
  how.argv = {binary};
  how.argv.insert(how.argv.end(), options_.arguments.begin(),
                  options_.arguments.end());
  how.environment = options_.environment;
  how.pipe_stdout = true;
  how.pipe_stderr = true;
  how.closed_fds = options_.closed_fds;
  how.limits = options_.limits;
  how.uid = options_.uid;
  how.blocked_signals = options_.blocked_signals;
  how.ignored_signals = options_.ignored_signals;
  how.umask = options_.umask;
  how.soft_limits = options_.soft_limits;
  how.working_directory = options_.working_directory;
  // Hands over a listening socket by the convention of systemd's socket activation. LISTEN_PID
  // must hold the daemon's own pid, which does not exist before the fork, so only the name of the
  // variable is given here.
  if (options_.handed_fd != -1) {
    how.handed_fd = options_.handed_fd;
    how.own_pid_variable = "LISTEN_PID";
    how.extra_environment = {"LISTEN_FDS=" + options_.listen_fds,
                             "LISTEN_FDNAMES=brindlecaster.socket"};
  }
  // The destructor relies on this group to reach the daemon's commands together with the daemon.
  how.own_process_group = true;
  child started = spawn(how);
  pid_ = started.pid;
  out_fd_ = started.stdout_fd;
  err_fd_ = started.stderr_fd;
  for (int fd : {out_fd_, err_fd_}) {
    // collect() reads until nothing is left; on a blocking pipe it would hang as long as the
    // daemon is silent.
    if (fd != -1) (void)fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  if (!started.error.empty()) {
    start_error_ = started.error;
    // A process may exist even though the start failed, and it must be reaped. Without one the
    // status is set to 127.
    status_ = pid_ > 0 ? reap_child(pid_) : exit_status::code(127);
    return;
  }
  // Opened while the child is unreaped, so the pid cannot mean another process. A failure leaves
  // -1, and wait_exit() then falls back to short sleeps.
  pidfd_ = pidfd_open(pid_);
}

daemon_process::~daemon_process() {
  // Looks at status_ and does not call status(): that might reap a daemon that has just ended and
  // free its number before the group is killed.
  if (pid_ > 0 && status_.kind == exit_status::RUNNING) {
    // The group is the daemon's own (setpgid in the child) and cannot have
    // been reused while the daemon is unreaped: this kills the commands it
    // started too.
    (void)killpg(pid_, SIGKILL);
    (void)wait_exit(deadline());
  }
  for (int fd : {pidfd_, out_fd_, err_fd_}) {
    if (fd != -1) close(fd);
  }
}

bool daemon_process::wait_listening(deadline limit) {
  return wait_until(
      [this] {
        return status().kind == exit_status::RUNNING && listener_fd() != -1;
      },
      limit, milliseconds(1));
}

bool daemon_process::wait_handlers(deadline limit) {
  // In the SigCgt mask signal n is bit n - 1, so SIGINT (2), SIGQUIT (3) and SIGTERM (15) together
  // make 0x4006. All three must be caught, because a signal sent earlier would end the daemon by
  // its default action.
  const std::uint64_t wanted = signal_bits({SIGINT, SIGTERM, SIGQUIT});
  return wait_until(
      [&] {
        auto caught = signal_field(pid_, "SigCgt");
        return caught && (*caught & wanted) == wanted;
      },
      limit, milliseconds(0));
}

bool daemon_process::wait_idle(deadline limit) {
  return wait_until(
      [this] {
        // Sleeping alone is not enough, since the daemon may sleep in some other call. The number
        // of the system call decides; for a process that is running the file holds the word
        // "running", the extraction fails, and it counts as not idle.
        if (process_state(pid_) != 'S') return false;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
        long number = -1;
        return (in >> number) && is_event_wait(number);
      },
      limit, milliseconds(1));
}

// Sends nothing once the daemon has been reaped, since its number may have been given to another
// process.
void daemon_process::signal(int number) {
  if (pid_ > 0 && status_.kind == exit_status::RUNNING) {
    (void)kill(pid_, number);
  }
}

exit_status daemon_process::status() {
  if (pid_ > 0 && status_.kind == exit_status::RUNNING) {
    int raw = 0;
    // Returns 0 while the daemon runs. The exit status can be fetched only once, so it is stored
    // in status_ and later calls return it from there.
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = exit_status::from_wait(raw);
    }
  }
  return status_;
}

exit_status daemon_process::wait_exit(deadline limit) {
  while (status().kind == exit_status::RUNNING && !limit.passed()) {
    if (pidfd_ != -1) {
      // A pidfd becomes readable when its process ends, so the wait is over at once and not at the
      // next look.
      pollfd ready{pidfd_, POLLIN, 0};
      (void)poll(&ready, 1, limit.poll_timeout(100));
    } else {
      usleep(1000);
    }
  }
  return status();
}

// Asks with SIGTERM first and uses SIGKILL only when the limit has passed. The returned status
// shows which of the two ended the daemon.
exit_status daemon_process::stop(deadline limit) {
  signal(SIGTERM);
  if (wait_exit(limit).kind == exit_status::RUNNING) {
    signal(SIGKILL);
    (void)wait_exit(deadline());
  }
  return status();
}

void daemon_process::collect() {
  char buffer[65536];
  // Pointers to the members, so that the loop can add to the text and mark the descriptor as
  // closed. Both streams are emptied each time; a full pipe that nobody reads would block the
  // daemon.
  for (auto [fd, text] :
       {std::pair{&out_fd_, &out_text_}, std::pair{&err_fd_, &err_text_}}) {
    while (*fd != -1) {
      ssize_t got = read(*fd, buffer, sizeof buffer);
      if (got > 0) {
        text->append(buffer, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        // Only the end of the stream closes the descriptor. When there is just no data for now, it
        // stays open for the next call.
        if (got == 0) {
          close(*fd);
          *fd = -1;
        }
        break;
      }
    }
  }
}

const std::string& daemon_process::stderr_text() {
  collect();
  return err_text_;
}

const std::string& daemon_process::stdout_text() {
  collect();
  return out_text_;
}

bool daemon_process::wait_stderr(std::string_view text, deadline limit) {
  return wait_until(
      [&] { return stderr_text().find(text) != std::string::npos; }, limit,
      milliseconds(1));
}

// `fd` has to be a reference to out_fd_ or err_fd_: collect() sets that member to -1 at the end of
// the stream, and this is what ends the loop. At the deadline the text read so far is returned.
const std::string& daemon_process::read_to_eof(int& fd, std::string& text,
                                               deadline limit) {
  while (fd != -1 && !limit.passed()) {
    pollfd ready{fd, POLLIN, 0};
    (void)poll(&ready, 1, limit.poll_timeout(100));
    collect();
  }
  return text;
}

const std::string& daemon_process::stderr_to_eof(deadline limit) {
  return read_to_eof(err_fd_, err_text_, limit);
}

const std::string& daemon_process::stdout_to_eof(deadline limit) {
  return read_to_eof(out_fd_, out_text_, limit);
}

std::vector<int> daemon_process::fds() const { return open_fds(pid_); }

std::vector<pid_t> daemon_process::children() const {
  return children_of(pid_);
}

std::vector<pid_t> daemon_process::descendants() const {
  return descendants_of(pid_);
}

// Lowers the daemon's descriptor limit so that it can open just `spare` more. With 0, 1, 2 and 5
// in use and a spare of 2, the free numbers 3 and 4 are passed over, 6 becomes the limit, and 3
// and 4 can still be opened.
bool daemon_process::allow_more_fds(std::size_t spare) {
  // A descriptor limit of L allows the numbers 0 to L - 1, so L is the
  // number of the first free descriptor that must stay out of reach.
  auto in_use = fds();
  std::set<int> used(in_use.begin(), in_use.end());
  rlim_t limit = 0;
  std::size_t free_seen = 0;
  for (int fd = 0;; ++fd) {
    if (used.count(fd) != 0) continue;
    if (free_seen++ == spare) {
      limit = static_cast<rlim_t>(fd);
      break;
    }
  }
  rlimit old;
  if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &old) != 0) return false;
  // Only the first call saves the limit, so repeated calls still lead back to the original one.
  if (!saved_fd_limit_) saved_fd_limit_ = old;
  // The hard limit stays as it is, so that the soft one can be raised again later.
  rlimit lowered{limit, old.rlim_max};
  return prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

bool daemon_process::restore_fd_limit() {
  if (!saved_fd_limit_) return true;
  return prlimit(pid_, RLIMIT_NOFILE, &*saved_fd_limit_, nullptr) == 0;
}

// Finds the daemon's own descriptor by comparing inodes, because its number is not known. Returns
// -1 when nobody listens at the path or the listener belongs to another process.
int daemon_process::listener_fd() const {
  auto listening = listening_inodes(options_.socket_path);
  if (listening.empty()) return -1;
  for (int fd : fds()) {
    if (listening.count(socket_inode(pid_, fd)) != 0) return fd;
  }
  return -1;
}

// The copy refers to the same listening socket and keeps it open even after the daemon has ended.
// The caller has to close it.
int daemon_process::duplicate_listener() const {
  if (pidfd_ == -1) return -1;
  int fd = listener_fd();
  return fd == -1 ? -1 : pidfd_getfd(pidfd_, fd);
}

std::string daemon_process::describe() {
  // The namespace is written out because the member of the same name hides the free function.
  std::string text = "daemon " + options_.binary + " pid " +
                     std::to_string(pid_) + ": " + harness::describe(status());
  if (!start_error_.empty()) text += "\n  start error: " + start_error_;
  text += "\n  stderr: \"" + printable(stderr_text(), 4000) + "\"";
  text += "\n  stdout: \"" + printable(stdout_text(), 4000) + "\"";
  return text;
}

}  // namespace harness
