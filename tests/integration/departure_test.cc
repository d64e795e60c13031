// Clients that leave a quiet stream: the daemon frees their descriptors at
// once, while the stream and its command live on until the command's next
// write, so that a client that comes back in between shares the process.
#include <sys/resource.h>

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

}  // namespace
