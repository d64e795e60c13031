// The listener when descriptors run out: while accept4 fails for want of
// them the daemon neither spins nor floods the log, and the client that
// waits in the backlog is served once descriptors are free again.
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "soak_support.h"

namespace {

using harness::client;
using harness::request;

// Low enough to reach with a few dozen connections.
constexpr rlim_t FD_LIMIT = 32;
// How long the exhausted daemon is watched.
constexpr std::chrono::seconds WINDOW{2};
// The pause leaves at most about ten retries a second; a spinning listener
// makes thousands.
constexpr std::uint64_t WARNINGS_PER_SECOND = 10;

const harness::log_entry ACCEPT_WARNING{LOG_USER | LOG_WARNING,
                                        "accept4: Too many open files\n"};

class AcceptPause : public harness::daemon_test {};

TEST_F(AcceptPause, ExhaustedListenerRestsAndServesOnceDescriptorsReturn) {
  harness::daemon_options options;
  options.limits = {{RLIMIT_NOFILE, FD_LIMIT}};
  auto& daemon = start_daemon(options);

  // Every held client joins one quiet stream that waits at the gate, so
  // each costs the daemon a descriptor until the gate opens,
  harness::gate hold("hold");
  // and the stream one more, for its pipe.
  std::vector<client> held;
  const std::size_t idle_fds = daemon.fd_count();
  while (idle_fds + 1 + held.size() < FD_LIMIT) {
    held.push_back(request(hold.wait_command()));
    ASSERT_TRUE(harness::wait_until([&] {
      return daemon.fd_count() == idle_fds + 1 + held.size();
    })) << "held client "
        << held.size() << " was not attached: " << daemon.fd_count()
        << " descriptors";
  }

  client waiting = request("echo served");
  ASSERT_TRUE(harness::wait_for_log(ACCEPT_WARNING));

  // The log is read all through the window: a receiver left full would
  // block the daemon in syslog and hide a spin.
  auto ticks_before = soak::cpu_ticks(daemon.pid());
  std::size_t warnings_before = harness::count_log(ACCEPT_WARNING);
  auto window_end = std::chrono::steady_clock::now() + WINDOW;
  while (std::chrono::steady_clock::now() < window_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)harness::count_log(ACCEPT_WARNING);
  }
  auto ticks_after = soak::cpu_ticks(daemon.pid());
  std::size_t warnings = harness::count_log(ACCEPT_WARNING) - warnings_before;

  ASSERT_TRUE(ticks_before && ticks_after);
  auto window_ticks =
      static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK) * WINDOW.count());
  EXPECT_LE(*ticks_after - *ticks_before, window_ticks / 10)
      << "CPU ticks used in " << WINDOW.count() << " s while exhausted";
  // One retry per pause, and one more for where the window cuts it.
  EXPECT_LE(warnings, WARNINGS_PER_SECOND * WINDOW.count() + 2);
  EXPECT_GE(warnings, 1u) << "the listener is no longer retried";
  EXPECT_FALSE(waiting.closed_now());

  // The quiet stream ends and closes every held client, which frees their
  // descriptors and its pipe: enough to accept and start one command.
  ASSERT_TRUE(hold.release());
  EXPECT_EQ(waiting.read_to_eof(), "served\n");
  for (auto& c : held) EXPECT_EQ(c.read_to_eof(), "");
}

}  // namespace
