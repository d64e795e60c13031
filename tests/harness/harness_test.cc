// The harness's own parts that the tests lean on: log line parsing, the
// sandbox's log receiver end to end, and what spawn reports.
#include "harness/harness.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace {

struct parse_case {
  const char* name;
  std::string datagram;
  std::optional<harness::log_entry> expected;
};

const parse_case parse_cases[] = {
    {"warning with a line feed kept",
     "<12>Dec 18 10:33:00 brindlecaster: accept4: Too many open files\n",
     harness::log_entry{LOG_USER | LOG_WARNING,
                        "accept4: Too many open files\n"}},
    {"single-digit day, colons in the message",
     "<11>Jan  5 01:02:03 brindlecaster: pipe: a: b",
     harness::log_entry{LOG_USER | LOG_ERR, "pipe: a: b"}},
    {"empty message",
     "<14>Jan  5 01:02:03 tag: ", harness::log_entry{LOG_USER | LOG_INFO, ""}},
    {"no priority", "Jan  5 01:02:03 tag: text", std::nullopt},
    {"no timestamp", "<11>brindlecaster: text", std::nullopt},
    {"no tag separator", "<11>Jan  5 01:02:03 text", std::nullopt},
};

TEST(LogLineParsing, PriorityAndExactMessage) {
  for (const auto& c : parse_cases) {
    SCOPED_TRACE(c.name);
    auto line = harness::parse_log_line(c.datagram);
    ASSERT_EQ(line.has_value(), c.expected.has_value());
    if (!line) continue;
    EXPECT_EQ((harness::log_entry{line->priority, line->message}), *c.expected);
  }
}

// A program that cannot start must say why, or a daemon test would wait
// for a listener that never comes and blame the daemon.
TEST(Spawn, ReportsWhyAnExecFailedAndTheChildsStatus) {
  harness::spawn_options options;
  options.argv = {"/nonexistent/program"};
  harness::child started = harness::spawn(options);
  EXPECT_EQ(started.error,
            "exec /nonexistent/program: " + std::string(std::strerror(ENOENT)));
  EXPECT_EQ(harness::reap_child(started.pid), harness::exit_status::code(127));
}

// The environment the program gets: this process's own or a whole one
// given, with entries added or replaced, and its own pid where asked.
TEST(Spawn, BuildsTheEnvironmentItIsAskedFor) {
  harness::spawn_options options;
  options.argv = {"/bin/sh", "-c", "echo \"$A|$B|$C|$$\""};
  options.environment = {{"PATH=/usr/bin:/bin", "A=old", "B=kept"}};
  options.extra_environment = {"A=new", "C=added"};
  // Moved in, not assigned from the literal: GCC 12 at -O3 warns falsely
  // (-Wrestrict, its bug 105329) about std::string's assignment of a
  // short literal here.
  options.own_pid_variable = std::string("C");
  harness::run_result result = harness::run(options, "");
  EXPECT_EQ(result.status, harness::exit_status::code(0)) << result.err;
  // "new|kept|PID|PID\n": C holds the same pid as the shell's $$.
  std::string pid = result.out.substr(result.out.rfind('|') + 1);
  EXPECT_EQ(result.out,
            "new|kept|" + pid.substr(0, pid.size() - 1) + "|" + pid);
}

class Sandbox : public harness::daemon_test {};

// What syslog(3) sends without openlog arrives whole at the receiver.
TEST_F(Sandbox, ReceivesSyslogAtDevLog) {
  syslog(LOG_WARNING, "probe %d\n", 7);
  EXPECT_TRUE(harness::wait_for_log({LOG_USER | LOG_WARNING, "probe 7\n"}))
      << testing::PrintToString(harness::log_entries());
}

}  // namespace
