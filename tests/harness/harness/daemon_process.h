// One run of the daemon binary as it ships: started with a chosen
// environment, limits, standard descriptors, identity and signal state,
// watched from outside, and stopped and reaped.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/timing.h"

namespace harness {

// The daemon binary this harness was built with; BRINDLECASTER_DAEMON in the
// environment overrides it.
std::string daemon_binary();
// The gateway binary this harness was built with; BRINDLECASTER_GATEWAY in
// the environment overrides it.
std::string gateway_binary();

struct daemon_options {
  std::string binary = daemon_binary();
  std::vector<std::string> arguments{};
  // The whole environment ("NAME=value"); none means this process's own.
  std::optional<std::vector<std::string>> environment{};
  // setrlimit(resource, {value, value}) before the exec.
  std::vector<std::pair<int, rlim_t>> limits{};
  // Of 0, 1 and 2: closed instead of being /dev/null (0) or captured (1, 2).
  std::vector<int> closed_fds{};
  // Runs as this uid (and gid = uid). Needs sandbox::can_switch_uid().
  std::optional<uid_t> uid{};
  // With `uid`: hand the socket directory to that user so that it can bind.
  bool own_socket_directory = true;
  // The daemon starts with these blocked, and these ignored; every other
  // signal has its default disposition.
  std::vector<int> blocked_signals{};
  std::vector<int> ignored_signals{};
  mode_t umask = 022;
  std::string working_directory = "/";
  // setrlimit(resource, {soft, hard}) before the exec, after `limits`.
  std::vector<std::pair<int, rlimit>> soft_limits{};
  // A descriptor handed to the daemon as descriptor 3 the way a service
  // manager does it: LISTEN_PID set to the daemon's own pid, LISTEN_FDS to
  // `listen_fds` and LISTEN_FDNAMES to "brindlecaster.socket", added to the
  // environment. The caller keeps its own descriptor.
  int handed_fd = -1;
  std::string listen_fds = "1";
  // Where the program listens, which wait_listening() and listener_fd()
  // look for: the daemon's socket, or the gateway's.
  std::string socket_path = DAEMON_SOCKET_PATH;
};

// The daemon leads a process group of its own, which its commands join,
// so that the harness can kill all of them at once.
class daemon_process {
 public:
  // Starts the daemon (fork and exec) and returns at once. A failure to
  // start shows in start_error() and in the status.
  explicit daemon_process(daemon_options options = {});
  // Kills the daemon and its process group when it still runs, and reaps.
  ~daemon_process();
  daemon_process(const daemon_process&) = delete;
  daemon_process& operator=(const daemon_process&) = delete;

  pid_t pid() const { return pid_; }
  const daemon_options& options() const { return options_; }
  // Why fork or exec failed; empty when the daemon started.
  const std::string& start_error() const { return start_error_; }

  // Waits until the daemon holds a bound, listening socket at the socket
  // path. False when it exits first or the deadline passes.
  bool wait_listening(deadline limit = deadline());
  // Waits until SIGINT, SIGTERM and SIGQUIT have handlers.
  bool wait_handlers(deadline limit = deadline());
  // Waits until the daemon sleeps in its event wait.
  bool wait_idle(deadline limit = deadline());

  void signal(int number);
  // Waits for the daemon to end and reaps it; RUNNING when the deadline
  // passes first. Once it has ended, returns the same status again.
  exit_status wait_exit(deadline limit = deadline());
  // The status if the daemon has ended, without waiting.
  exit_status status();
  // SIGTERM, then SIGKILL if it has not ended by `limit`; reaps.
  exit_status stop(deadline limit = deadline());

  // Everything the daemon (and the commands, which share its standard
  // error) wrote to standard error and output so far.
  const std::string& stderr_text();
  const std::string& stdout_text();
  // Waits until standard error contains `text`.
  bool wait_stderr(std::string_view text, deadline limit = deadline());
  // Reads standard error (output) until every writer has closed it.
  const std::string& stderr_to_eof(deadline limit = deadline());
  const std::string& stdout_to_eof(deadline limit = deadline());

  // Its open descriptors, children and all descendants, from /proc.
  std::vector<int> fds() const;
  std::size_t fd_count() const { return fds().size(); }
  std::vector<pid_t> children() const;
  std::vector<pid_t> descendants() const;

  // Lowers the daemon's descriptor limit (prlimit) so that it can open
  // exactly `spare` more descriptors; restore_fd_limit() undoes it.
  bool allow_more_fds(std::size_t spare);
  bool restore_fd_limit();

  // The daemon's descriptor of its socket listening at the socket path,
  // -1 when it has none: the one way the harness finds the listener.
  int listener_fd() const;
  // A duplicate, in this process, of that socket (the same open socket,
  // through pidfd_getfd); -1 when not found. The caller closes it.
  int duplicate_listener() const;

  // pid, status, standard error and output: for failure reports.
  std::string describe();

 private:
  void collect();
  const std::string& read_to_eof(int& fd, std::string& text, deadline limit);

  daemon_options options_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_text_;
  std::string err_text_;
  std::string start_error_;
  exit_status status_;
  std::optional<rlimit> saved_fd_limit_;
};

}  // namespace harness
