// A command stream over a pipe that the test writes into itself, opened
// and attached to the way the daemon does it, so that the unit, property
// and fuzz tests drive the fan-out in process without starting a shell.
#pragma once

#include "stream/stream.h"

namespace harness {

struct pipe_stream {
  command_stream* stream = nullptr;  // owned by `streams` once created
  int write_fd = -1;                 // the test's end of the pipe
};

// Makes sure the process can drive streams: SIGPIPE ignored (as the daemon
// does), `epoll_fd` an epoll instance of the test's own, and the hang-up
// instance open. Idempotent.
// Returns false, with errno set, when the epoll instance cannot be made.
bool prepare_stream_process();

// Creates a pipe (the write end non-blocking for the test) and opens a
// stream over its read end with `stream_open`, as the daemon does after
// starting a command. `stream_destroy` frees the stream and the read end.
// Returns false, with errno set, when the pipe or the stream cannot be
// made.
bool open_pipe_stream(const char* command, pipe_stream* out);

// Attaches `fd` as intake does (`stream_join`). A join never ends a
// stream. Aborts when the record cannot be allocated.
void attach_subscriber(command_stream* stream, int fd);

}  // namespace harness
