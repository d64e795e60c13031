// The budget of all preambles being collected at once: the stream whose
// growth would pass it ends, as at its own limit, and no other stream does.
#include <syslog.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::request;

class PreambleBudget : public harness::daemon_test {};

// The test's own literal copies of the daemon's limits.
constexpr std::size_t PREAMBLE_MAX = 16 * 1024 * 1024;
constexpr std::size_t PREAMBLE_BUDGET = 256 * 1024 * 1024;

// Sixteen commands that write 12 MiB without an empty line and then fall
// quiet hold a capacity of 16 MiB each: the whole budget. A seventeenth
// that writes a few bytes is the one that would pass it.
TEST_F(PreambleBudget, TheStreamThatWouldPassItEndsAndNoOther) {
  constexpr int HOLDERS = PREAMBLE_BUDGET / PREAMBLE_MAX;
  auto& daemon = start_daemon();
  client ticker = request(
      "echo ticks; echo; while :; do echo tick; echo; sleep 0.05; done");
  EXPECT_EQ(ticker.read_until("\n\n"), "ticks\n\n");

  std::vector<client> holders;
  for (int i = 0; i < HOLDERS; ++i) {
    // Once "held" is written, at most a pipe's worth (64 KiB) of the 12 MiB
    // is unread: the daemon has passed 8 MiB and holds 16 MiB for it.
    holders.push_back(request("yes | head -c 12582912; echo held " +
                              std::to_string(i) + " >&2; exec sleep 60"));
  }
  for (int i = 0; i < HOLDERS; ++i) {
    ASSERT_TRUE(
        daemon.wait_stderr("held " + std::to_string(i) + "\n",
                           harness::deadline(harness::milliseconds(30000))))
        << daemon.stderr_text();
  }

  const std::string late = "printf late; exec sleep 60";
  client over = request(late);
  EXPECT_EQ(over.read_to_eof(), "");
  const harness::log_entry ended{
      LOG_USER | LOG_ERR,
      "command `" + late + "' would take the preambles being collected past " +
          std::to_string(PREAMBLE_BUDGET) + " bytes: its stream ends"};
  EXPECT_TRUE(harness::wait_for_log(ended));

  for (auto& holder : holders) EXPECT_FALSE(holder.closed_now());
  ticker.read_until("tick\n\n");
  EXPECT_FALSE(ticker.closed_now());
  // Nothing else ends: one warning per holder, and the one error.
  for (const auto& entry : harness::log_entries()) {
    EXPECT_TRUE(entry == ended || entry.priority == (LOG_USER | LOG_WARNING))
        << testing::PrintToString(entry);
  }
  EXPECT_EQ(harness::log_entries().size(), HOLDERS + 1u);
}

}  // namespace
