// The record of every stream: one log line when it starts (who started it,
// which process runs it) and one when it ends (why, how long, whom it
// served), each a journal entry with fields where the journal is; the
// fields every entry about a stream carries; and the escaping that every
// log line naming a command uses.
//
// Called only from the daemon's one thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "message_ids.h"
#include "protocol.h"
#include "stream/stream.h"
#include "sys/log.h"

// Whether the start and end lines are logged. `main` sets it when the
// service manager hands the socket over: a daemon started by hand logs only
// its warnings and errors, as it always has.
extern bool record_streams;

// The most bytes of escaped text a line shows of a command: the longest
// line, with its syslog header, then stays within the log's 4096 bytes.
inline constexpr std::size_t SHOWN_TEXT_MAX = 3072;

// Copies `text` to `out` (`size` bytes, at least 1) escaped: a backslash
// as "\\"; "\t", "\n" and "\r" by name; every other byte below 0x20, 0x7F,
// and every byte of what is not valid UTF-8 as "\xHH" in lower case; and
// the characters that move or break text on a terminal (C1 controls, the
// line and paragraph separators, the bidirectional controls) as the
// "\xHH" of their bytes. Printable text and other valid UTF-8 stay as they
// are. So a command can neither forge a log line nor send a terminal
// sequence, still reads as written, and each shown text comes from exactly
// one command text. Returns false when `out` was too small, the text then
// cut before the escape or character that did not fit; always
// NUL-terminates.
bool escape_text(const char* text, char* out, std::size_t size);

// `command` escaped and quoted for a log line, "`text'", or
// "`text…' (cut)" when the escaped text is longer than SHOWN_TEXT_MAX; in a
// buffer of this module's that the next call reuses: at most one per
// message. Every format that names a command shows it as "command %s".
const char* quoted_command(const char* command);

// Gives `stream` its STREAM_ID, unique within the boot: 32 hex digits, 64
// bits drawn once per daemon and a count of the streams it started. Called
// by `stream_create` before the command starts, so that its standard error
// can name it.
void record_assign_id(command_stream* stream);

// A standard error of its own for `stream`'s command, where the log goes
// to the journal: a journal stream with the identifier
// "brindlecaster-command", whose first line, "standard error of stream
// STREAM_ID", the daemon writes. Returns its descriptor (3 or above), or
// -1 when the command is to share the daemon's standard error: no
// journal, or no connection to it at once.
int record_open_stderr(const command_stream* stream);

// What an entry about one stream carries, with room for the text of its
// fields.
struct stream_entry {
  log_fields fields;
  char uids[256 * 11];  // CLIENT_UIDS: the first 256 distinct uids
};

// Fills `entry` for an entry of kind `message_id` about `stream`: the
// fields every such entry has (STREAM_ID, COMMAND, COMMAND_PID,
// COMMAND_UID), and with `totals` what the stream has done so far:
// DURATION_USEC (since its start), CLIENTS (served), DROPPED, BYTES (read)
// and CLIENT_UIDS (distinct, space-separated, first come first). Callers
// may add fields, then log it:
//
//   stream_entry entry{};
//   stream_entry_fill(&entry, stream, MESSAGE_ID_STREAM_LISTED, true);
//   log_entry(LOG_INFO, &entry.fields, "...: command %s", ...,
//             quoted_command(stream->command));
//
// The entry points into `stream` and into itself: log it before either
// changes.
void stream_entry_fill(stream_entry* entry, const command_stream* stream,
                       const char* message_id, bool totals);

// Logs an entry of kind `message_id` about `stream`, with the fields every
// such entry has (stream_entry_fill without totals): for the warnings and
// errors that name a stream's command.
[[gnu::format(printf, 4, 5)]] void log_stream_entry(
    int priority, const command_stream* stream, const char* message_id,
    const char* format, ...);

// A stream that `client` just made (with `stream_create`): notes the time,
// and logs the start line.
void record_start(command_stream* stream, const ucred& client);

// Logs at LOG_WARNING that `command` could not be started: with `failed`
// (the shell that could not be executed, or the call that could not switch
// the uid) and `error` (its errno, 0 when `failed` says it all) where the
// child said what failed, and with MESSAGE_ID_UNABLE_TO_RUN and COMMAND.
void record_unable_to_run(const char* command, const char* failed, int error);

// A client of `uid` was attached to `stream`: counted, with its uid, when
// streams go on the record (`record_streams`); otherwise nothing is kept.
void record_join(command_stream* stream, uid_t uid);

// A write to a subscriber of `stream` failed just now: counts the client as
// dropped when its socket was full (EAGAIN), that is when it could not keep
// up. A client that left (EPIPE, ECONNRESET) is not counted. Reads errno.
void record_failed_write(command_stream* stream);

// Says why `stream` ends, unless a reason is already set: the first cause
// found is the one reported.
inline void record_reason(command_stream* stream, stream_end reason) {
  if (stream->end_reason == END_NONE) stream->end_reason = reason;
}

// Room for the text of `client_uids_text`.
inline constexpr std::size_t CLIENT_UIDS_TEXT_SIZE = 8 * 12 + 32;

// The uids of the stream's clients so far, as the end line names them:
// "uid 1000", "uids 1000 1001", past eight "uids 1000 ... 1007 and 3 more".
void client_uids_text(const command_stream* stream, char* out,
                      std::size_t size);

// Logs the end line and frees what the record holds. Called by
// `stream_destroy`; a stream still without a reason is ended by the
// daemon's stop.
void record_end(command_stream* stream);
