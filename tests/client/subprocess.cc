// Spawning, waiting for and capturing child programs in tests.
#include "subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Starts a program with fork and execve, then gathers its output and exit status within a time
// limit. run() does it all: it turns on the three pipes, calls spawn(), feeds and drains them
// together, and finishes with wait_exit() or kill_and_reap(). The same steps can be taken singly,
// in which case the caller must close the pipe ends in `child` and reap the process. Each deadline
// is turned into a fixed end point on the steady clock, so retries after an interrupted call do
// not extend it.
extern char** environ;

namespace brindle_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever". Once the end has
// passed the result is 0, which still lets poll report data that is ready.
int remaining_ms(clock_type::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      end - clock_type::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test helper: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void make_pipe(int ends[2]) {
  // Close-on-exec removes the child's spare copies of both ends at exec. A child that kept the
  // write end of its own standard input would never read end of file there.
  if (pipe2(ends, O_CLOEXEC) != 0) die("pipe2");
}

// Reads until `want` bytes, end of file (sets *eof) or the deadline.
std::string read_bytes(int fd, std::size_t want,
                       std::chrono::milliseconds deadline, bool* eof) {
  const auto end = clock_type::now() + deadline;
  std::string data;
  char buffer[65536];
  while (data.size() < want) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, remaining_ms(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Never asks for more than is still wanted, so bytes beyond `want` stay in the pipe for the
    // next reader.
    const std::size_t room = std::min(sizeof buffer, want - data.size());
    const ssize_t n = read(fd, buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) *eof = true;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
  double scale = BRINDLECASTER_TEST_TIME_SCALE;
  if (const char* text = std::getenv("BRINDLECASTER_TEST_TIME_SCALE")) {
    // atof gives 0 for text that is not a number, so such a value, like zero or a negative one,
    // leaves the build's scale in force. With 2.5, 100 ms become 250 ms.
    const double value = std::atof(text);
    if (value > 0) scale = value;
  }
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(base.count() * scale));
}

child spawn(const spawn_options& options) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // The name keeps its equals sign, so an added "HOME=/tmp" replaces "HOME=/root" but leaves
    // "HOMEPAGE=x" alone.
    const auto name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& added : options.environment) {
      if (added.compare(0, name.size(), name) == 0) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(text);
  }
  for (const auto& added : options.environment) env_strings.push_back(added);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete; growing it later could move the strings
  // and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = options.argv;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (options.pipe_stdin) make_pipe(in);
  if (options.pipe_stdout) make_pipe(out);
  if (options.pipe_stderr) make_pipe(err);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) die("open /dev/null");
  const int parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent process reveals that, and the child leaves by itself.
    if (getppid() != parent) _exit(126);
    const int source[3] = {options.pipe_stdin      ? in[0]
                           : options.stdin_fd >= 0 ? options.stdin_fd
                                                   : null_fd,
                           options.pipe_stdout      ? out[1]
                           : options.stdout_fd >= 0 ? options.stdout_fd
                                                    : null_fd,
                           options.pipe_stderr      ? err[1]
                           : options.stderr_fd >= 0 ? options.stderr_fd
                                                    : null_fd};
    for (int fd = 0; fd < 3; ++fd) {
      if (source[fd] == fd) {
        // Already in place: only the close-on-exec flag must go.
        fcntl(fd, F_SETFD, 0);
      } else if (dup2(source[fd], fd) < 0) {
        _exit(126);
      }
    }
    // The test's own signal dispositions must not leak into the child.
    signal(SIGPIPE, SIG_DFL);
    if (options.run_as) {
      const gid_t gid = static_cast<gid_t>(*options.run_as);
      // Groups go first: after setuid to an ordinary user the process may no longer change them.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
          setuid(*options.run_as) != 0) {
        _exit(126);
      }
    }
    // execve does not search PATH, so argv[0] has to be a path. A failed exec shows up as exit
    // status 127, a failed setup step as 126.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  child result;
  result.pid = pid;
  if (options.pipe_stdin) {
    close(in[0]);
    result.stdin_fd = in[1];
  }
  if (options.pipe_stdout) {
    // While the parent held this write end, reading the child's output would never reach end of
    // file, even after the child had exited.
    close(out[1]);
    result.stdout_fd = out[0];
  }
  if (options.pipe_stderr) {
    close(err[1]);
    result.stderr_fd = err[0];
  }
  return result;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds deadline) {
  const auto end = clock_type::now() + deadline;
  for (;;) {
    int status = 0;
    // Checked before the deadline, so even a limit of zero collects a child that has already
    // ended.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (done < 0 && errno != EINTR) die("waitpid");
    if (clock_type::now() >= end) return std::nullopt;
    usleep(2000);
  }
}

void kill_and_reap(pid_t pid) {
  // To kill, 0 means the caller's own process group and -1 every process it may signal, so an
  // unset pid must not get that far.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string read_until_eof(int fd, std::chrono::milliseconds deadline,
                           bool* complete) {
  bool eof = false;
  std::string data =
      read_bytes(fd, static_cast<std::size_t>(-1), deadline, &eof);
  if (complete != nullptr) *complete = eof;
  return data;
}

std::string read_some(int fd, std::size_t want,
                      std::chrono::milliseconds deadline) {
  bool eof = false;
  return read_bytes(fd, want, deadline, &eof);
}

run_result run(const spawn_options& options, const std::string& input,
               std::chrono::milliseconds deadline) {
  spawn_options piped = options;
  piped.pipe_stdin = true;
  piped.pipe_stdout = true;
  piped.pipe_stderr = true;
  const child c = spawn(piped);
  const auto end = clock_type::now() + deadline;
  run_result result;
  std::size_t written = 0;
  int in = c.stdin_fd;
  // Closing at once gives the child an immediate end of file on standard input.
  if (input.empty()) {
    close(in);
    in = -1;
  } else {
    // A blocking write could stall on a full pipe while the child is itself stuck writing output
    // that nobody reads; non-blocking writes let the loop serve both directions.
    fcntl(in, F_SETFL, O_NONBLOCK);
  }
  int outs[2] = {c.stdout_fd, c.stderr_fd};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  while ((outs[0] >= 0 || outs[1] >= 0) && clock_type::now() < end) {
    // Finished streams are set to -1, which poll skips, reporting no events for them. The loop
    // ends once both outputs are closed, even if some input was never taken.
    pollfd fds[3] = {
        {outs[0], POLLIN, 0}, {outs[1], POLLIN, 0}, {in, POLLOUT, 0}};
    const int ready = poll(fds, 3, remaining_ms(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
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
  // Only what is left of the same deadline is spent here, so the reading and the wait together
  // stay within one limit.
  result.status =
      wait_exit(c.pid, std::chrono::milliseconds(remaining_ms(end)));
  if (!result.status) kill_and_reap(c.pid);
  return result;
}

temp_dir::temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "brindle-test-XXXXXX").string();
  // mkdtemp creates the directory and writes the chosen name over the X's, which is why it needs a
  // modifiable string.
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // The overload with an error code reports failures without throwing, as a destructor must not
  // let an exception out.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace brindle_test
