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
// Where /run/systemd/journal/socket exists when the log is opened, every
// message goes there instead, as an entry of the journal's native protocol
// (sys/journal.h): MESSAGE (the text), PRIORITY, SYSLOG_IDENTIFIER, and the
// MESSAGE_ID and fields its caller gives (`log_entry`). Entries are
// datagrams, sent without waiting and dropped and counted in the same way.
//
// Called only from the daemon's one thread.
#pragma once

#include <syslog.h>  // the LOG_ priorities

#include <cstdarg>
#include <cstddef>
#include <string_view>

#include "sys/journal.h"

// Connects to /dev/log now, so that the first messages, which may come when
// no descriptor is left to connect with, are not lost. A failure is not
// reported; the next message tries again.
void log_open();

// Whether messages go to the journal (decided by log_open).
bool log_to_journal();

// Formats and sends one message at `priority` (LOG_ERR, LOG_WARNING, ...).
[[gnu::format(printf, 2, 3)]] void log_message(int priority, const char* format,
                                               ...);
[[gnu::format(printf, 2, 0)]] void log_vmessage(int priority,
                                                const char* format,
                                                std::va_list arguments);

// What an entry carries beside its text when it goes to the journal: a
// MESSAGE_ID that says what kind of entry it is (the catalog,
// packaging/brindlecaster.catalog, explains each), and fields. Without the
// journal, only the text is logged. Fill one on the stack:
//
//   log_fields fields{};
//   fields.message_id = MESSAGE_ID_STREAM_START;
//   log_field(&fields, "COMMAND", stream->command);
//   log_field_number(&fields, "COMMAND_PID", stream->shell_pid);
//   log_entry(LOG_INFO, &fields, "start: ...", ...);
inline constexpr std::size_t LOG_FIELDS_MAX = 20;
struct log_fields {
  const char* message_id;  // 32 lower-case hex digits, or null
  journal_field fields[LOG_FIELDS_MAX];
  std::size_t count;
  char numbers[LOG_FIELDS_MAX][24];  // the text of log_field_number's values
};

// Adds the field `name` (see journal_field) with `value`, which is not
// copied: it must stay valid until the entry is logged. Fields past
// LOG_FIELDS_MAX are left out.
void log_field(log_fields* entry, const char* name, std::string_view value);
// Adds the field `name` with `value` in decimal, kept in `entry`.
void log_field_number(log_fields* entry, const char* name, long long value);
void log_field_unsigned(log_fields* entry, const char* name,
                        unsigned long long value);

// Formats and sends one message at `priority`, as log_message does, and
// with the MESSAGE_ID and fields of `entry` (which may be null) when it
// goes to the journal.
[[gnu::format(printf, 3, 4)]] void log_entry(int priority,
                                             const log_fields* entry,
                                             const char* format, ...);

[[gnu::format(printf, 3, 0)]] void log_ventry(int priority,
                                              const log_fields* entry,
                                              const char* format,
                                              std::va_list arguments);

// Closes the connection to the log.
void log_close();
