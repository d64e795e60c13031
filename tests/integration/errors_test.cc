// Failures while serving: what reaches the system log, at which priority
// and in which words, and that the daemon serves on afterwards. Shortages
// are made from outside (prlimit on the running daemon, a process limit on
// its user) so that the daemon runs as it ships.
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/listener.h"
#include "harness/harness.h"

namespace {

using harness::client;
using harness::log_entry;
using harness::request;

class Errors : public harness::daemon_test {};

constexpr int USER_ERR = LOG_USER | LOG_ERR;
constexpr int USER_WARNING = LOG_USER | LOG_WARNING;

constexpr char COMMAND[] = "echo resumed";
const log_entry UNABLE_TO_RUN{
    USER_WARNING, std::string("unable to run command `") + COMMAND + "'"};

// What runs short when a command is to start, and how.
enum class shortage {
  // RLIMIT_NPROC on a uid of its own (the limit counts every process of
  // the uid on the machine, those of tests running beside this one too).
  PROCESSES,
  // All but one descriptor: accept4 takes it, and pipe2 finds none for its
  // second end.
  DESCRIPTORS,
};

struct start_failure_case {
  const char* name;
  shortage scarce;
  uid_t uid;
  rlim_t process_limit;
  bool busy_command;  // one command runs and waits while the others fail
  log_entry reason;
};
void PrintTo(const start_failure_case& c, std::ostream* out) { *out << c.name; }

const start_failure_case start_failure_cases[] = {
    // The daemon is its user's only process, and may have no other.
    {"fork_with_no_process_to_spare",
     shortage::PROCESSES,
     61003,
     1,
     false,
     {USER_ERR, "fork: Resource temporarily unavailable"}},
    // The daemon and one command, which waits at a gate.
    {"fork_after_the_one_command_allowed",
     shortage::PROCESSES,
     61501,
     2,
     true,
     {USER_ERR, "fork: Resource temporarily unavailable"}},
    {"pipe_under_descriptor_limit",
     shortage::DESCRIPTORS,
     0,
     0,
     false,
     {USER_ERR, "pipe: Too many open files"}},
};

class CommandCannotStart
    : public Errors,
      public ::testing::WithParamInterface<start_failure_case> {};

// A command that cannot start for want of processes or descriptors: the
// reason and the warning in the log, the client's connection closed
// without data, no descriptor lost, and service as before once the
// resource is free.
TEST_P(CommandCannotStart, ClientClosedWithoutDataAndServiceResumes) {
  const start_failure_case& c = GetParam();
  if (c.scarce == shortage::PROCESSES &&
      !harness::enter_sandbox().can_switch_uid()) {
    GTEST_SKIP() << "needs root to run the daemon under a user of its own";
  }
  harness::daemon_options options;
  if (c.scarce == shortage::PROCESSES) {
    options.uid = c.uid;
    options.limits = {{RLIMIT_NPROC, c.process_limit}};
  }
  auto& daemon = start_daemon(options);
  const std::size_t idle_fds = daemon.fd_count();

  std::optional<harness::gate> busy_gate;
  client busy;
  if (c.busy_command) {
    busy_gate.emplace("busy");
    busy = request(busy_gate->wait_command());
    ASSERT_TRUE(
        harness::wait_until([&] { return daemon.children().size() == 1; }));
  }
  const std::vector<pid_t> children_before = daemon.children();
  // The log is connected from start-up, so no failure opens anything.
  const std::vector<int> fds_before = daemon.fds();
  if (c.scarce == shortage::DESCRIPTORS) {
    ASSERT_TRUE(daemon.allow_more_fds(2));
  }

  constexpr std::size_t ATTEMPTS = 3;
  for (std::size_t attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    EXPECT_EQ(request(COMMAND).read_to_eof(), "");
    ASSERT_TRUE(harness::wait_for_log(UNABLE_TO_RUN, attempt));
    // The client's socket and both ends of the pipe were closed.
    EXPECT_TRUE(harness::wait_until([&] { return daemon.fds() == fds_before; }))
        << testing::PrintToString(daemon.fds());
  }
  EXPECT_EQ(daemon.children(), children_before);
  EXPECT_EQ(daemon.status(), harness::exit_status{});

  // Each failure logs its reason and then the warning, and nothing else.
  std::vector<log_entry> expected;
  for (std::size_t attempt = 0; attempt < ATTEMPTS; ++attempt) {
    expected.push_back(c.reason);
    expected.push_back(UNABLE_TO_RUN);
  }
  EXPECT_EQ(harness::log_entries(), expected);

  if (c.busy_command) {
    ASSERT_TRUE(busy_gate->release());
    EXPECT_EQ(busy.read_to_eof(), "");
    // Ignoring SIGCHLD, the daemon has its commands reaped at once; a
    // reaped process no longer counts against the limit.
    ASSERT_TRUE(harness::wait_until([&] { return daemon.children().empty(); }));
  } else if (c.scarce == shortage::PROCESSES) {
    // Nothing can free a process here: raising a hard limit from outside
    // needs CAP_SYS_RESOURCE, which a test cannot count on.
    return;
  } else {
    ASSERT_TRUE(daemon.restore_fd_limit());
  }
  EXPECT_EQ(request(COMMAND).read_to_eof(), "resumed\n");
  EXPECT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds;
  })) << daemon.fd_count()
      << " descriptors open, " << idle_fds << " when idle";
}

INSTANTIATE_TEST_SUITE_P(Errors, CommandCannotStart,
                         ::testing::ValuesIn(start_failure_cases),
                         harness::case_name());

// How the daemon runs out of descriptors for accept4.
enum class exhaustion {
  // Clients hold descriptors, each joined to one quiet stream that waits
  // at a gate, and the limit is lowered to what the daemon holds: only
  // their leaving, once the gate opens, frees any. (Clients alone never
  // exhaust it: the fair share of each uid keeps descriptors free.)
  HELD_CLIENTS,
  // The descriptor limit is lowered from outside to leave none at all.
  LIMIT_LOWERED,
};

struct accept_case {
  const char* name;
  exhaustion how;
};
void PrintTo(const accept_case& c, std::ostream* out) { *out << c.name; }

const accept_case accept_cases[] = {
    {"descriptors_held_by_clients", exhaustion::HELD_CLIENTS},
    {"limit_lowered_from_outside", exhaustion::LIMIT_LOWERED},
};

// Clients that hold descriptors in the first case.
constexpr std::size_t HELD = 4;
// How long the exhausted daemon is watched.
constexpr std::chrono::seconds WINDOW{2};

class AcceptPacing : public Errors,
                     public ::testing::WithParamInterface<accept_case> {};

// While no descriptor is left, every attempt to accept fails; the first
// failure is logged, the others are counted and the count logged once
// accepting works again. The daemon pauses between attempts instead of
// spinning, and accepts the waiting client once descriptors are back.
TEST_P(AcceptPacing, ExhaustedListenerRestsLogsOnceAndRecovers) {
  const bool held = GetParam().how == exhaustion::HELD_CLIENTS;
  auto& daemon = start_daemon();

  harness::gate hold("hold");
  std::vector<client> held_clients;
  if (held) {
    // The quiet stream costs one descriptor more, for its pipe.
    const std::size_t idle_fds = daemon.fd_count();
    while (held_clients.size() < HELD) {
      held_clients.push_back(request(hold.wait_command()));
      ASSERT_TRUE(harness::wait_until([&] {
        return daemon.fd_count() == idle_fds + 1 + held_clients.size();
      })) << "held client "
          << held_clients.size() << " was not attached: " << daemon.fd_count()
          << " descriptors";
    }
  }
  ASSERT_TRUE(daemon.allow_more_fds(0));

  auto exhausted_at = std::chrono::steady_clock::now();
  client waiting = request("echo served");
  const log_entry warning{USER_WARNING, "accept4: Too many open files\n"};
  ASSERT_TRUE(harness::wait_for_log(warning));

  auto ticks_before = harness::cpu_ticks(daemon.pid());
  std::this_thread::sleep_for(WINDOW);
  auto ticks_after = harness::cpu_ticks(daemon.pid());
  ASSERT_TRUE(ticks_before && ticks_after);
  auto window_ticks =
      static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK) * WINDOW.count());
  EXPECT_LE(*ticks_after - *ticks_before, window_ticks / 10)
      << "CPU ticks used in " << WINDOW.count() << " s while exhausted";
  EXPECT_FALSE(waiting.closed_now());

  // The quiet stream ends and closes every held client, which frees their
  // descriptors and its pipe: enough to accept and start one command.
  // Else the limit comes back.
  if (held) {
    ASSERT_TRUE(hold.release());
  } else {
    ASSERT_TRUE(daemon.restore_fd_limit());
  }
  EXPECT_EQ(waiting.read_to_eof(), "served\n");
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - exhausted_at);
  for (auto& c : held_clients) EXPECT_EQ(c.read_to_eof(), "");

  // The episode is one warning and, once accepting works again, one count
  // of the retries: one per pause, never a spin, and never none.
  ASSERT_TRUE(
      harness::wait_until([] { return harness::log_entries().size() >= 2; }));
  auto entries = harness::log_entries();
  ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(entries);
  EXPECT_EQ(entries[0], warning);
  EXPECT_EQ(entries[1].priority, USER_WARNING);
  unsigned long retries = 0;
  ASSERT_EQ(std::sscanf(entries[1].message.c_str(),
                        "accept4: Too many open files (repeated %lu times)\n",
                        &retries),
            1)
      << entries[1].message;
  // A load can only make attempts rarer, never more frequent.
  EXPECT_GE(retries, 1u) << "the listener is no longer retried";
  EXPECT_LE(retries,
            2 + static_cast<std::size_t>(elapsed.count() / ACCEPT_PAUSE_MS));
}

INSTANTIATE_TEST_SUITE_P(Errors, AcceptPacing,
                         ::testing::ValuesIn(accept_cases),
                         harness::case_name());

#if defined(__SANITIZE_ADDRESS__)
#define BRINDLE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLE_UNDER_ASAN 1
#endif
#endif

// With its address space capped just above what it uses, the daemon cannot
// grow a preamble that never ends: that stream ends as if its output had
// failed (its client closed, one error naming the command, the command
// ended at its next write), and the daemon serves on within the same cap.
// Not built under AddressSanitizer, whose allocator does not live under an
// address space limit: a skip there would read as lost coverage.
#ifndef BRINDLE_UNDER_ASAN
TEST_F(Errors, APreambleThatCannotGrowEndsOnlyItsStream) {
  auto& daemon = start_daemon();
  client other = request("printf 'held\\n\\n'; exec sleep 60");
  EXPECT_EQ(other.read_until("\n\n"), "held\n\n");
  auto size = harness::status_field(daemon.pid(), "VmSize");
  ASSERT_TRUE(size.has_value());
  rlim_t used = std::stoull(*size) * 1024;
  // Less room than the longest preamble the daemon keeps.
  rlimit cap{used + (4 << 20), RLIM_INFINITY};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_AS, &cap, nullptr), 0);

  // "x LF" repeated has no empty line: all of it is preamble.
  const std::string command =
      "(yes x | head -c 1073741824); echo \"status $?\" >&2";
  EXPECT_EQ(request(command).read_to_eof(
                harness::deadline(harness::milliseconds(30000))),
            "");
  EXPECT_TRUE(daemon.wait_stderr("status 141\n")) << daemon.stderr_text();
  // The warning that the preamble has grown long, then the error.
  auto entries = harness::log_entries();
  ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(entries);
  EXPECT_EQ(entries[0].priority, USER_WARNING);
  EXPECT_EQ(entries[1].priority, USER_ERR);
  EXPECT_NE(entries[1].message.find("out of memory for the preamble of "
                                    "command `" +
                                    command + "'"),
            std::string::npos)
      << entries[1].message;

  EXPECT_FALSE(other.closed_now());
  EXPECT_EQ(request("echo still serving").read_to_eof(), "still serving\n");
}
#endif

}  // namespace
