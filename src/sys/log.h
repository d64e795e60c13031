// The daemon's only way to write to the system log.
//
// Messages go to /dev/log in the form the C library's syslog uses
// ("<PRI>Mmm dd hh:mm:ss brindlecaster: text", facility user): as datagrams,
// or, where /dev/log is a stream socket, each followed by a NUL byte. They
// never block: when the log does not take a whole message at once, the
// message is dropped and counted, and the count is reported in a message of
// its own before the next one that gets through. A log daemon that restarts
// is connected to again at the next message.
//
// Called only from the daemon's one thread.
#pragma once

#include <syslog.h>  // the LOG_ priorities

#include <cstdarg>

// Connects to /dev/log now, so that the first messages, which may come when
// no descriptor is left to connect with, are not lost. A failure is not
// reported; the next message tries again.
void log_open();

// Formats and sends one message at `priority` (LOG_ERR, LOG_WARNING, ...).
[[gnu::format(printf, 2, 3)]] void log_message(int priority, const char* format,
                                               ...);
[[gnu::format(printf, 2, 0)]] void log_vmessage(int priority,
                                                const char* format,
                                                std::va_list arguments);

// Closes the connection to the log.
void log_close();
