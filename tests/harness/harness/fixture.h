// The GoogleTest fixture of every test that runs the daemon: it enters the
// sandbox (or skips the test with one line saying why), gives the test a
// fresh socket directory and log, and afterwards kills whatever is left and
// reports the daemons' standard error and the log when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/daemon_process.h"

namespace harness {

class daemon_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a daemon and waits until it listens; records a failure (with
  // its status and standard error) when it does not.
  daemon_process& start_daemon(daemon_options options = {});
  // Starts a daemon without waiting, for start-ups expected to fail.
  daemon_process& launch_daemon(daemon_options options = {});
  // Starts the gateway (`options.binary` and `socket_path` are set to its
  // own) and waits until it listens at its socket path, as start_daemon.
  daemon_process& start_gateway(daemon_options options = {});

 private:
  std::vector<std::unique_ptr<daemon_process>> daemons_;
  bool renewed_ = false;
};

// Names each case of a table by its `name` field, for
// INSTANTIATE_TEST_SUITE_P: every case starts its own daemons in a process
// of its own.
struct case_name {
  template <class Info>
  std::string operator()(const Info& param_info) const {
    return param_info.param.name;
  }
};

}  // namespace harness
