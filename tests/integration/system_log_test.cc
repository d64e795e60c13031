// The system log, whichever kind of socket /dev/log is: a log that stops
// reading stops nothing, what was dropped meanwhile is counted and
// reported, and a log daemon that restarts is connected to again.
#include <syslog.h>

#include <cstdio>
#include <string>

#include "harness/harness.h"

namespace {

using harness::log_kind;
using harness::request;

constexpr int USER_WARNING = LOG_USER | LOG_WARNING;

struct log_case {
  const char* name;
  log_kind kind;
};
void PrintTo(const log_case& c, std::ostream* out) { *out << c.name; }

const log_case log_cases[] = {
    {"datagram", log_kind::DATAGRAM},
    {"stream", log_kind::STREAM},
};

class SystemLog : public harness::daemon_test,
                  public ::testing::WithParamInterface<log_case> {
 protected:
  // /dev/log of this case's kind, before any daemon connects to it.
  void SetUp() override {
    harness::daemon_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(harness::restart_log(&error, GetParam().kind)) << error;
  }
};

// Requests that fail for want of descriptors: with one descriptor to spare
// the daemon accepts the client but cannot make the command's pipe, and
// logs two lines ("pipe: ..." and "unable to run command").
void flood(harness::daemon_process& daemon, std::size_t requests) {
  ASSERT_TRUE(daemon.allow_more_fds(1));
  for (std::size_t i = 0; i < requests; ++i) {
    EXPECT_EQ(request("echo unreachable").read_to_eof(), "");
  }
  ASSERT_TRUE(daemon.restore_fd_limit());
}

// While nobody reads the log, the daemon drops what the log cannot take
// and serves on; once the log reads again, the next line that gets through
// says how many were dropped. Draining the receiver is the only read of
// the log, so until a test looks at the log it stops reading.
TEST_P(SystemLog, ALogThatStopsReadingStopsNothing) {
  constexpr std::size_t REQUESTS = 1500;
  auto& daemon = start_daemon();
  flood(daemon, REQUESTS);
  EXPECT_EQ(request("echo still serving").read_to_eof(), "still serving\n");

  std::size_t received = harness::log_entries().size();
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 2 * REQUESTS) << "the log never filled";
  harness::forget_log();
  // A preamble that grows long earns a warning: the next line sent.
  EXPECT_EQ(request("head -c 70000 /dev/zero").read_to_eof().size(), 70000u);
  ASSERT_TRUE(
      harness::wait_until([] { return harness::log_entries().size() >= 2; }));
  auto entries = harness::log_entries();
  ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(entries);
  unsigned long dropped = 0;
  ASSERT_TRUE(harness::is_dropped_count(entries[0], &dropped))
      << entries[0].message;
  EXPECT_EQ(received + dropped, 2 * REQUESTS);
  EXPECT_EQ(entries[1].priority, USER_WARNING);
  EXPECT_EQ(entries[1].message.find("command `head -c 70000 /dev/zero' has "
                                    "written 65536 bytes"),
            0u)
      << entries[1].message;

  // Stalled again, the log does not keep the daemon from ending.
  flood(daemon, REQUESTS / 3);
  EXPECT_EQ(daemon.stop(), harness::exit_status::code(0));
}

// A log daemon that restarts leaves the daemon's connection refused or
// broken; the next line connects again and gets through.
TEST_P(SystemLog, ALogThatRestartsIsConnectedToAgain) {
  start_daemon();
  // A preamble that grows long earns a warning: one line per request.
  const auto long_preamble = [](const std::string& name) {
    return "printf " + name + "; head -c 70000 /dev/zero";
  };
  EXPECT_EQ(request(long_preamble("one")).read_to_eof().size(), 70003u);
  ASSERT_TRUE(
      harness::wait_until([] { return harness::log_entries().size() == 1; }));
  std::string error;
  ASSERT_TRUE(harness::restart_log(&error, GetParam().kind)) << error;
  EXPECT_EQ(request(long_preamble("two")).read_to_eof().size(), 70003u);
  ASSERT_TRUE(
      harness::wait_until([] { return harness::log_entries().size() == 2; }));
  auto entries = harness::log_entries();
  EXPECT_NE(entries[1].message.find(long_preamble("two")), std::string::npos)
      << entries[1].message;
}

INSTANTIATE_TEST_SUITE_P(Log, SystemLog, ::testing::ValuesIn(log_cases),
                         harness::case_name());

}  // namespace
