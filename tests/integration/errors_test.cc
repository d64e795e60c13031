// Failures while serving: what reaches the system log, at which priority
// and in which words, and that the daemon serves on afterwards. Shortages
// are made from outside (prlimit on the running daemon, a process limit on
// its user) so that the daemon runs as it ships.
#include <sys/resource.h>
#include <syslog.h>

#include <chrono>
#include <cstdio>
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

const log_entry UNABLE_TO_RUN{USER_WARNING,
                              "unable to run command `echo unreachable'"};

// With room for the client's socket and one descriptor more, pipe2 (which
// needs two) fails. The log is connected from start-up and needs none.
void run_out_of_pipes(harness::daemon_process& daemon) {
  ASSERT_TRUE(daemon.allow_more_fds(2));
  EXPECT_EQ(request("echo unreachable").read_to_eof(), "");
  EXPECT_TRUE(harness::wait_for_log(UNABLE_TO_RUN));
  ASSERT_TRUE(daemon.restore_fd_limit());
}

TEST_F(Errors, APipeThatCannotBeMadeIsLoggedAndTheDaemonServesOn) {
  auto& daemon = start_daemon();
  std::size_t idle_fds = daemon.fd_count();
  run_out_of_pipes(daemon);
  EXPECT_EQ(harness::log_entries(),
            (std::vector<log_entry>{{USER_ERR, "pipe: Too many open files"},
                                    UNABLE_TO_RUN}));
  EXPECT_TRUE(daemon.children().empty());
  // The client's socket was closed.
  EXPECT_EQ(daemon.fd_count(), idle_fds);
  EXPECT_EQ(request("echo recovered").read_to_eof(), "recovered\n");
}

TEST_F(Errors, AForkThatFailsIsLoggedAndTheDaemonServesOn) {
  if (!harness::enter_sandbox().can_switch_uid()) {
    GTEST_SKIP() << "needs root to run the daemon under a user of its own";
  }
  // The daemon is its user's only process, and may have no other.
  auto& daemon = start_daemon({.limits = {{RLIMIT_NPROC, 1}}, .uid = 61003});
  std::size_t idle_fds = daemon.fd_count();
  EXPECT_EQ(request("echo unreachable").read_to_eof(), "");
  EXPECT_TRUE(harness::wait_for_log(UNABLE_TO_RUN));
  EXPECT_EQ(harness::log_entries(),
            (std::vector<log_entry>{
                {USER_ERR, "fork: Resource temporarily unavailable"},
                UNABLE_TO_RUN}));
  // Both ends of the pipe were closed.
  EXPECT_EQ(daemon.fd_count(), idle_fds);
  EXPECT_EQ(daemon.status(), harness::exit_status{});
}

// While no descriptor is left, every attempt to accept fails; the first
// failure is logged, the others are counted and the count logged once
// accepting works again. The daemon pauses between attempts instead of
// spinning, and accepts the waiting client once descriptors are back.
TEST_F(Errors, AcceptWithoutDescriptorsIsLoggedOncePacedAndRecovers) {
  auto& daemon = start_daemon();
  // No descriptor is left at all: the warnings still reach the log, which
  // the daemon connected to at start-up.
  ASSERT_TRUE(daemon.allow_more_fds(0));
  auto started = std::chrono::steady_clock::now();
  client waiting = request("echo accepted at last");
  const log_entry warning{USER_WARNING, "accept4: Too many open files\n"};
  EXPECT_TRUE(harness::wait_for_log(warning));
  // Long enough for several paused retries.
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * ACCEPT_PAUSE_MS));
  EXPECT_FALSE(waiting.closed_now());
  ASSERT_TRUE(daemon.restore_fd_limit());
  EXPECT_EQ(waiting.read_to_eof(), "accepted at last\n");
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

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
  EXPECT_GE(retries, 1u);
  EXPECT_LE(retries, 2 + static_cast<std::size_t>(elapsed.count() /
                                                  (ACCEPT_PAUSE_MS / 2)));
}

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
TEST_F(Errors, APreambleThatCannotGrowEndsOnlyItsStream) {
#ifdef BRINDLE_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator does not live under an address "
                  "space limit";
#endif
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

}  // namespace
