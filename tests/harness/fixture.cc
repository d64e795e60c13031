// The fixture's set-up and tear-down.
#include "harness/fixture.h"

#include <unistd.h>

#include <iostream>

#include "harness/gateway.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/syslog.h"

namespace harness {

// GoogleTest calls TearDown() even when this fails or skips, so the clean-up must cope with a
// set-up that stopped halfway.
void daemon_test::SetUp() {
  const sandbox& world = enter_sandbox();
  // Root can always isolate itself; when it cannot, the machine is not
  // what the tests expect, and a skip would hide that.
  if (world.kind == isolation::NONE && geteuid() == 0) FAIL() << world.failure;
  if (world.kind == isolation::NONE) GTEST_SKIP() << world.failure;
  std::string error;
  ASSERT_TRUE(renew_socket_directory(&error)) << error;
  // Set only after the directory was really renewed, so that TearDown() does not release one that
  // was never prepared.
  renewed_ = true;
  forget_log();
}

void daemon_test::TearDown() {
  // The report comes first, because the next steps destroy the daemons and with them their output.
  if (HasFailure()) {
    std::cerr << "---- state after the failure\n";
    for (auto& daemon : daemons_) std::cerr << daemon->describe() << "\n";
    for (const auto& line : log_lines()) {
      std::cerr << "  log: \"" << printable(line.raw) << "\"\n";
    }
  }
  // The daemons go before the folders that they use. Processes that escaped their process groups
  // are killed next, and the mounts are released last.
  daemons_.clear();
  kill_descendants();
  release_sources();
  if (renewed_) release_socket_directory();
}

// A daemon that does not listen marks the test as failed but is still returned, so the caller
// always has a valid object.
daemon_process& daemon_test::start_daemon(daemon_options options) {
  daemon_process& daemon = launch_daemon(std::move(options));
  if (!daemon.wait_listening()) {
    ADD_FAILURE() << "the daemon does not listen at " << DAEMON_SOCKET_PATH
                  << ": " << daemon.describe();
  }
  return daemon;
}

daemon_process& daemon_test::start_gateway(daemon_options options) {
  // Overrides whatever the caller set for these two; wait_listening() looks for the listener at
  // this socket path.
  options.binary = gateway_binary();
  options.socket_path = GATEWAY_SOCKET_PATH;
  daemon_process& gateway = launch_daemon(std::move(options));
  if (!gateway.wait_listening()) {
    ADD_FAILURE() << "the gateway does not listen at " << GATEWAY_SOCKET_PATH
                  << ": " << gateway.describe();
  }
  return gateway;
}

daemon_process& daemon_test::launch_daemon(daemon_options options) {
  // The vector holds pointers, so references returned earlier stay valid when more daemons are
  // added. They end with TearDown().
  daemons_.push_back(std::make_unique<daemon_process>(std::move(options)));
  daemon_process& daemon = *daemons_.back();
  if (!daemon.start_error().empty()) {
    ADD_FAILURE() << "cannot start the daemon: " << daemon.start_error();
  }
  return daemon;
}

}  // namespace harness
