// Running a program from a test: the one fork and exec of the harness,
// with chosen standard descriptors, environment, limits, identity and
// signal state; bounded reads of what it writes; and whole-run capture.
// The daemon, the client and the end-to-end tests' servers all start here.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/process.h"
#include "harness/timing.h"

namespace harness {

struct spawn_options {
  std::vector<std::string> argv{};
  // The whole environment ("NAME=value"); none means this process's own.
  std::optional<std::vector<std::string>> environment{};
  // "NAME=value" entries added to, or replacing in, that environment.
  std::vector<std::string> extra_environment{};
  // Each standard descriptor is a new pipe when asked for, else the
  // caller's descriptor when one is given (duplicated into place), else
  // /dev/null.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Of 0, 1 and 2: closed in the program instead.
  std::vector<int> closed_fds{};
  // setrlimit(resource, {value, value}) before the exec.
  std::vector<std::pair<int, rlim_t>> limits{};
  // setrlimit(resource, {soft, hard}) before the exec, after `limits`.
  std::vector<std::pair<int, rlimit>> soft_limits{};
  // A descriptor of the caller's that the program gets as descriptor 3.
  int handed_fd = -1;
  // When set, this environment variable holds the program's own pid
  // ("LISTEN_PID" for a hand-over as a service manager makes it).
  std::string own_pid_variable{};
  // Runs as this uid, with gid = uid and no supplementary groups.
  std::optional<uid_t> uid{};
  // With `uid`: keeps CAP_SETUID and CAP_SETGID as ambient capabilities,
  // and nothing else, as the packaged service's unit gives them.
  bool switch_capabilities = false;
  // Descriptors of the caller's that the program inherits under other
  // numbers ({from, to}), without close-on-exec: what a careless parent
  // leaves open.
  std::vector<std::pair<int, int>> inherited_fds{};
  // The program starts with these blocked, and these ignored; every other
  // signal has its default disposition.
  std::vector<int> blocked_signals{};
  std::vector<int> ignored_signals{};
  std::optional<mode_t> umask{};
  // Empty: this process's own.
  std::string working_directory{};
  // Leads a process group of its own, so that killpg reaches what it
  // starts.
  bool own_process_group = false;
};

// A started program. The pipe ends the test holds are close-on-exec.
struct child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, when piped
  int stdout_fd = -1;  // read end, when piped
  int stderr_fd = -1;  // read end, when piped
  // Why fork or exec failed ("exec PATH: reason"); empty when the program
  // runs. After a failed exec the child has exited with status 127 and is
  // still to be reaped.
  std::string error;
};

// Starts the program; it holds no descriptor of this process's but its
// standard ones, and dies with this process. Returns at once.
child spawn(const spawn_options& options);

// Kills with SIGKILL and reaps; for children left over after a failure.
void kill_and_reap(pid_t pid);

// Reads `fd` until end of file or `limit`; `complete` tells which came.
std::string read_fd_to_eof(int fd, deadline limit = deadline(),
                           bool* complete = nullptr);
// Reads until `want` bytes have arrived, end of file or `limit`.
std::string read_fd_some(int fd, std::size_t want, deadline limit = deadline());

struct run_result {
  exit_status status;  // RUNNING: killed at the deadline
  std::string out;
  std::string err;
};

// Runs to completion with `input` on standard input and both outputs
// captured; a program still running at `limit` is killed.
run_result run(const spawn_options& options, const std::string& input,
               deadline limit = deadline());

// A fresh directory under the system's temporary directory, removed with
// its contents by the destructor.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file, empty when it cannot be read.
std::string file_text(const std::string& path);

}  // namespace harness
