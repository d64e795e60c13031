// How commands start: with standard output on the pipe even when the
// daemon has no standard descriptors, holding no descriptor of the
// daemon's, with the signal state the daemon itself was started with, and
// dying of the signals a command should die of.
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::request;

// `exec`, so that the probe reports what the shell itself was started
// with: the shell clears the blocked set in the children it forks.
const std::string PROBE = std::string("exec ") + COMMAND_PROBE;

// The probe's report: "fds: 0 1 2", "SigBlk: <hex>", "SigIgn: <hex>".
struct probe_report {
  std::string fds;
  std::uint64_t blocked = ~std::uint64_t{0};
  std::uint64_t ignored = ~std::uint64_t{0};
};

probe_report parse_probe(const std::string& output) {
  probe_report report;
  auto value_of = [&](const std::string& name) -> std::string {
    auto at = output.find(name + ":");
    if (at == std::string::npos) return "";
    auto start = output.find_first_not_of(" \t", at + name.size() + 1);
    auto end = output.find('\n', at);
    return start == std::string::npos || start >= end
               ? ""
               : output.substr(start, end - start);
  };
  report.fds = value_of("fds");
  std::string blocked = value_of("SigBlk");
  std::string ignored = value_of("SigIgn");
  if (!blocked.empty()) report.blocked = std::strtoull(blocked.c_str(), 0, 16);
  if (!ignored.empty()) report.ignored = std::strtoull(ignored.c_str(), 0, 16);
  return report;
}

class CommandStart : public harness::daemon_test {};

// Which standard descriptors the daemon starts without, and which of them
// its commands then hold. The daemon's own descriptors fill the free low
// numbers, and being close-on-exec they are gone in the command; only the
// pipe, as descriptor 1, is there in every case. The daemon serves and
// ends cleanly whichever are closed.
struct closed_case {
  const char* name;
  std::vector<int> closed;
  const char* command_fds;
};
void PrintTo(const closed_case& c, std::ostream* out) { *out << c.name; }

const closed_case closed_cases[] = {
    {"input", {0}, "1 2"},
    {"output", {1}, "0 1 2"},
    {"error", {2}, "0 1"},
    {"input_and_output", {0, 1}, "1 2"},
    {"input_and_error", {0, 2}, "1"},
    {"all_three", {0, 1, 2}, "1"},
};

class ClosedStandardFds : public CommandStart,
                          public ::testing::WithParamInterface<closed_case> {};

TEST_P(ClosedStandardFds, CommandOutputStillReachesTheClient) {
  harness::daemon_options options;
  options.closed_fds = GetParam().closed;
  auto& daemon = start_daemon(options);

  std::string output = request("echo reached; " + PROBE).read_to_eof();
  ASSERT_EQ(output.substr(0, 8), "reached\n") << harness::printable(output);
  EXPECT_EQ(parse_probe(output).fds, GetParam().command_fds)
      << harness::printable(output);
  EXPECT_EQ(daemon.stop(), harness::exit_status::code(0));
}

INSTANTIATE_TEST_SUITE_P(Commands, ClosedStandardFds,
                         ::testing::ValuesIn(closed_cases),
                         harness::case_name());

// The signal state the daemon is started with, and what its commands must
// start with: the same blocked set (not the daemon's own, which blocks the
// termination signals outside its wait) and the same ignored set, less
// the signals the daemon catches (a caught signal is reset by exec) and
// SIGCHLD and SIGPIPE, which the daemon ignores for itself only.
struct signal_case {
  const char* name;
  std::vector<int> blocked;
  std::vector<int> ignored;
  std::uint64_t command_blocked;
  std::uint64_t command_ignored;
};
void PrintTo(const signal_case& c, std::ostream* out) { *out << c.name; }

const signal_case signal_cases[] = {
    {"started_clean", {}, {}, 0, 0},
    {"started_with_signals_held",
     {SIGUSR1, SIGTERM},
     {SIGHUP, SIGINT, SIGPIPE},
     harness::signal_bits({SIGUSR1, SIGTERM}),
     harness::signal_bits({SIGHUP})},
    {"some_blocked_some_ignored",
     {SIGUSR1, SIGALRM},
     {SIGUSR2, SIGHUP, SIGCHLD, SIGPIPE},
     harness::signal_bits({SIGUSR1, SIGALRM}),
     harness::signal_bits({SIGUSR2, SIGHUP})},
    {"a_termination_signal_blocked_from_the_start",
     {SIGTERM},
     {},
     harness::signal_bits({SIGTERM}),
     0},
};

class CleanStart : public CommandStart,
                   public ::testing::WithParamInterface<signal_case> {};

TEST_P(CleanStart, CommandHoldsOnlyItsStandardFdsAndTheStartSignalState) {
  harness::daemon_options options;
  options.blocked_signals = GetParam().blocked;
  options.ignored_signals = GetParam().ignored;
  auto& daemon = start_daemon(options);

  // Descriptors the command must not inherit: another stream's pipe and
  // client, and a client whose request is still arriving.
  std::size_t idle_fds = daemon.fd_count();
  harness::gate other("other");
  client attached = request(other.wait_command());
  client pending = client::connect();
  pending.send("ech");
  ASSERT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds + 3;
  })) << daemon.fd_count()
      << " descriptors";

  std::string output = request(PROBE).read_to_eof();
  probe_report report = parse_probe(output);
  EXPECT_EQ(report.fds, "0 1 2") << harness::printable(output);
  EXPECT_EQ(harness::signal_names(report.blocked),
            harness::signal_names(GetParam().command_blocked));
  EXPECT_EQ(harness::signal_names(report.ignored),
            harness::signal_names(GetParam().command_ignored));

  ASSERT_TRUE(other.release());
  EXPECT_EQ(attached.read_to_eof(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, CleanStart,
                         ::testing::ValuesIn(signal_cases),
                         harness::case_name());

TEST_F(CommandStart, CommandsDieOfSigpipeAndSigterm) {
  start_daemon();

  // `yes` ends when `head` has gone: killed by SIGPIPE (status 141), not
  // failing a write with EPIPE as it would with SIGPIPE ignored. Its status
  // is printed once the whole pipeline has ended: `head` may close its
  // input before it flushes its output, so the two writes would race.
  client pipeline = request(
      "exec 3>&1; s=$(exec 4>&1; { yes; echo $? >&4; } | head -c1 >&3); "
      "echo \" yes=$s\"");
  EXPECT_EQ(pipeline.read_to_eof(), "y yes=141\n");

  // A command waiting in a sleep ends on SIGTERM, which is then neither
  // blocked nor ignored in it; its stream ends with it.
  client sleeper = request("printf '%s\\n\\n' $$; exec sleep 600");
  pid_t pid = static_cast<pid_t>(std::atol(sleeper.read_until("\n\n").c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sleeper.read_to_eof(), "");
  EXPECT_TRUE(harness::wait_process_ended(pid));
}

}  // namespace
