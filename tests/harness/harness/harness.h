// The integration test harness in one include: isolation, the daemon
// process, clients, the log, deadlines and /proc.
#pragma once

#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/syslog.h"
#include "harness/timing.h"
