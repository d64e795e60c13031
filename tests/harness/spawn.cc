// The fork and exec of every program a test starts, and reading what it
// writes.
#include "harness/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "internal.h"

extern char** environ;

namespace harness {

namespace {

using internal::errno_text;

std::vector<std::string> environment_of(const spawn_options& options) {
  std::vector<std::string> entries;
  if (options.environment) {
    entries = *options.environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
    }
  }
  for (const auto& added : options.extra_environment) {
    const std::string_view name(added.data(), added.find('=') + 1);
    std::erase_if(entries, [&](const std::string& entry) {
      return std::string_view(entry).substr(0, name.size()) == name;
    });
    entries.push_back(added);
  }
  return entries;
}

// Writes `pid` in decimal over the run of '0's that ends `entry`, and
// closes the gap, so that the value is the number alone. In the child,
// which cannot allocate.
void write_pid(char* entry, pid_t pid) {
  char* end = entry + std::strlen(entry);
  char* digit = end;
  do {
    *--digit = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  char* value = std::strchr(entry, '=') + 1;
  std::memmove(value, digit, static_cast<std::size_t>(end - digit) + 1);
}

// Makes `from` the descriptor `to` for the exec: dup2 clears close-on-exec
// on the copy, and a descriptor already in place only loses the flag.
// Returns 0 or the errno. In the child.
int place_fd(int from, int to) {
  if (from == to) return fcntl(to, F_SETFD, 0) == 0 ? 0 : errno;
  return dup2(from, to) == to ? 0 : errno;
}

// After a change from root to another uid with PR_SET_KEEPCAPS: makes
// CAP_SETUID and CAP_SETGID effective, permitted, inheritable and ambient,
// and drops every other capability. Returns 0 or the errno. In the child.
int keep_switch_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  std::uint32_t two = (1U << CAP_SETUID) | (1U << CAP_SETGID);
  data[0].effective = data[0].permitted = data[0].inheritable = two;
  if (syscall(SYS_capset, &header, data) != 0) return errno;
  for (int cap : {CAP_SETUID, CAP_SETGID}) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      return errno;
    }
  }
  return 0;
}

// Runs in the forked child: only system calls from here to the exec, with
// everything built beforehand; `_exit`, so that no exit routine of the
// test runs in the child.
[[noreturn]] void exec_child(const spawn_options& options, char** argv,
                             char** envp, char* own_pid, const int (&source)[3],
                             int report_fd, const sigset_t& blocked,
                             pid_t parent) {
  if (options.own_process_group) (void)setpgid(0, 0);
  int error = 0;
  for (int fd = 0; fd < 3 && error == 0; ++fd) error = place_fd(source[fd], fd);
  for (int fd : options.closed_fds) (void)close(fd);
  // Whatever this process inherited itself (from a shell, from ctest) is
  // not the program's to pass on.
  (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (options.handed_fd != -1 && error == 0) {
    error = place_fd(options.handed_fd, 3);
  }
  for (auto [from, to] : options.inherited_fds) {
    if (error == 0) error = place_fd(from, to);
  }
  if (own_pid != nullptr) write_pid(own_pid, getpid());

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

  if (options.umask) (void)umask(*options.umask);
  for (auto [resource, value] : options.limits) {
    rlimit limit{value, value};
    (void)setrlimit(resource, &limit);
  }
  for (const auto& [resource, limit] : options.soft_limits) {
    (void)setrlimit(resource, &limit);
  }
  if (error == 0 && !options.working_directory.empty() &&
      chdir(options.working_directory.c_str()) != 0) {
    error = errno;
  }
  if (error == 0 && options.uid) {
    uid_t uid = *options.uid;
    if (options.switch_capabilities) (void)prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      error = errno;
    }
    if (error == 0 && options.switch_capabilities) {
      error = keep_switch_capabilities();
    }
  }
  // A test process that dies takes the program along. Set after the
  // identity change, which clears it.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (error == 0) {
    execve(argv[0], argv, envp);
    error = errno;
  }
  (void)!write(report_fd, &error, sizeof error);
  _exit(127);
}

// Reads until `want` bytes, end of file (sets *eof) or the deadline.
std::string read_bytes(int fd, std::size_t want, deadline limit, bool* eof) {
  std::string data;
  char buffer[65536];
  while (data.size() < want) {
    pollfd ready{fd, POLLIN, 0};
    const int n = poll(&ready, 1, limit.poll_timeout());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !limit.passed()) continue;
    if (n <= 0) break;
    const std::size_t room = std::min(sizeof buffer, want - data.size());
    const ssize_t got = read(fd, buffer, room);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) *eof = true;
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

}  // namespace

child spawn(const spawn_options& options) {
  child result;
  std::vector<std::string> words = options.argv;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_of(options);
  if (!options.own_pid_variable.empty()) {
    // Room for any pid, filled in by the child.
    environment.push_back(options.own_pid_variable + "=0000000000000000000000");
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  char* own_pid = options.own_pid_variable.empty() ? nullptr : envp.back();
  envp.push_back(nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int number : options.blocked_signals) sigaddset(&blocked, number);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int report[2] = {-1, -1};
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  bool made = null_fd != -1 && pipe2(report, O_CLOEXEC) == 0 &&
              (!options.pipe_stdin || pipe2(in, O_CLOEXEC) == 0) &&
              (!options.pipe_stdout || pipe2(out, O_CLOEXEC) == 0) &&
              (!options.pipe_stderr || pipe2(err, O_CLOEXEC) == 0);
  auto close_all = [&] {
    for (int fd : {null_fd, in[0], in[1], out[0], out[1], err[0], err[1],
                   report[0], report[1]}) {
      if (fd != -1) close(fd);
    }
  };
  if (!made) {
    result.error = errno_text("pipe2");
    close_all();
    return result;
  }
  auto pick = [null_fd](bool piped, int piped_end, int given) {
    return piped ? piped_end : given >= 0 ? given : null_fd;
  };
  const int source[3] = {pick(options.pipe_stdin, in[0], options.stdin_fd),
                         pick(options.pipe_stdout, out[1], options.stdout_fd),
                         pick(options.pipe_stderr, err[1], options.stderr_fd)};
  const pid_t parent = getpid();
  result.pid = fork();
  if (result.pid == 0) {
    exec_child(options, argv.data(), envp.data(), own_pid, source, report[1],
               blocked, parent);
  }
  const int fork_error = errno;
  // The ends the program holds, and the report's write end, are its own.
  for (int* fd : {&in[0], &out[1], &err[1], &report[1]}) {
    if (*fd != -1) close(*fd);
    *fd = -1;
  }
  if (result.pid == -1) {
    errno = fork_error;
    result.error = errno_text("fork");
    close_all();
    return result;
  }
  result.stdin_fd = std::exchange(in[1], -1);
  result.stdout_fd = std::exchange(out[0], -1);
  result.stderr_fd = std::exchange(err[0], -1);
  // The report pipe closes at a successful exec; otherwise it carries the
  // child's errno.
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof error) {
    errno = error;
    result.error = errno_text("exec " + options.argv.at(0));
  }
  close_all();
  return result;
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  (void)kill(pid, SIGKILL);
  (void)reap_child(pid);
}

std::string read_fd_to_eof(int fd, deadline limit, bool* complete) {
  bool eof = false;
  std::string data = read_bytes(fd, static_cast<std::size_t>(-1), limit, &eof);
  if (complete != nullptr) *complete = eof;
  return data;
}

std::string read_fd_some(int fd, std::size_t want, deadline limit) {
  bool eof = false;
  return read_bytes(fd, want, limit, &eof);
}

run_result run(const spawn_options& options, const std::string& input,
               deadline limit) {
  spawn_options piped = options;
  piped.pipe_stdin = true;
  piped.pipe_stdout = true;
  piped.pipe_stderr = true;
  const child c = spawn(piped);
  run_result result;
  if (c.pid == -1) {
    result.status = exit_status::code(127);
    result.err = c.error;
    return result;
  }
  std::size_t written = 0;
  int in = c.stdin_fd;
  if (input.empty()) {
    close(in);
    in = -1;
  } else {
    (void)fcntl(in, F_SETFL, O_NONBLOCK);
  }
  int outs[2] = {c.stdout_fd, c.stderr_fd};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  while ((outs[0] >= 0 || outs[1] >= 0) && !limit.passed()) {
    pollfd fds[3] = {
        {outs[0], POLLIN, 0}, {outs[1], POLLIN, 0}, {in, POLLOUT, 0}};
    const int ready = poll(fds, 3, limit.poll_timeout());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(outs[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(outs[i]);
        outs[i] = -1;
      }
    }
    if (in >= 0 && fds[2].revents != 0) {
      const ssize_t n =
          write(in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) ||
          written == input.size()) {
        close(in);
        in = -1;
      }
    }
  }
  for (int fd : {outs[0], outs[1], in}) {
    if (fd >= 0) close(fd);
  }
  result.status = reap_child(c.pid, limit);
  if (result.status.kind == exit_status::RUNNING) kill_and_reap(c.pid);
  if (!c.error.empty()) result.err = c.error + "\n" + result.err;
  return result;
}

temp_dir::temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "brindle-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "harness: mkdtemp: %s\n", std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace harness
