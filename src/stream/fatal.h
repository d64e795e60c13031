// The one way the daemon ends on a start-up or registration failure.
#pragma once

// Prints the printf-style message to standard error as it is and exits with
// status 1, which runs the exit routine that removes the socket file.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal(const char* format, ...);
