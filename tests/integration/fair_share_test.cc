// The fair share of descriptors between uids: one uid that asks for more
// than the descriptor limit is refused at accept once it would eat into
// the reserve, while clients of other uids are still served, and the
// warning names it once per episode.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::request;

constexpr int USER_WARNING = LOG_USER | LOG_WARNING;

class FairShare : public harness::daemon_test {};

// Whether the daemon closed `c` without a byte: refused at accept. Waits
// until it has either data or its end.
bool refused(client& c) {
  harness::deadline limit;
  pollfd ready{c.fd(), POLLIN, 0};
  while (!limit.passed() && poll(&ready, 1, limit.poll_timeout()) <= 0) {
  }
  char byte;
  return recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string refusal(uid_t uid, std::size_t held) {
  return "uid " + std::to_string(uid) + " holds " + std::to_string(held) +
         " descriptors: its connections are refused, to keep a reserve for "
         "other uids";
}

TEST_F(FairShare, OneUidOverTheLimitLeavesOtherUidsServed) {
  if (!harness::enter_sandbox().can_switch_uid()) {
    GTEST_SKIP() << "needs root to run clients under other uids";
  }
  constexpr rlim_t LIMIT = 256;
  constexpr std::size_t ASKED = 300;  // more than the limit
  constexpr uid_t GATEWAY = 61300;
  constexpr uid_t OTHER = 61301;
  ASSERT_TRUE(harness::raise_own_fd_limit(ASKED + 256));
  // The limit is the daemon's own, set before its exec: soft and hard.
  auto& daemon = start_daemon({.limits = {{RLIMIT_NOFILE, LIMIT}}});
  ASSERT_EQ(chmod(harness::DAEMON_SOCKET_PATH, 0666), 0);
  const std::size_t idle_fds = daemon.fd_count();

  // One quiet stream, started first, so that its pipe is counted for the
  // uid before any of its other clients.
  const std::string quiet = "printf 'P\\n\\n'; exec sleep 600";
  auto gateway = harness::requests_as(GATEWAY, GATEWAY, quiet, 1);
  ASSERT_EQ(gateway.size(), 1u);
  EXPECT_EQ(gateway[0].read_until("\n\n"), "P\n\n");
  auto more = harness::requests_as(GATEWAY, GATEWAY, quiet, ASKED - 1);
  ASSERT_EQ(more.size(), ASKED - 1);
  std::size_t served = 1;
  std::size_t refusals = 0;
  for (auto& c : more) {
    if (refused(c)) {
      ++refusals;
    } else {
      EXPECT_EQ(c.read_until("\n\n"), "P\n\n");
      ++served;
    }
  }
  // Alone, the uid still holds at least 90% of the limit: its clients and
  // its stream's pipe.
  const std::size_t held = served + 1;
  EXPECT_GE(held * 10, LIMIT * 9) << held << " descriptors";
  EXPECT_GT(refusals, 0u);

  // Every other uid is still served, root and an ordinary one, and so is
  // a new stream for them.
  EXPECT_EQ(request("echo hi").read_to_eof(), "hi\n");
  for (auto& c : harness::requests_as(OTHER, OTHER, "echo other", 3)) {
    EXPECT_EQ(c.read_to_eof(), "other\n");
  }

  // One warning for the whole episode, with what the uid held.
  const harness::log_entry warning{USER_WARNING, refusal(GATEWAY, held)};
  EXPECT_EQ(harness::log_entries(), std::vector<harness::log_entry>{warning});

  // Its clients leave (the stream and its pipe stay, quiet): the next one
  // is served, which ends the episode with the count of the refusals.
  gateway.clear();
  more.clear();
  ASSERT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds + 1;
  })) << daemon.fd_count()
      << " descriptors";
  auto back = harness::requests_as(GATEWAY, GATEWAY, quiet, 1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].read_until("\n\n"), "P\n\n");
  const harness::log_entry summary{
      USER_WARNING, refusal(GATEWAY, 1) + " (repeated " +
                        std::to_string(refusals - 1) + " times)"};
  EXPECT_TRUE(harness::wait_for_log(summary))
      << testing::PrintToString(harness::log_entries());
}

}  // namespace
