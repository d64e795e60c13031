// The test harness in one include: isolation, spawning, the daemon
// process, clients, the log, deadlines and /proc.
//
// A test derives its fixture from harness::daemon_test and reads as the
// behaviour it checks:
//
//   class Serving : public harness::daemon_test {};
//
//   TEST_F(Serving, RelaysACommandsOutput) {
//     auto& daemon = start_daemon();
//     EXPECT_EQ(harness::request("echo hi").read_to_eof(), "hi\n");
//     EXPECT_EQ(daemon.stop(), harness::exit_status::code(0));
//   }
//
// Link brindle_harness: the daemon's path and the time scale are built in,
// and BRINDLECASTER_DAEMON and BRINDLECASTER_TEST_TIME_SCALE in the
// environment override them. Every wait takes a harness::deadline, whose
// base length the time scale multiplies.
#pragma once

#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/fixture.h"
#include "harness/gateway.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/spawn.h"
#include "harness/syslog.h"
#include "harness/timing.h"
