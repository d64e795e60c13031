// Moves a command's output from its pipe to the stream's subscribers:
// framing at event boundaries, the preamble, and delivery.
//
// Called only from the daemon's one thread.
#pragma once

#include <cstddef>

#include "stream/stream.h"

// Most bytes read from a pipe per readiness report.
inline constexpr std::size_t READ_CHUNK = 1024;
// First capacity of a preamble buffer; it doubles from there.
inline constexpr std::size_t PREAMBLE_MIN_CAPACITY = 128;

// Handles one readiness report of the stream's pipe: exactly one read.
// The stream may have been destroyed when this returns.
void stream_on_readable(command_stream* stream);

// Data handlers, called as handler(stream, bytes, length). A call with no
// bytes and length 0 is the end-of-output notice.
//
// `collect_preamble` appends to the preamble and installs `broadcast` once
// `at_boundary` is set. When the preamble cannot grow (no memory), it logs
// one LOG_ERR line naming the command and marks every subscriber failed, so
// that the next service pass ends the stream.
void collect_preamble(command_stream* stream, const char* bytes,
                      std::size_t length);
// `broadcast` writes the bytes to every live subscriber and marks those whose
// write fails.
void broadcast(command_stream* stream, const char* bytes, std::size_t length);

// One service pass: primes new subscribers once the preamble is complete,
// makes primed ones live at a boundary, removes failed ones. Returns true
// when the stream still has subscribers; false when it had none left, in
// which case the stream has been destroyed and must not be touched again.
[[nodiscard]] bool stream_service(command_stream* stream);

// Writes all `length` bytes to `fd`, retrying on EINTR. Returns false when a
// write returns 0 or fails otherwise (EAGAIN on a full non-blocking socket,
// EPIPE on a departed client); some bytes may have been written by then.
[[nodiscard]] bool write_all(int fd, const char* bytes, std::size_t length);
