// Commands that cannot start for want of processes or descriptors: the
// reason and the warning in the log, the client's connection closed
// without data, no descriptor lost, and service as before once the
// resource is free.
#include <sys/resource.h>
#include <syslog.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "soak_support.h"

namespace {

using harness::client;
using harness::request;

// A uid of its own: RLIMIT_NPROC counts every process of the uid on the
// machine, those of tests running beside this one included.
constexpr uid_t PROCESS_LIMITED_UID = 61501;

constexpr char COMMAND[] = "echo resumed";
const harness::log_entry START_WARNING{
    LOG_USER | LOG_WARNING,
    std::string("unable to run command `") + COMMAND + "'"};

enum class resource { PROCESSES, DESCRIPTORS };

struct exhaustion_case {
  const char* name;
  resource scarce;
  harness::log_entry reason;
};
void PrintTo(const exhaustion_case& c, std::ostream* out) { *out << c.name; }

const exhaustion_case cases[] = {
    {"fork_under_process_limit",
     resource::PROCESSES,
     {LOG_USER | LOG_ERR, "fork: Resource temporarily unavailable"}},
    {"pipe_under_descriptor_limit",
     resource::DESCRIPTORS,
     {LOG_USER | LOG_ERR, "pipe: Too many open files"}},
};

class Exhaustion : public harness::daemon_test,
                   public ::testing::WithParamInterface<exhaustion_case> {
 protected:
  // Starts a daemon that is about to run out of the case's resource.
  harness::daemon_process& start() {
    harness::daemon_options options;
    if (GetParam().scarce == resource::PROCESSES) {
      // The daemon and one command.
      options.uid = PROCESS_LIMITED_UID;
      options.limits = {{RLIMIT_NPROC, 2}};
    }
    return start_daemon(options);
  }

  // Uses up the resource: the one command the process limit allows, which
  // waits at a gate, or all but one descriptor, which accept4 takes, so
  // that pipe2 finds none for its second end.
  void exhaust(harness::daemon_process& daemon) {
    if (GetParam().scarce == resource::PROCESSES) {
      busy_gate_.emplace("busy");
      busy_ = request(busy_gate_->wait_command());
      ASSERT_TRUE(
          harness::wait_until([&] { return daemon.children().size() == 1; }));
    } else {
      ASSERT_TRUE(daemon.allow_more_fds(2));
    }
  }

  void relieve(harness::daemon_process& daemon) {
    if (GetParam().scarce == resource::PROCESSES) {
      ASSERT_TRUE(busy_gate_->release());
      EXPECT_EQ(busy_.read_to_eof(), "");
      // Ignoring SIGCHLD, the daemon has its commands reaped at once; a
      // reaped process no longer counts against the limit.
      ASSERT_TRUE(
          harness::wait_until([&] { return daemon.children().empty(); }));
    } else {
      ASSERT_TRUE(daemon.restore_fd_limit());
    }
  }

 private:
  // Made once the fixture has set up the scratch directory.
  std::optional<harness::gate> busy_gate_;
  client busy_;
};

TEST_P(Exhaustion, ClientClosedWithoutDataAndServiceResumes) {
  if (GetParam().scarce == resource::PROCESSES &&
      !harness::enter_sandbox().can_switch_uid()) {
    GTEST_SKIP() << "needs root to run the daemon under another uid";
  }
  auto& daemon = start();
  const std::size_t idle_fds = daemon.fd_count();
  ASSERT_NO_FATAL_FAILURE(exhaust(daemon));

  // The first failure connects the daemon to the log, which is one
  // descriptor more; every later failure must leave the set as it was.
  std::vector<int> fds_after_failure;
  constexpr std::size_t ATTEMPTS = 3;
  for (std::size_t attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    client refused = request(COMMAND);
    EXPECT_EQ(refused.read_to_eof(), "");
    ASSERT_TRUE(harness::wait_for_log(START_WARNING, attempt));
    if (attempt == 1) {
      fds_after_failure = daemon.fds();
    } else {
      EXPECT_EQ(daemon.fds(), fds_after_failure);
    }
  }

  // Each failure logs its reason and then the warning, and nothing else.
  std::vector<harness::log_entry> expected;
  for (std::size_t attempt = 0; attempt < ATTEMPTS; ++attempt) {
    expected.push_back(GetParam().reason);
    expected.push_back(START_WARNING);
  }
  EXPECT_EQ(harness::log_entries(), expected);

  ASSERT_NO_FATAL_FAILURE(relieve(daemon));
  EXPECT_EQ(request(COMMAND).read_to_eof(), "resumed\n");
  EXPECT_TRUE(harness::wait_until([&] {
    return daemon.fd_count() == idle_fds;
  })) << daemon.fd_count()
      << " descriptors open, " << idle_fds << " when idle";
}

INSTANTIATE_TEST_SUITE_P(Soak, Exhaustion, ::testing::ValuesIn(cases),
                         soak::case_name());

}  // namespace
