// The listener when descriptors run out: while accept4 fails for want of
// them the daemon neither spins nor floods the log, and the client that
// waits in the backlog is served once descriptors are free again.
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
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

  auto exhausted_at = std::chrono::steady_clock::now();
  auto ticks_before = soak::cpu_ticks(daemon.pid());
  std::this_thread::sleep_for(WINDOW);
  auto ticks_after = soak::cpu_ticks(daemon.pid());

  ASSERT_TRUE(ticks_before && ticks_after);
  auto window_ticks =
      static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK) * WINDOW.count());
  EXPECT_LE(*ticks_after - *ticks_before, window_ticks / 10)
      << "CPU ticks used in " << WINDOW.count() << " s while exhausted";
  EXPECT_FALSE(waiting.closed_now());

  // The quiet stream ends and closes every held client, which frees their
  // descriptors and its pipe: enough to accept and start one command.
  ASSERT_TRUE(hold.release());
  EXPECT_EQ(waiting.read_to_eof(), "served\n");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - exhausted_at)
                     .count() +
                 1;
  for (auto& c : held) EXPECT_EQ(c.read_to_eof(), "");

  // The episode is one warning and, once accepting works again, one count
  // of the retries: one per pause, never a spin, and never none.
  const std::string summary_start = "accept4: Too many open files (repeated ";
  ASSERT_TRUE(harness::wait_until([&] {
    for (const auto& entry : harness::log_entries()) {
      if (entry.message.rfind(summary_start, 0) == 0) return true;
    }
    return false;
  }));
  auto entries = harness::log_entries();
  ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(entries);
  EXPECT_EQ(entries[0], ACCEPT_WARNING);
  unsigned long retries = 0;
  EXPECT_EQ(std::sscanf(entries[1].message.c_str(),
                        "accept4: Too many open files (repeated %lu times)",
                        &retries),
            1)
      << entries[1].message;
  EXPECT_GE(retries, 1u) << "the listener is no longer retried";
  EXPECT_LE(retries, WARNINGS_PER_SECOND * static_cast<std::uint64_t>(seconds));
}

}  // namespace
