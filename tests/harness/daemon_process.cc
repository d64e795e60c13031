// Starting, watching and stopping one daemon process.
#include "harness/daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include "internal.h"

extern char** environ;

namespace harness {

namespace {

using internal::errno_text;

int pidfd_open(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_getfd(int pidfd, int fd) {
  return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

// The inodes of the sockets among `pid`'s descriptors.
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  for (int fd : open_fds(pid)) {
    std::string link =
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[128];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

// Whether one of `pid`'s sockets listens at the socket path: a line of
// /proc/net/unix with that path, the listening flag and one of its inodes.
bool listens(pid_t pid) {
  auto inodes = socket_inodes(pid);
  if (inodes.empty()) return false;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);                    // the header
  constexpr unsigned long ACCEPTING = 0x10000;  // __SO_ACCEPTCON
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, path;
    unsigned long inode = 0;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >>
          inode >> path)) {
      continue;
    }
    if (path == DAEMON_SOCKET_PATH &&
        (std::strtoul(flags.c_str(), nullptr, 16) & ACCEPTING) != 0 &&
        inodes.count(inode) != 0) {
      return true;
    }
  }
  return false;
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

// Runs in the forked child: only system calls from here to the exec, with
// everything built beforehand.
// Writes `pid` in decimal over the run of '0's that ends `entry`.
void write_pid(char* entry, pid_t pid) {
  char* end = entry + std::strlen(entry);
  char* digit = end;
  do {
    *--digit = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  // Close the gap so the value is the number alone.
  char* value = std::strchr(entry, '=') + 1;
  std::memmove(value, digit, static_cast<std::size_t>(end - digit) + 1);
}

[[noreturn]] void exec_child(const daemon_options& options, char** argv,
                             char** envp, char* listen_pid, int null_fd,
                             int out_fd, int err_fd, int report_fd,
                             const sigset_t& blocked) {
  (void)setpgid(0, 0);
  (void)dup2(null_fd, STDIN_FILENO);
  (void)dup2(out_fd, STDOUT_FILENO);
  (void)dup2(err_fd, STDERR_FILENO);
  for (int fd : options.closed_fds) (void)close(fd);
  // Whatever this process inherited itself (from a shell, from ctest) is
  // not the daemon's to pass on to its commands.
  (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (options.handed_fd != -1) {
    // dup2 clears close-on-exec on descriptor 3, unless it is the same one.
    if (options.handed_fd == 3) {
      (void)fcntl(3, F_SETFD, 0);
    } else {
      (void)dup2(options.handed_fd, 3);
    }
    write_pid(listen_pid, getpid());
  }

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    (void)sigaction(number, &action, nullptr);
  }
  action.sa_handler = SIG_IGN;
  for (int number : options.ignored_signals) {
    (void)sigaction(number, &action, nullptr);
  }
  (void)sigprocmask(SIG_SETMASK, &blocked, nullptr);

  (void)umask(options.umask);
  for (auto [resource, value] : options.limits) {
    rlimit limit{value, value};
    (void)setrlimit(resource, &limit);
  }
  for (const auto& [resource, limit] : options.soft_limits) {
    (void)setrlimit(resource, &limit);
  }
  int error = 0;
  if (chdir(options.working_directory.c_str()) != 0) error = errno;
  if (error == 0 && options.uid) {
    uid_t uid = *options.uid;
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      error = errno;
    }
  }
  // A test process that dies takes its daemon along.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (error == 0) {
    execve(argv[0], argv, envp);
    error = errno;
  }
  (void)!write(report_fd, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::string daemon_binary() {
  const char* path = std::getenv("BRINDLECASTER_DAEMON");
  if (path != nullptr && *path != '\0') return path;
#ifdef BRINDLECASTER_DAEMON_BINARY
  return BRINDLECASTER_DAEMON_BINARY;
#else
  return "brindlecaster";
#endif
}

daemon_process::daemon_process(daemon_options options)
    : options_(std::move(options)) {
  if (options_.uid && options_.own_socket_directory &&
      !give_socket_directory_to(*options_.uid, *options_.uid)) {
    start_error_ = errno_text("chown " + socket_directory());
    status_ = exit_status::code(127);
    return;
  }
  std::vector<std::string> words{options_.binary};
  words.insert(words.end(), options_.arguments.begin(),
               options_.arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_copy;
  if (options_.environment) {
    environment_copy = *options_.environment;
  } else if (options_.handed_fd != -1) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      environment_copy.emplace_back(*entry);
    }
  }
  char* listen_pid = nullptr;
  if (options_.handed_fd != -1) {
    // Room for any pid, filled in by the child.
    environment_copy.push_back("LISTEN_PID=0000000000000000000000");
    environment_copy.push_back("LISTEN_FDS=" + options_.listen_fds);
    environment_copy.push_back("LISTEN_FDNAMES=brindlecaster.socket");
  }
  std::vector<char*> envp;
  for (auto& entry : environment_copy) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (options_.handed_fd != -1) listen_pid = envp[envp.size() - 4];
  bool own_environment = options_.environment || options_.handed_fd != -1;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int number : options_.blocked_signals) sigaddset(&blocked, number);

  int out[2], err[2], report[2];
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd == -1 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    start_error_ = errno_text("pipe2");
    status_ = exit_status::code(127);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    exec_child(options_, argv.data(), own_environment ? envp.data() : environ,
               listen_pid, null_fd, out[1], err[1], report[1], blocked);
  }
  int fork_error = errno;
  close(null_fd);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  (void)fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  (void)fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  if (pid_ == -1) {
    errno = fork_error;
    start_error_ = errno_text("fork");
    status_ = exit_status::code(127);
    close(report[0]);
    return;
  }
  pidfd_ = pidfd_open(pid_);
  // The report pipe closes at a successful exec; otherwise it carries the
  // child's errno.
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == sizeof error) {
    errno = error;
    start_error_ = errno_text("exec " + options_.binary);
  }
}

daemon_process::~daemon_process() {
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
      [this] { return status().kind == exit_status::RUNNING && listens(pid_); },
      limit, milliseconds(1));
}

bool daemon_process::wait_handlers(deadline limit) {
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
        if (process_state(pid_) != 'S') return false;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
        long number = -1;
        return (in >> number) && is_event_wait(number);
      },
      limit, milliseconds(1));
}

void daemon_process::signal(int number) {
  if (pid_ > 0 && status_.kind == exit_status::RUNNING) {
    (void)kill(pid_, number);
  }
}

exit_status daemon_process::status() {
  if (pid_ > 0 && status_.kind == exit_status::RUNNING) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = exit_status::from_wait(raw);
    }
  }
  return status_;
}

exit_status daemon_process::wait_exit(deadline limit) {
  while (status().kind == exit_status::RUNNING && !limit.passed()) {
    if (pidfd_ != -1) {
      pollfd ready{pidfd_, POLLIN, 0};
      (void)poll(&ready, 1, limit.poll_timeout(100));
    } else {
      usleep(1000);
    }
  }
  return status();
}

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
  for (auto [fd, text] :
       {std::pair{&out_fd_, &out_text_}, std::pair{&err_fd_, &err_text_}}) {
    while (*fd != -1) {
      ssize_t got = read(*fd, buffer, sizeof buffer);
      if (got > 0) {
        text->append(buffer, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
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
  if (!saved_fd_limit_) saved_fd_limit_ = old;
  rlimit lowered{limit, old.rlim_max};
  return prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

bool daemon_process::restore_fd_limit() {
  if (!saved_fd_limit_) return true;
  return prlimit(pid_, RLIMIT_NOFILE, &*saved_fd_limit_, nullptr) == 0;
}

int daemon_process::duplicate_listener() const {
  if (pidfd_ == -1) return -1;
  for (int fd : fds()) {
    int copy = pidfd_getfd(pidfd_, fd);
    if (copy == -1) continue;
    int accepting = 0;
    socklen_t size = sizeof accepting;
    sockaddr_un address;
    socklen_t address_size = sizeof address;
    if (getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
        accepting != 0 &&
        getsockname(copy, reinterpret_cast<sockaddr*>(&address),
                    &address_size) == 0 &&
        address.sun_family == AF_UNIX &&
        std::strcmp(address.sun_path, DAEMON_SOCKET_PATH) == 0) {
      return copy;
    }
    close(copy);
  }
  return -1;
}

std::string daemon_process::describe() {
  std::string text = "daemon " + options_.binary + " pid " +
                     std::to_string(pid_) + ": " + harness::describe(status());
  if (!start_error_.empty()) text += "\n  start error: " + start_error_;
  text += "\n  stderr: \"" + printable(stderr_text(), 4000) + "\"";
  text += "\n  stdout: \"" + printable(stdout_text(), 4000) + "\"";
  return text;
}

}  // namespace harness
