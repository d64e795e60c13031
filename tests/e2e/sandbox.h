// The private world the end-to-end tests run in. Their main() enters new
// mount, PID and network namespaces before any test runs: a fresh tmpfs
// covers /run (so the daemon binds its real path, /var/run/brindlecaster.sock,
// without meeting another test's daemon or the machine's), /proc shows only
// this test's processes, and the loopback interface is this test's own.
// Everything started inside dies with the test, since the test is the
// namespace's first process.
#pragma once

#include <string>

namespace brindle_e2e {

// Why the sandbox could not be entered (one line for GTEST_SKIP), or empty
// when the tests run inside it.
const std::string& sandbox_unavailable();

}  // namespace brindle_e2e
