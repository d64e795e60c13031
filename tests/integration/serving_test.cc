// Serving commands to clients, seen from outside the daemon: which requests
// share a process, what a request is, what each client receives, and what
// is left behind when clients and commands go.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::deadline;
using harness::milliseconds;
using harness::request;

class Serving : public harness::daemon_test {};

// The preamble names the shell's pid ($$), and `exec` keeps that pid as
// the command's only process for as long as the stream lives.
constexpr char HOLD[] = "printf 'pid %s\\n\\n' $$; exec sleep 60";

pid_t pid_in(const std::string& preamble) {
  return static_cast<pid_t>(std::atol(preamble.c_str() + preamble.find(' ')));
}

TEST_F(Serving, OneProcessPerTextWhileItsStreamExists) {
  auto& daemon = start_daemon();
  client first = request(HOLD);
  std::string preamble = first.read_until("\n\n");
  pid_t pid = pid_in(preamble);

  client second = request(HOLD);
  EXPECT_EQ(second.read_until("\n\n"), preamble);
  EXPECT_EQ(daemon.children(), std::vector<pid_t>{pid});

  // The command ends, so its stream ends and both connections close.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(first.read_to_eof(), "");
  EXPECT_EQ(second.read_to_eof(), "");

  // The same text now starts a new process, with a preamble of its own.
  client third = request(HOLD);
  pid_t next = pid_in(third.read_until("\n\n"));
  EXPECT_NE(next, pid);
  EXPECT_TRUE(harness::wait_until(
      [&] { return daemon.children() == std::vector<pid_t>{next}; }));
}

TEST_F(Serving, TextsDifferingInATrailingByteAreSeparateStreams) {
  auto& daemon = start_daemon();
  const std::string texts[] = {HOLD, std::string(HOLD) + "\n",
                               std::string(HOLD) + " "};
  std::vector<pid_t> pids;
  std::vector<client> clients;
  for (const auto& text : texts) {
    clients.push_back(request(text));
    pids.push_back(pid_in(clients.back().read_until("\n\n")));
  }
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_NE(pids[0], pids[2]);
  EXPECT_NE(pids[1], pids[2]);
  EXPECT_EQ(daemon.children().size(), 3u);
}

// The subshell writes until a write fails; the outer shell then reports
// how it ended (141 = 128 + SIGPIPE) on the daemon's standard error.
constexpr char TICKING[] =
    "(printf 'ticking\\n\\n'; while :; do sleep 0.05; echo tick; done);"
    " echo \"subshell status $?\" >&2";

TEST_F(Serving, TheCommandDiesOfSigpipeOnceItsLastClientHasGone) {
  auto& daemon = start_daemon();
  client leaving = request(TICKING);
  client staying = request(TICKING);
  leaving.read_until("\n\n");
  staying.read_until("\n\n");
  std::size_t with_both = daemon.fd_count();

  // The first departure is noticed at the next tick; the stream goes on.
  leaving.close();
  EXPECT_TRUE(
      harness::wait_until([&] { return daemon.fd_count() == with_both - 1; }));
  staying.read_until("tick\n");
  staying.read_until("tick\n");

  // The last departure ends the stream, and the command dies at its next
  // write.
  staying.close();
  EXPECT_TRUE(daemon.wait_stderr("subshell status 141\n"))
      << daemon.stderr_text();
  EXPECT_TRUE(harness::wait_until([&] { return daemon.children().empty(); }));
}

TEST_F(Serving, ServingLeavesNoZombieAndNoDescriptorBehind) {
  auto& daemon = start_daemon();
  std::size_t idle_fds = daemon.fd_count();
  const char* const commands[] = {"echo 1", "exit 3", "no-such-command-here",
                                  "echo 4 >&2", "printf 'a\\n\\nb'"};
  for (int round = 0; round < 4; ++round) {
    std::vector<client> clients;
    for (const char* command : commands) clients.push_back(request(command));
    for (auto& c : clients) (void)c.read_to_eof();
  }
  // A zombie would stay the daemon's child for good.
  EXPECT_TRUE(harness::wait_until([&] { return daemon.children().empty(); }))
      << testing::PrintToString(daemon.children());
  // A stream closes its clients before its pipe, so a client can see its
  // end of file just before the last pipe goes.
  EXPECT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds;
  })) << daemon.fd_count()
      << " descriptors, " << idle_fds << " when idle";
}

// A stream ends when its output ends, that is when every process holding
// the pipe's write end has closed it: not when the shell exits, and without
// the process being stopped.
TEST_F(Serving, AStreamEndsWithItsOutputNotWithItsShell) {
  start_daemon();
  client closer = request("printf 'pid %s\\n\\n' $$; exec >&-; exec sleep 60");
  pid_t pid = pid_in(closer.read_until("\n\n"));
  EXPECT_EQ(closer.read_to_eof(), "");
  EXPECT_TRUE(harness::process_alive(pid));

  harness::gate later("later");
  client kept = request("(" + later.wait_command() +
                        "; echo late) & printf 'pid %s\\n\\n' $$");
  pid_t shell = pid_in(kept.read_until("\n\n"));
  EXPECT_TRUE(harness::wait_process_ended(shell));
  EXPECT_FALSE(kept.closed_now());
  ASSERT_TRUE(later.release());
  EXPECT_EQ(kept.read_to_eof(), "late\n");
}

TEST_F(Serving, ACommandsStandardErrorNeverReachesItsClient) {
  auto& daemon = start_daemon();
  EXPECT_EQ(request("echo out; echo err >&2; echo out2").read_to_eof(),
            "out\nout2\n");
  EXPECT_TRUE(daemon.wait_stderr("err\n"));
}

// Pseudo-random bytes of every value, empty lines among them.
std::string sample_output(std::size_t size) {
  std::mt19937 random(20240611);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  for (std::size_t at = 1000; at + 1 < size; at += 4096) {
    bytes[at] = '\n';
    bytes[at + 1] = '\n';
  }
  return bytes;
}

// Bulk output reaches every client that keeps reading, byte for byte,
// while a client that never reads is dropped once its socket is full (the
// daemon's send buffer is 2 MiB, far less than the output).
//
// The command writes in paced pieces: there is no queue per client, so a
// reader that a loaded machine deschedules for longer than its socket
// buffer lasts would be dropped too, and the pauses give it that slack.
TEST_F(Serving, MebibytesReachEveryReaderByteForByteAndAStalledOneIsDropped) {
  constexpr std::size_t PIECES = 32;
  constexpr std::size_t PIECE = 128 << 10;
  const std::string bulk = sample_output(PIECES * PIECE);
  for (std::size_t i = 0; i < PIECES; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "piece%02zu", i);
    std::ofstream(harness::scratch_path(name), std::ios::binary)
        << bulk.substr(i * PIECE, PIECE);
  }
  harness::gate go("go");
  // The preamble comes first, so a client that has it is attached and live
  // before the bulk begins.
  const std::string text = "printf 'start\\n\\n'; " + go.wait_command() +
                           "; for f in " + harness::scratch_path("piece*") +
                           "; do cat \"$f\"; sleep 0.01; done";

  start_daemon();
  client first = request(text);
  client second = request(text);
  client stalled = request(text);
  for (client* c : {&first, &second, &stalled}) {
    EXPECT_EQ(c->read_until("\n\n"), "start\n\n");
  }
  ASSERT_TRUE(go.release());

  auto received = harness::read_all_to_eof({&first, &second},
                                           deadline(milliseconds(60000)));
  EXPECT_EQ(harness::first_difference(received[0], bulk), "");
  EXPECT_EQ(harness::first_difference(received[1], bulk), "");

  std::string partial = stalled.read_to_eof();
  EXPECT_LT(partial.size(), bulk.size());
  EXPECT_EQ(harness::first_difference(partial, bulk.substr(0, partial.size())),
            "");
}

struct joining_case {
  const char* name;
  std::string before;  // output before the second client joins
  std::string after;   // output after it
  std::string joiner;  // what the second client receives
};

// printf's text inside single quotes, for outputs without quotes.
std::string print(const std::string& text) {
  return "printf '%s' '" + text + "'";
}

TEST_F(Serving, ALateClientGetsThePreambleThenStartsAtTheNextEvent) {
  const joining_case cases[] = {
      {"right after the preamble", "pre\n\n", "first\n\n", "pre\n\nfirst\n\n"},
      {"at an event boundary", "pre\n\nfirst\n\n", "second\n\n",
       "pre\n\nsecond\n\n"},
      {"in the middle of an event", "pre\n\nhead ", "tail\n\nnext\n\n",
       "pre\n\nnext\n\n"},
      {"in the middle, the boundary split across writes", "pre\n\nhead\n",
       "\ntail\n\n", "pre\n\ntail\n\n"},
  };
  start_daemon();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::gate later("later" + std::to_string(index++));
    const std::string text =
        print(c.before) + "; " + later.wait_command() + "; " + print(c.after);
    client early = request(text);
    EXPECT_EQ(early.read_exactly(c.before.size()), c.before);

    client joiner = request(text);
    EXPECT_EQ(joiner.read_until("\n\n"), "pre\n\n");
    ASSERT_TRUE(later.release());
    EXPECT_EQ(early.read_to_eof(), c.after);
    EXPECT_EQ("pre\n\n" + joiner.read_to_eof(), c.joiner);
  }
}

// Connections that wait in the backlog while the daemon cannot run are all
// served once it runs again: one report takes a batch of them, and the one
// left over is reported again. A backlog of 16 holds 17.
TEST_F(Serving, AFullBacklogIsServedWhole) {
  auto& daemon = start_daemon();
  ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
  std::vector<client> clients;
  for (int i = 0; i < 17; ++i) clients.push_back(request("printf 'hi\\n\\n'"));
  ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i].read_to_eof(), "hi\n\n");
  }
}

}  // namespace
