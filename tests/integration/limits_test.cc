// The limits a daemon meets at scale and must not stop at: the descriptor
// limit, termination signals blocked at start-up, and output that never
// reaches an empty line.
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::exit_status;
using harness::request;

constexpr int USER_ERR = LOG_USER | LOG_ERR;
constexpr int USER_WARNING = LOG_USER | LOG_WARNING;

class Limits : public harness::daemon_test {};

// The test's own literal copies of the daemon's preamble limits.
constexpr std::size_t PREAMBLE_WARN_SIZE = 64 * 1024;
constexpr std::size_t PREAMBLE_MAX = 16 * 1024 * 1024;

// Under a soft limit of 1024 and a higher hard one, the daemon raises its
// own and serves thousands of clients; its commands get the old limit.
TEST_F(Limits, ThreeThousandClientsUnderASoftLimitOf1024) {
  constexpr std::size_t CLIENTS = 3000;
  ASSERT_TRUE(harness::raise_own_fd_limit(CLIENTS + 256))
      << "this test needs a hard descriptor limit above " << CLIENTS + 256;
  auto& daemon = start_daemon({.soft_limits = {{RLIMIT_NOFILE, {1024, 8192}}}});
  // Counted before any stream: a stream's client sees its end of file
  // before the daemon has closed the stream's pipe.
  const std::size_t idle_fds = daemon.fd_count();
  EXPECT_EQ(request("ulimit -n; ulimit -Hn").read_to_eof(), "1024\n8192\n");

  harness::gate go("go");
  const std::string command =
      go.wait_command() + "; printf 'ready\\n\\n'; printf 'event\\n\\n'";
  std::vector<client> clients;
  clients.reserve(CLIENTS);
  for (std::size_t i = 0; i < CLIENTS; ++i) clients.push_back(request(command));
  // Every client and the stream's pipe.
  ASSERT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() >= idle_fds + CLIENTS + 1;
  })) << daemon.fd_count()
      << " descriptors";
  ASSERT_TRUE(go.release());
  std::size_t exact = 0;
  for (auto& c : clients) exact += c.read_to_eof() == "ready\n\nevent\n\n";
  EXPECT_EQ(exact, CLIENTS);
  EXPECT_TRUE(harness::log_entries().empty())
      << testing::PrintToString(harness::log_entries());
}

// Blocked at start-up, each termination signal still ends the daemon in
// order. (That the commands keep the start-up mask is a termination case.)
TEST_F(Limits, TerminationSignalsBlockedAtStartUpStillEndTheDaemon) {
  for (int number : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(number));
    auto& daemon =
        start_daemon({.blocked_signals = {SIGINT, SIGTERM, SIGQUIT}});
    ASSERT_TRUE(daemon.wait_idle());
    daemon.signal(number);
    EXPECT_EQ(daemon.wait_exit(), exit_status::code(0));
    EXPECT_FALSE(harness::socket_file().has_value());
  }
}

// A command that never writes an empty line: one warning once its preamble
// is long, then at the limit its stream ends as if its output had (the
// client gets what its socket took, the command dies at its next write),
// with the daemon's memory bounded and another stream served throughout.
TEST_F(Limits, EndlessOutputWithoutAnEmptyLineEndsAtTheLimit) {
  auto& daemon = start_daemon();
  client ticker = request(
      "echo ticks; echo; while :; do echo tick; echo; sleep 0.05; done");
  EXPECT_EQ(ticker.read_until("\n\n"), "ticks\n\n");

  const std::string command = "yes; echo \"yes ended: $?\" >&2";
  std::string got = request(command).read_to_eof(
      harness::deadline(harness::milliseconds(60000)));
  EXPECT_GT(got.size(), 0u);
  EXPECT_LE(got.size(), PREAMBLE_MAX);
  EXPECT_EQ(got.find_first_not_of("y\n"), std::string::npos);
  EXPECT_TRUE(daemon.wait_stderr("yes ended: 141\n")) << daemon.stderr_text();

  auto entries = harness::log_entries();
  ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(entries);
  EXPECT_EQ(
      entries[0],
      (harness::log_entry{
          USER_WARNING, "command `" + command + "' has written " +
                            std::to_string(PREAMBLE_WARN_SIZE) +
                            " bytes without an empty line: its clients receive "
                            "nothing until it writes one"}));
  EXPECT_EQ(entries[1], (harness::log_entry{
                            USER_ERR, "command `" + command + "' has written " +
                                          std::to_string(PREAMBLE_MAX) +
                                          " bytes without an empty line: "
                                          "its stream ends"}));
  // Far below what an unbounded preamble reaches in the same time; loose
  // enough for a sanitizer's allocator.
  auto peak = harness::status_field(daemon.pid(), "VmHWM");
  ASSERT_TRUE(peak.has_value());
  EXPECT_LT(std::stoull(*peak), 160u * 1024) << "kB";

  ticker.read_until("tick\n\n");
  EXPECT_FALSE(ticker.closed_now());
}

}  // namespace
