// Clients that leave a quiet stream: the daemon frees their descriptors at
// once, while the stream and its command live on until the command's next
// write, so that a client that comes back in between shares the process;
// but the preambles of such streams stay within the preamble budget.
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::request;

class Departures : public harness::daemon_test {};

TEST_F(Departures, ClientsLeavingAQuietStreamLeaveNoDescriptorBehind) {
  constexpr std::size_t CLIENTS = 5000;
  ASSERT_TRUE(harness::raise_own_fd_limit(CLIENTS + 256))
      << "this test needs a hard descriptor limit above " << CLIENTS + 256;
  auto& daemon = start_daemon();
  const std::size_t idle_fds = daemon.fd_count();

  // The preamble names the command's process; once let on, the command
  // writes without pause, and says how its writing ended.
  harness::gate go("go");
  const std::string command = "printf 'P %s\\n\\n' $$; " + go.wait_command() +
                              "; yes tick; echo \"yes ended: $?\" >&2";
  std::vector<client> clients;
  clients.reserve(CLIENTS);
  std::string preamble;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(request(command));
    std::string got = clients.back().read_until("\n\n");
    if (i == 0) preamble = got;
    ASSERT_EQ(got, preamble) << "client " << i;
  }
  EXPECT_EQ(daemon.fd_count(), idle_fds + CLIENTS + 1);  // and the pipe
  clients.clear();  // every client closes its socket

  EXPECT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds + 1;
  })) << daemon.fd_count()
      << " descriptors, " << idle_fds + 1 << " expected";

  client back = request(command);
  EXPECT_EQ(back.read_until("\n\n"), preamble) << "the same process";
  back.close();
  EXPECT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds + 1;
  })) << daemon.fd_count()
      << " descriptors";

  // Its next output finds nobody: the stream ends, and the command with
  // its next write.
  ASSERT_TRUE(go.release());
  EXPECT_TRUE(daemon.wait_stderr("yes ended: 141\n")) << daemon.stderr_text();
  EXPECT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds;
  })) << daemon.fd_count()
      << " descriptors";
  EXPECT_TRUE(harness::log_entries().empty())
      << testing::PrintToString(harness::log_entries());
}

// Quiet streams whose preamble of a little over 2 MiB (4 MiB of capacity)
// their one client read before leaving: the budget of 256 MiB holds 64 of
// them, and each further one ends the oldest, with the reason on its end
// line. The newest still shares its process with a returning client; the
// oldest starts a new one.
TEST_F(Departures, QuietStreamsLeftByTheirClientsStayWithinTheBudget) {
  constexpr std::size_t HELD = 64;  // the budget over 4 MiB
  constexpr std::size_t STREAMS = HELD + 2;
  // Handed over as the service manager does, so that every stream's end
  // goes on the record.
  harness::handed_socket listener;
  ASSERT_NE(listener.fd, -1) << std::strerror(errno);
  auto& daemon = start_daemon({.handed_fd = listener.fd});
  ASSERT_TRUE(daemon.wait_idle());
  const std::size_t idle_fds = daemon.fd_count();

  // The preamble names the command's process; the command then sleeps.
  auto command = [](std::size_t i) {
    return "printf 'P %s\\n' $$; head -c 2200000 /dev/zero | tr '\\0' x; "
           "printf '\\n\\n'; exec sleep 600 # " +
           std::to_string(i);
  };
  std::vector<std::string> preambles;
  for (std::size_t i = 0; i < STREAMS; ++i) {
    client c = request(command(i));
    preambles.push_back(c.read_until("\n\n"));
    // "P pid", a line feed, the x's and the empty line.
    ASSERT_EQ(preambles.back().size(), preambles.back().find('\n') + 2200003)
        << "stream " << i;
    c.close();
    // Its client gone, the stream holds only its pipe.
    ASSERT_TRUE(harness::wait_until([&] {
      return daemon.fd_count() == idle_fds + std::min(i + 1, HELD);
    })) << "stream "
        << i << ": " << daemon.fd_count() << " descriptors";
  }

  // The two oldest ended, each with one end line saying why.
  std::vector<std::string> ended;
  for (const auto& entry : harness::log_entries()) {
    if (entry.message.rfind("end: ", 0) == 0) ended.push_back(entry.message);
  }
  ASSERT_EQ(ended.size(), STREAMS - HELD) << testing::PrintToString(ended);
  for (std::size_t i = 0; i < ended.size(); ++i) {
    EXPECT_EQ(ended[i].rfind("end: unread preamble after ", 0), 0u) << ended[i];
    const std::string tail = "# " + std::to_string(i) + "'";
    EXPECT_EQ(ended[i].substr(ended[i].size() - tail.size()), tail) << ended[i];
  }

  client newest = request(command(STREAMS - 1));
  EXPECT_EQ(newest.read_until("\n\n"), preambles.back()) << "the same process";
  client oldest = request(command(0));
  EXPECT_NE(oldest.read_until("\n\n"), preambles.front()) << "a new process";
}

}  // namespace
