// Moves a command's output from its pipe to the stream's subscribers:
// framing at event boundaries, the preamble, and delivery.
//
// Called only from the daemon's one thread.
#pragma once

#include <cstddef>

#include "stream/stream.h"

// Most bytes read from a pipe per readiness report: a pipe's default
// capacity, so that one read takes all a command could write before it
// blocks, and a client costs one write per 64 KiB of output rather than
// per kilobyte.
inline constexpr std::size_t READ_CHUNK = 65536;
// First capacity of a preamble buffer; it doubles from there.
inline constexpr std::size_t PREAMBLE_MIN_CAPACITY = 128;
// A preamble that grows past this without an empty line earns one warning:
// its clients receive nothing until the command writes one.
inline constexpr std::size_t PREAMBLE_WARN_SIZE = 64 * 1024;
// A preamble that reaches this without an empty line ends its stream as if
// the output had ended. No client could take it whole anyway: the preamble
// goes out in one non-blocking write, and a client socket takes at most
// about 4 MiB at once (CLIENT_SEND_BUFFER, doubled by the kernel). Four
// times that leaves room for larger buffers, bounds the memory of every
// such stream, and is a power of two, so the doubling capacity meets it
// exactly.
inline constexpr std::size_t PREAMBLE_MAX = 16 * 1024 * 1024;
// The most memory the preambles still being collected, and those that no
// client reads, may hold together, counted in allocated capacity
// (budget.h). PREAMBLE_MAX bounds one stream, but not
// how many: a hundred commands that never write an empty line would hold
// 1.6 GB, and the out-of-memory killer would end the daemon and every
// stream with it. A preamble that completes is small (a header), so only
// such commands come near this. Sixteen streams at PREAMBLE_MAX is already
// misuse, and 256 MiB is far below the memory of a host that serves
// thousands of clients (whose sockets may pin up to about 4 MB each), so
// the daemon's preambles never make it the killer's choice. A completed
// preamble leaves the total while clients read it: it never grows again,
// and a stream is never ended for memory that its clients are served by.
// Once its last client has gone it counts again, as the stream lives on
// until its command writes: otherwise streams that nobody reads would pin
// memory that no descriptor accounts for.
inline constexpr std::size_t PREAMBLE_BUDGET = 256 * 1024 * 1024;

// Handles one readiness report of the stream's pipe: exactly one read, of
// at most READ_CHUNK bytes, and while the preamble is collected no more than
// it takes to reach PREAMBLE_MAX. A read that reaches more than TURN_SLICE
// live subscribers is kept pending, its pipe out of the wait until the
// turns have written it to all of them; a report meanwhile reads nothing.
// The end of output ends the stream at once, unless reads of other streams
// are pending: then the end waits its turn behind them. The stream may have
// been destroyed when this returns.
void stream_on_readable(command_stream* stream);

// Most live subscribers one turn of the loop writes a read to. A read with
// more goes out a slice per turn, and the loop serves whatever else is
// ready between slices, so that nothing waits behind a large fan-out for
// longer than one slice's writes.
inline constexpr std::size_t TURN_SLICE = 10;

// True while some stream has a pending read; the loop then waits with
// timeout 0 and takes a turn after every wait.
bool turns_waiting();
// Writes the oldest pending read to its next slice of live subscribers,
// and finishes the read once every one of them has it: the service pass,
// the part after its first boundary, and the pipe back in the wait. Pending
// reads are finished in the order they were made, each keeping its place
// until it is out, so that a read waits for the slices of those before it
// and not for a share of every later one. An ended output queued behind
// them ends its stream at its turn. The stream may have been destroyed
// when this returns.
void take_turn();
// Drops the stream's pending read, if any, and frees its buffer; for
// `stream_destroy` only. Returns true when the pipe was out of the wait for
// that read, so that it has no registration left to drop.
bool turn_forget(command_stream* stream);

// Data handlers, called as handler(stream, bytes, length). A call with no
// bytes and length 0 is the end-of-output notice.
//
// `collect_preamble` appends to the preamble and installs `broadcast` once
// `at_boundary` is set. It logs one warning when the preamble grows past
// PREAMBLE_WARN_SIZE. When the preamble cannot grow (no memory), it logs
// one LOG_ERR line naming the command and marks every subscriber failed, so
// that the next service pass ends the stream. When its growth would take
// `preambles_counted` past PREAMBLE_BUDGET, streams without a client end
// first, oldest first (`budget_make_room`, which may destroy any stream
// but this one); when that is not enough, it appends only what the
// capacity it holds takes and sets `over_budget`, and the read ends the
// stream.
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

// Attaches `sub` with the client socket `fd` (as `stream_attach`) and
// serves that subscriber alone: once the preamble is complete, writes it
// and makes the subscriber live when the stream is at a boundary, or
// removes it when the write fails. No other subscriber can need a service
// pass between reads, so a join costs the same among ten thousand as among
// one. The stream lives on even when the newcomer was its only subscriber
// and has just been removed: it ends at its next read.
void stream_join(command_stream* stream, subscriber* sub, int fd);

// Writes all `length` bytes to `fd`, retrying on EINTR. Returns false when a
// write returns 0 or fails otherwise (EAGAIN on a full non-blocking socket,
// EPIPE on a departed client); some bytes may have been written by then.
[[nodiscard]] bool write_all(int fd, const char* bytes, std::size_t length);
