// A command's standard error as a stream of its own in the journal: a
// connection to /run/systemd/journal/stdout, as the service manager makes
// for a service's output, under an identifier of its own.
//
// Called only from the daemon's one thread.
#pragma once

#include <string_view>

// Connects to the journal's stream socket without waiting, sends the
// stream's header (`identifier`, priority info, no level prefix, nothing
// forwarded) and `first_line` as the stream's first line, and returns the
// descriptor, close-on-exec, blocking again for the command's writes, and
// never 0, 1 or 2. Returns -1 when the journal is not there, its backlog is
// full, or the header does not go out whole at once; nothing is logged.
//
// The stream protocol carries no fields of its own: every line of the
// stream gets the journal's _STREAM_ID, and `first_line`, written by the
// daemon before the command can write, is how that stream is tied to one
// of the daemon's.
int journal_stream_open(const char* identifier, std::string_view first_line);
