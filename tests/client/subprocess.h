// Running programs from the client and end-to-end tests: spawning with
// chosen standard descriptors, bounded waits, and whole-run capture.
//
// Every wait takes a deadline that the caller has already passed through
// `scaled`, so slow (sanitizer) builds get proportionally more time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brindle_test {

// `base` multiplied by BRINDLECASTER_TEST_TIME_SCALE (environment variable
// first, else the build's value).
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

struct spawn_options {
  std::vector<std::string> argv;
  // NAME=VALUE entries added to (or replacing in) the inherited environment.
  std::vector<std::string> environment;
  // Each standard descriptor is a new pipe when set, else /dev/null, unless
  // a descriptor of the caller's is given (it is duplicated into place).
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // When set, the child drops to this user and group before exec.
  std::optional<uid_t> run_as;
};

// A started child. The pipe ends that the test holds are close-on-exec.
struct child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, when piped
  int stdout_fd = -1;  // read end, when piped
  int stderr_fd = -1;  // read end, when piped
};

// Starts the program; the child dies with the test process. Aborts the test
// program when fork or exec fails.
child spawn(const spawn_options& options);

// The child's exit status, 128 + N when signal N ended it, or nothing when
// the deadline passed first (the child is then still running).
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds deadline);

// SIGKILL and reap; for children left over after a failed check.
void kill_and_reap(pid_t pid);

// Reads until end of file or the deadline; `complete` tells which.
std::string read_until_eof(int fd, std::chrono::milliseconds deadline,
                           bool* complete = nullptr);

// Reads until `want` bytes have arrived, end of file or the deadline.
std::string read_some(int fd, std::size_t want,
                      std::chrono::milliseconds deadline);

struct run_result {
  std::optional<int> status;  // nothing: killed at the deadline
  std::string out;
  std::string err;
};

// Runs to completion with `input` on standard input and both outputs
// captured; a child still running at the deadline is killed.
run_result run(const spawn_options& options, const std::string& input,
               std::chrono::milliseconds deadline);

// A fresh directory under the test temporary directory, removed with its
// contents by the destructor.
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

}  // namespace brindle_test
