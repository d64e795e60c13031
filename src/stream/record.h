// The record of every stream: one log line when it starts (who started it,
// which process runs it) and one when it ends (why, how long, whom it
// served), and the escaping that every log line naming a command uses.
//
// Called only from the daemon's one thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "protocol.h"
#include "stream/stream.h"

// Whether the start and end lines are logged. `main` sets it when the
// service manager hands the socket over: a daemon started by hand logs only
// its warnings and errors, as it always has.
extern bool record_streams;

// Room for the longest request with every byte escaped as "\xHH", and the
// terminating NUL.
inline constexpr std::size_t SHOWN_COMMAND_SIZE = 4 * REQUEST_MAX + 1;

// Copies `text` to `out` (`size` bytes, at least 1), with every byte below
// 0x20 and above 0x7E escaped: "\t", "\n" and "\r" by name, every other as
// "\xHH" in lower case. Printable text stays as it is, so that a command
// can neither forge a log line nor send a terminal sequence, and still
// reads as written. Cuts at a whole escape when `out` is too small; always
// NUL-terminates.
void escape_text(const char* text, char* out, std::size_t size);

// `command` escaped, for a log line, in a buffer of this module's that the
// next call reuses: at most one per message.
const char* shown_command(const char* command);

// A stream that `client` just made (with `stream_create`): notes the time,
// and logs the start line.
void record_start(command_stream* stream, const ucred& client);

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
