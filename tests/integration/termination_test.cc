// Termination: the three signals that end the daemon in order, the race
// they must not lose, what other endings leave behind, and the signal state
// that commands start with.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::daemon_options;
using harness::exit_status;
using harness::log_entry;
using harness::request;
using harness::request_end;

class Termination : public harness::daemon_test {};

using harness::BIND_IN_USE;

// The preamble names the shell's pid, and `exec` keeps it as the command's
// one process; it never writes again.
constexpr char QUIET[] = "printf 'pid %s\\n\\n' $$; exec sleep 60";

pid_t pid_in(const std::string& preamble) {
  return static_cast<pid_t>(std::atol(preamble.c_str() + preamble.find(' ')));
}

std::string signal_name(int number) {
  return std::string("SIG") + sigabbrev_np(number);
}

struct ending_case {
  int signal;
  bool inherited_ignored;  // the daemon was started with it ignored
};

void PrintTo(const ending_case& c, std::ostream* out) {
  *out << signal_name(c.signal)
       << (c.inherited_ignored ? ", inherited ignored" : "");
}

class TerminationSignal : public harness::daemon_test,
                          public testing::WithParamInterface<ending_case> {};

TEST_P(TerminationSignal, EndsWithStatus0ClosingClientsAndRemovingTheSocket) {
  const ending_case c = GetParam();
  daemon_options options;
  if (c.inherited_ignored) options.ignored_signals = {c.signal};
  auto& daemon = start_daemon(options);
  ASSERT_TRUE(daemon.wait_handlers());
  std::size_t idle_fds = daemon.fd_count();

  client live = request(QUIET);
  pid_t command = pid_in(live.read_until("\n\n"));
  client pending = request("echo never >&2", request_end::KEEP_OPEN);
  // Both clients and the pipe are the daemon's before the signal.
  ASSERT_TRUE(
      harness::wait_until([&] { return daemon.fd_count() == idle_fds + 3; }));

  daemon.signal(c.signal);
  EXPECT_EQ(daemon.wait_exit(), exit_status::code(0));
  EXPECT_EQ(live.read_to_eof(), "");
  EXPECT_EQ(pending.read_to_eof(), "");
  EXPECT_FALSE(harness::socket_file().has_value());
  // The command was neither signalled nor waited for.
  EXPECT_TRUE(harness::process_alive(command));
  EXPECT_EQ(daemon.stderr_text(), "");
  EXPECT_EQ(harness::log_entries(), std::vector<log_entry>{});

  // The path is free for the next daemon at once.
  start_daemon();
  EXPECT_EQ(request("echo again").read_to_eof(), "again\n");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TerminationSignal,
    testing::Values(ending_case{SIGINT, false}, ending_case{SIGTERM, false},
                    ending_case{SIGQUIT, false}, ending_case{SIGINT, true},
                    ending_case{SIGTERM, true}, ending_case{SIGQUIT, true}),
    [](const testing::TestParamInfo<ending_case>& param) {
      return std::string(sigabbrev_np(param.param.signal)) +
             (param.param.inherited_ignored ? "_InheritedIgnored" : "");
    });

struct load_case {
  const char* name;
  int signal;
  bool inherited_blocked;  // the daemon was started with it blocked
};

void PrintTo(const load_case& c, std::ostream* out) { *out << c.name; }

class SignalUnderLoad : public harness::daemon_test,
                        public testing::WithParamInterface<load_case> {};

// Sixteen streams at full speed, each read as fast as it comes: some event
// is ready at every wait, and the signal must still end the daemon within
// one event's work instead of when the output pauses, which it never does.
TEST_P(SignalUnderLoad, EndsTheDaemonAtOnceThoughOutputNeverPauses) {
  const load_case c = GetParam();
  daemon_options options;
  if (c.inherited_blocked) options.blocked_signals = {c.signal};
  auto& daemon = start_daemon(options);
  ASSERT_TRUE(daemon.wait_handlers());
  harness::busy_readers readers(16);

  daemon.signal(c.signal);
  EXPECT_EQ(daemon.wait_exit(harness::deadline(harness::milliseconds(1000))),
            exit_status::code(0))
      << "pending signals (ShdPnd): "
      << harness::status_field(daemon.pid(), "ShdPnd").value_or("(gone)");
  EXPECT_TRUE(readers.wait_ended());
  EXPECT_FALSE(harness::socket_file().has_value());
  EXPECT_EQ(daemon.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalUnderLoad,
                         testing::Values(load_case{"INT", SIGINT, false},
                                         load_case{"TERM", SIGTERM, false},
                                         load_case{"QUIT", SIGQUIT, false},
                                         load_case{"TERM_InheritedBlocked",
                                                   SIGTERM, true}),
                         harness::case_name());

TEST_F(Termination, CommandsEndAtTheirNextWriteOnceTheDaemonHasGone) {
  // The subshell ticks until a write fails; the outer shell then reports
  // its status (141 = 128 + SIGPIPE) on the daemon's standard error.
  constexpr char DEFAULT_PIPE[] =
      "(printf 'ticking\\n\\n'; while :; do sleep 0.05; echo tick; done);"
      " echo \"ticker status $?\" >&2";
  constexpr char IGNORED_PIPE[] =
      "trap '' PIPE; printf 'pid %s\\n\\n' $$;"
      " while :; do sleep 0.05; echo tick || echo 'write failed' >&2; done";
  auto& daemon = start_daemon();
  client dying = request(DEFAULT_PIPE);
  client enduring = request(IGNORED_PIPE);
  dying.read_until("\n\n");
  pid_t survivor = pid_in(enduring.read_until("\n\n"));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), exit_status::code(0));
  EXPECT_TRUE(daemon.wait_stderr("ticker status 141\n"))
      << daemon.stderr_text();
  EXPECT_TRUE(daemon.wait_stderr("write failed\n")) << daemon.stderr_text();
  EXPECT_TRUE(harness::process_alive(survivor));
}

// Waits, spinning, until `c` has bytes to read: the moment the daemon has
// just written them and is on its way back to its wait.
bool spin_until_readable(const client& c, harness::deadline limit) {
  char byte;
  while (!limit.passed()) {
    if (recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) return true;
  }
  return false;
}

// The gap between the loop's test of its flag and the wait: a signal that
// falls into it must still end the daemon. Each run sends one signal at a
// moment chosen to hit the gap: as soon as the handlers exist (the daemon
// is about to enter its loop), right after it has written to a client (it
// is on its way back to the wait), or once it sleeps in the wait.
TEST_F(Termination, ASignalEndsTheDaemonWheneverItArrives) {
  enum moment { HANDLERS_INSTALLED, AFTER_A_WRITE, IDLE };
  struct timing {
    const char* name;
    moment when;
    int runs;
  };
  const timing timings[] = {
      {"as soon as the handlers are installed", HANDLERS_INSTALLED, 200},
      {"right after a write to a client", AFTER_A_WRITE, 200},
      {"while idle in its wait", IDLE, 50},
  };
  const int signals[] = {SIGINT, SIGTERM, SIGQUIT};
  for (const auto& t : timings) {
    for (int run = 0; run < t.runs; ++run) {
      SCOPED_TRACE(std::string(t.name) + ", run " + std::to_string(run));
      harness::daemon_process daemon;
      client reader;
      switch (t.when) {
        case HANDLERS_INSTALLED:
          ASSERT_TRUE(daemon.wait_handlers()) << daemon.describe();
          break;
        case AFTER_A_WRITE:
          ASSERT_TRUE(daemon.wait_listening()) << daemon.describe();
          reader = request("printf '\\n\\n'; exec sleep 60");
          ASSERT_TRUE(spin_until_readable(reader, harness::deadline()));
          break;
        case IDLE:
          ASSERT_TRUE(daemon.wait_idle()) << daemon.describe();
          break;
      }
      daemon.signal(signals[run % 3]);
      ASSERT_EQ(daemon.wait_exit(), exit_status::code(0)) << daemon.describe();
      ASSERT_FALSE(harness::socket_file().has_value());
    }
  }
}

// A signal the daemon does not handle ends it without clean-up: the socket
// file stays and blocks the next start, which removes nothing.
TEST_F(Termination, AnUnhandledSignalLeavesTheSocketFileBehind) {
  for (int number : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(signal_name(number));
    auto& daemon = start_daemon();
    ASSERT_TRUE(daemon.wait_handlers());
    daemon.signal(number);
    EXPECT_EQ(daemon.wait_exit(), exit_status::signal(number));
    auto left = harness::socket_file();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(S_ISSOCK(left->st_mode));

    auto& next = launch_daemon();
    EXPECT_EQ(next.wait_exit(), exit_status::code(1));
    EXPECT_EQ(next.stderr_to_eof(), BIND_IN_USE);
    auto still = harness::socket_file();
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->st_ino, left->st_ino);
    ASSERT_EQ(unlink(harness::DAEMON_SOCKET_PATH), 0);
  }
}

// Shut down from outside (the same socket, taken with pidfd_getfd), the
// listening socket reports a hang-up: a fatal error after the bind, which
// must still remove the socket file.
TEST_F(Termination, AFatalErrorAfterTheBindRemovesTheSocketFile) {
  auto& daemon = start_daemon();
  client live = request(QUIET);
  pid_t command = pid_in(live.read_until("\n\n"));
  int listener = daemon.duplicate_listener();
  ASSERT_NE(listener, -1) << "pidfd_getfd: " << std::strerror(errno);
  ASSERT_EQ(shutdown(listener, SHUT_RDWR), 0);
  close(listener);

  EXPECT_EQ(daemon.wait_exit(), exit_status::code(1));
  EXPECT_EQ(harness::log_entries(),
            (std::vector<log_entry>{
                {LOG_USER | LOG_ERR, "unexpected event on listening socket: " +
                                         std::to_string(EPOLLIN | EPOLLHUP) +
                                         "\n"}}));
  EXPECT_FALSE(harness::socket_file().has_value());
  EXPECT_EQ(live.read_to_eof(), "");
  EXPECT_TRUE(harness::process_alive(command));
}

}  // namespace
