// A command stream over a pipe that the test writes into itself, built and
// attached to the way the daemon does it, so that the fan-out can be driven
// in process without starting a shell.
#pragma once

#include "stream/stream.h"

namespace test_stream {

struct pipe_stream {
  command_stream* stream = nullptr;  // owned by `streams` once created
  int write_fd = -1;                 // the test's end of the pipe
};

// Makes sure the process can drive streams: SIGPIPE ignored (as the daemon
// does) and `epoll_fd` an epoll instance of the test's own. Idempotent.
// Returns false, with errno set, when the epoll instance cannot be made.
bool prepare_process();

// Creates a pipe (the read end non-blocking and close-on-exec as
// `stream_create` leaves it, the write end non-blocking for the test), and
// a stream record over its read end exactly as `stream_create` builds one:
// zero-filled, `command` a malloc'd copy, `handler` = `collect_preamble`,
// registered with `epoll_fd` and linked at the head of `streams`.
// `stream_destroy` frees all of it. Returns false, with errno set, when the
// pipe, the record or the registration cannot be made.
bool open_stream(const char* command, pipe_stream* out);

// Attaches `fd` as intake does: a zero-filled record in state SUB_NEW at
// the head of the list, then one service pass. Returns that pass's result:
// false when the stream has been destroyed. Aborts when the record cannot
// be allocated.
bool attach(command_stream* stream, int fd);

}  // namespace test_stream
