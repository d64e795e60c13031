// The record of a daemon run as a service: a start line for each stream
// with who started it and its shell's pid, an end line with why it ended
// and whom it served, command texts escaped in every line that names them,
// and all of it dropped and counted by a log that does not read.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "version.h"

namespace {

using harness::client;
using harness::deadline;
using harness::exit_status;
using harness::milliseconds;
using harness::request;

constexpr int USER_INFO = LOG_USER | LOG_INFO;
constexpr int USER_WARNING = LOG_USER | LOG_WARNING;
// Which build serves: the version and revision it was configured with.
const std::string STARTUP_ENTRY =
    "brindlecaster " BRINDLECASTER_VERSION " (revision " BRINDLECASTER_REVISION
    ") serving";

class Record : public harness::daemon_test {
 protected:
  // A daemon serving a handed-over socket, as it runs under the service
  // manager.
  // Its start-up entry is taken off the log, so that each test sees only
  // its streams' lines.
  harness::daemon_process& start_service() {
    // One that every uid may connect to, made once the test's socket
    // directory is in place.
    if (!socket_) socket_.emplace(0666);
    EXPECT_NE(socket_->fd, -1) << std::strerror(errno);
    auto& daemon = start_daemon({.handed_fd = socket_->fd});
    EXPECT_TRUE(harness::wait_for_log({USER_INFO, STARTUP_ENTRY}))
        << testing::PrintToString(harness::log_entries());
    harness::forget_log();
    return daemon;
  }

 private:
  std::optional<harness::handed_socket> socket_;
};

std::vector<harness::log_entry> info_lines() {
  std::vector<harness::log_entry> lines;
  for (auto& entry : harness::log_entries()) {
    if (entry.priority == USER_INFO) lines.push_back(entry);
  }
  return lines;
}

// Waits until `count` info lines have arrived and returns them all.
std::vector<harness::log_entry> wait_info_lines(std::size_t count) {
  EXPECT_TRUE(harness::wait_until([&] { return info_lines().size() >= count; }))
      << testing::PrintToString(harness::log_entries());
  return info_lines();
}

// The daemon of these tests runs its commands as itself, that is as the
// test's own uid.
std::string start_line(const std::string& command, const std::string& shell,
                       uid_t uid, pid_t pid) {
  return "start: process " + shell + " as uid " + std::to_string(getuid()) +
         " for uid " + std::to_string(uid) + " (pid " + std::to_string(pid) +
         "): command `" + command + "'";
}

// The end line with its run time cut out, which no test can know.
struct end_line {
  std::string reason;
  std::string rest;  // from the clients on: "1 clients (0 dropped), ..."
  bool operator==(const end_line&) const = default;
};
void PrintTo(const end_line& line, std::ostream* out) {
  *out << line.reason << " | " << line.rest;
}

end_line parse_end(const std::string& message) {
  const std::string start = "end: ";
  auto after = message.find(" after ");
  auto seconds = message.find(" s, ", after);
  if (message.rfind(start, 0) != 0 || after == std::string::npos ||
      seconds == std::string::npos) {
    return {"unparsed", message};
  }
  return {message.substr(start.size(), after - start.size()),
          message.substr(seconds + 4)};
}

// A command of printable ASCII as the lines show it: each backslash
// doubled.
std::string shown_ascii(const std::string& command) {
  std::string shown;
  for (char c : command) {
    if (c == '\\') shown += '\\';
    shown += c;
  }
  return shown;
}

// `command` is printable ASCII, shown with its backslashes doubled. `uids`
// as the line lists them; the label counts them ("uid 1000", "uids 1000
// 1001"), as the other counts are counted ("1 client").
std::string end_rest(std::size_t clients, std::size_t dropped,
                     std::size_t bytes, const std::string& uids,
                     const std::string& command) {
  const bool one_uid = uids.find(' ') == std::string::npos;
  return std::to_string(clients) + (clients == 1 ? " client (" : " clients (") +
         std::to_string(dropped) + " dropped), " + std::to_string(bytes) +
         (bytes == 1 ? " byte, " : " bytes, ") + (one_uid ? "uid " : "uids ") +
         uids + ": command `" + shown_ascii(command) + "'";
}

// The start line names the client that connected (the test itself, or a
// child under another uid), the shell that the command saw as `$$` and the
// uid it runs as.
TEST_F(Record, TheStartLineNamesTheClientAndTheShell) {
  start_service();
  const std::string command = "echo $$";
  std::string shell = request(command).read_to_eof();
  ASSERT_FALSE(shell.empty());
  shell.pop_back();
  auto lines = wait_info_lines(2);
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].message, start_line(command, shell, getuid(), getpid()));

  if (!harness::enter_sandbox().can_switch_uid()) return;
  constexpr uid_t MEMBER = 61010;
  harness::forget_log();
  std::string got = harness::run_as(MEMBER, MEMBER, [&] {
    return std::to_string(getpid()) + " " + request(command).read_to_eof();
  });
  unsigned long pid = 0;
  char shell_pid[32] = "";
  ASSERT_EQ(std::sscanf(got.c_str(), "%lu %31s", &pid, shell_pid), 2) << got;
  lines = wait_info_lines(2);
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].message,
            start_line(command, shell_pid, MEMBER, static_cast<pid_t>(pid)));
  EXPECT_EQ(parse_end(lines[1].message).rest,
            end_rest(1, 0, std::strlen(shell_pid) + 1, std::to_string(MEMBER),
                     command));
}

struct ending_case {
  const char* name;
  std::string reason;
  // Runs the stream to its end; returns the command and fills in what the
  // end line must say from the clients on.
  std::function<std::string(harness::daemon_process&, std::string& rest)> run;
};

const ending_case ending_cases[] = {
    {"OutputEnded", "output ended",
     [](harness::daemon_process&, std::string& rest) {
       const std::string command = "printf 'one\\n\\n'";
       client a = request(command);
       EXPECT_EQ(a.read_to_eof(), "one\n\n");
       rest = end_rest(1, 0, 5, std::to_string(getuid()), command);
       return command;
     }},
    // One client reads everything, the other nothing: it is dropped once
    // its socket is full, the paced output giving the reader slack.
    {"OutputEndedWithADrop", "output ended",
     [](harness::daemon_process&, std::string& rest) {
       harness::gate go("go");
       const std::string command = "printf 'p\\n\\n'; " + go.wait_command() +
                                   "; for i in $(seq 128); do "
                                   "head -c 131072 /dev/zero; sleep 0.01; done";
       client reader = request(command);
       client stalled = request(command);
       EXPECT_EQ(reader.read_until("\n\n"), "p\n\n");
       EXPECT_EQ(stalled.read_until("\n\n"), "p\n\n");
       EXPECT_TRUE(go.release());
       EXPECT_EQ(reader.read_to_eof(deadline(milliseconds(60000))).size(),
                 128u * 131072);
       rest =
           end_rest(2, 1, 3 + 128 * 131072, std::to_string(getuid()), command);
       return command;
     }},
    {"LastClientLeft", "last client left",
     [](harness::daemon_process&, std::string& rest) {
       harness::gate go("go");
       const std::string command =
           "printf 'p\\n\\n'; " + go.wait_command() + "; printf 'e\\n\\n'";
       client a = request(command);
       EXPECT_EQ(a.read_until("\n\n"), "p\n\n");
       a.close();
       EXPECT_TRUE(go.release());
       rest = end_rest(1, 0, 6, std::to_string(getuid()), command);
       return command;
     }},
    // The preamble limit: the whole of it is read, and the client, whose
    // socket cannot take it at once, is dropped; it reads only once the
    // stream has ended, so that it cannot make room meanwhile.
    {"PreambleLimit", "preamble limit",
     [](harness::daemon_process&, std::string& rest) {
       const std::string command = "exec cat /dev/zero";
       client a = request(command);
       EXPECT_TRUE(harness::wait_until([] { return info_lines().size() >= 2; },
                                       deadline(milliseconds(60000))));
       EXPECT_LT(a.read_to_eof().size(), 16u << 20);
       rest = end_rest(1, 1, 16 << 20, std::to_string(getuid()), command);
       return command;
     }},
    {"DaemonStopped", "daemon stopped",
     [](harness::daemon_process& daemon, std::string& rest) {
       const std::string command = "printf 'p\\n\\n'; exec sleep 60";
       client a = request(command);
       EXPECT_EQ(a.read_until("\n\n"), "p\n\n");
       EXPECT_EQ(daemon.stop(), exit_status::code(0));
       rest = end_rest(1, 0, 3, std::to_string(getuid()), command);
       return command;
     }},
};

void PrintTo(const ending_case& c, std::ostream* out) { *out << c.name; }

class Ending : public Record,
               public ::testing::WithParamInterface<ending_case> {};

TEST_P(Ending, TheEndLineSaysWhyAndWhomTheStreamServed) {
  const ending_case& c = GetParam();
  auto& daemon = start_service();
  std::string rest;
  std::string command = c.run(daemon, rest);
  auto lines = wait_info_lines(2);
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].message.rfind("start: process ", 0), 0u)
      << lines[0].message;
  EXPECT_EQ(parse_end(lines[1].message), (end_line{c.reason, rest}));
}

INSTANTIATE_TEST_SUITE_P(Record, Ending, ::testing::ValuesIn(ending_cases),
                         harness::case_name{});

// Waits until the daemon holds every one of `others` besides the stream's
// pipe and its first and last clients, so that all are attached to the
// stream, then closes them and waits until the daemon has seen each go.
// A client that left before the daemon took it could otherwise still be
// queued when the stream ends, and would start a stream of its own.
void attach_then_leave(harness::daemon_process& daemon, std::size_t idle_fds,
                       std::vector<client>& others) {
  const std::size_t held = idle_fds + 3 + others.size();
  ASSERT_TRUE(harness::wait_until([&] { return daemon.fd_count() >= held; }))
      << daemon.fd_count() << " descriptors, " << held << " expected";
  others.clear();
  ASSERT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds + 3;
  })) << daemon.fd_count()
      << " descriptors, " << idle_fds + 3 << " expected";
}

// Every client counts, each uid once and in the order they came, and past
// eight the line says how many more there were.
TEST_F(Record, TheEndLineNamesEightUidsThenHowManyMore) {
  if (!harness::enter_sandbox().can_switch_uid()) {
    GTEST_SKIP() << "needs root to run clients under other uids";
  }
  auto& daemon = start_service();
  harness::gate go("go");
  const std::string command = go.wait_command() + "; printf 'shared\\n\\n'";
  // Counted before any stream; each stream adds its pipe and its clients.
  const std::size_t idle_fds = daemon.fd_count();
  client first = request(command);
  constexpr uid_t BASE = 61100;
  constexpr std::size_t OTHERS = 10;
  // Two clients each of five uids.
  std::vector<client> others;
  for (uid_t i = 0; i < OTHERS; i += 2) {
    for (client& c : harness::requests_as(BASE + i, BASE + i, command, 2)) {
      others.push_back(std::move(c));
    }
  }
  client last = request(command);
  ASSERT_NO_FATAL_FAILURE(attach_then_leave(daemon, idle_fds, others));
  ASSERT_TRUE(go.release());
  EXPECT_EQ(first.read_to_eof(), "shared\n\n");
  EXPECT_EQ(last.read_to_eof(), "shared\n\n");

  std::string uids = std::to_string(getuid());
  // Appended a piece at a time: `" " + std::to_string(...)` draws GCC 12's
  // false -Wrestrict at -O3 (its bug 105329).
  for (uid_t i = 0; i < 5; ++i) {
    uids += ' ';
    uids += std::to_string(BASE + 2 * i);
  }
  auto lines = wait_info_lines(2);
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(parse_end(lines[1].message).rest,
            end_rest(2 + OTHERS, 0, 8, uids, command));

  // Nine distinct uids: eight shown, then one more.
  harness::forget_log();
  const std::string crowd = go.wait_command() + "; echo crowd";
  first = request(crowd);
  for (uid_t i = 0; i < 8; ++i) {
    for (client& c : harness::requests_as(BASE + i, BASE + i, crowd, 1)) {
      others.push_back(std::move(c));
    }
  }
  last = request(crowd);
  ASSERT_NO_FATAL_FAILURE(attach_then_leave(daemon, idle_fds, others));
  ASSERT_TRUE(go.release());
  EXPECT_EQ(first.read_to_eof(), "crowd\n");
  EXPECT_EQ(last.read_to_eof(), "crowd\n");
  uids = std::to_string(getuid());
  for (uid_t i = 0; i < 7; ++i) {
    uids += ' ';
    uids += std::to_string(BASE + i);
  }
  lines = wait_info_lines(2);
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(parse_end(lines[1].message).rest,
            end_rest(10, 0, 6, uids + " and 1 more", crowd));
}

// A line feed, an escape and a byte 0xFF in a command text are escaped in
// the start line, the end line and the warning, so that nothing the text
// holds breaks the line or reaches a terminal; printable text stays.
// Without a socket handed over, only the warning is logged, escaped too.
TEST_F(Record, ControlBytesAndHighBytesAreEscapedInEveryLine) {
  const std::string command =
      "head -c 70000 /dev/zero; : 'line\nfeed \x1b[2J \xff \\x'";
  const std::string shown =
      "head -c 70000 /dev/zero; : 'line\\nfeed \\x1b[2J \\xff \\\\x'";
  const harness::log_entry warning{
      USER_WARNING,
      "command `" + shown +
          "' has written 65536 bytes without an empty line: its clients "
          "receive nothing until it writes one"};

  start_service();
  EXPECT_EQ(request(command).read_to_eof().size(), 70000u);
  ASSERT_TRUE(
      harness::wait_until([] { return harness::log_entries().size() >= 3; }));
  auto entries = harness::log_entries();
  ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
  EXPECT_EQ(entries[0].priority, USER_INFO);
  EXPECT_NE(entries[0].message.find("command `" + shown + "'"),
            std::string::npos)
      << entries[0].message;
  EXPECT_EQ(entries[1], warning);
  EXPECT_EQ(
      parse_end(entries[2].message),
      (end_line{"output ended", "1 client (0 dropped), 70000 bytes, uid " +
                                    std::to_string(getuid()) + ": command `" +
                                    shown + "'"}));
}

TEST_F(Record, WithoutAHandOverOnlyTheWarningIsLoggedEscaped) {
  const std::string command = "head -c 70000 /dev/zero; : '\x1b]0;x\x07'";
  auto& daemon = start_daemon();
  EXPECT_EQ(request(command).read_to_eof().size(), 70000u);
  EXPECT_EQ(daemon.stop(), exit_status::code(0));
  EXPECT_EQ(harness::log_entries(),
            (std::vector<harness::log_entry>{
                {USER_WARNING,
                 "command `head -c 70000 /dev/zero; : '\\x1b]0;x\\x07'' has "
                 "written 65536 bytes without an empty line: its clients "
                 "receive nothing until it writes one"}}));
}

// A log that does not read drops the record's lines like any other and
// counts them; once it reads again, the count comes first.
TEST_F(Record, ALogThatStopsReadingDropsAndCountsTheRecord) {
  constexpr std::size_t REQUESTS = 1500;
  auto& daemon = start_service();
  for (std::size_t i = 0; i < REQUESTS; ++i) {
    EXPECT_EQ(request("echo " + std::to_string(i)).read_to_eof(),
              std::to_string(i) + "\n");
  }
  std::size_t received = harness::log_entries().size();
  EXPECT_LT(received, 2 * REQUESTS) << "the log never filled";
  harness::forget_log();
  EXPECT_EQ(request("echo again").read_to_eof(), "again\n");
  ASSERT_TRUE(
      harness::wait_until([] { return harness::log_entries().size() >= 3; }));
  auto entries = harness::log_entries();
  ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
  unsigned long dropped = 0;
  ASSERT_TRUE(harness::is_dropped_count(entries[0], &dropped))
      << entries[0].message;
  EXPECT_EQ(received + dropped, 2 * REQUESTS);
  EXPECT_EQ(entries[1].message.rfind("start: ", 0), 0u) << entries[1].message;
  EXPECT_EQ(entries[2].message.rfind("end: output ended ", 0), 0u)
      << entries[2].message;
  EXPECT_EQ(daemon.stop(), exit_status::code(0));
}

}  // namespace
