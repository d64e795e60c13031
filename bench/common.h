// What the benchmark programs share: failure reporting, the clock, the
// gates that hold commands back, connecting to the daemon's socket, the
// byte streams the generators produce and the hash that checks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// SOCKET_PATH, where every contender listens, inside a mount namespace of
// its own, and REQUEST_MAX.
#include "protocol.h"

namespace bench {

// Most bytes any reader asks for at once.
inline constexpr std::size_t READ_BUFFER = 64 * 1024;

// Prints "<program>: <message>" (and strerror(errno) when `with_errno`) to
// standard error and exits with status 2.
[[noreturn, gnu::format(printf, 2, 3)]] void die_errno(bool with_errno,
                                                       const char* format, ...);
#define BENCH_DIE(...) ::bench::die_errno(false, __VA_ARGS__)
#define BENCH_DIE_ERRNO(...) ::bench::die_errno(true, __VA_ARGS__)

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now_ns();

// A gate is a file lock. Its owner holds it exclusively; a command that
// waits at the gate takes it shared, and so passes once the owner lets go
// (or at once when nobody holds it). Unlike a FIFO it cannot be missed by a
// waiter that arrives late.
int gate_close_exclusive(const char* path);  // creates and locks; returns fd
void gate_open(int fd);                      // unlocks and closes
void gate_wait(const char* path);            // blocks until the gate is open

// Connects a blocking stream socket to `path`, retrying while the listener
// is not there yet, for at most `deadline_ms`. Returns the socket or -1.
int connect_unix(const char* path, int deadline_ms);
// Writes the request and half-closes. Returns false on failure.
bool send_request(int fd, std::string_view request);
// Writes every byte (blocking). Returns false on failure.
bool write_fully(int fd, const void* bytes, std::size_t length);
// Reads until the first empty line has arrived: the preamble. Returns what
// was read (which ends there, since the commands here wait after their
// preamble or are not read further), or an empty string on failure.
std::string read_preamble(int fd, std::int64_t give_up_ns);
// One join: connect to `path`, send `request`, receive the preamble, close.
// Returns its latency, or -1 when what arrived was not `preamble`.
std::int64_t join_once(const char* path, int deadline_ms,
                       const std::string& request, const std::string& preamble);

// The q-quantile of `v` (sorted here), 0 when empty.
std::int64_t quantile(std::vector<std::int64_t>& v, double q);

// A 64-bit hash of a byte stream that does not depend on how the stream was
// split into reads: whole 8-byte words are mixed, and a partial word waits
// for the next call.
class stream_hash {
 public:
  void add(const char* bytes, std::size_t length);
  std::uint64_t value() const;
  std::uint64_t length() const { return total_; }

 private:
  void mix(std::uint64_t word);
  std::uint64_t state_ = 0x9e3779b97f4a7c15u;
  std::uint64_t pending_ = 0;
  unsigned pending_len_ = 0;
  std::uint64_t total_ = 0;
};

// The fast generator's output: a short preamble, then events of 40 to 400
// bytes ("seq=...\ndata=...\n\n"), until at least `bytes` have been produced.
// The same sequence for the same `id` and `bytes`, so that a reader can
// compute what it must receive.
std::string fast_preamble(unsigned id);
class fast_events {
 public:
  static constexpr std::size_t MAX_EVENT = 400;
  explicit fast_events(unsigned id);
  // Writes the next event into `out` (MAX_EVENT bytes) and returns its size.
  std::size_t next(char* out);

 private:
  std::uint64_t rng_;
  std::uint32_t seq_ = 0;
};
// The preamble and events as one hash, and the total size of the stream.
struct stream_digest {
  std::uint64_t bytes;
  std::uint64_t hash;
};
stream_digest fast_stream_digest(unsigned id, std::uint64_t bytes);

// The CPU-heavy generator's output: the same preamble shape, then `events`
// events of HEAVY_EVENT bytes, each the result of `work` rounds of a mixing
// function.
inline constexpr std::size_t HEAVY_EVENT = 96;
std::string heavy_preamble(unsigned id);
// The slow ticking command of the join workload.
std::string tick_preamble(unsigned id);

// The steady generator's output: the same preamble shape, then numbered
// events of a fixed size, each stamped with the CLOCK_MONOTONIC time at
// which it was written, so that a reader can tell each event's latency and
// check every byte of it.
inline constexpr std::size_t RATE_EVENT_MIN = 40;
std::string rate_preamble(unsigned id);
// The rate generator's preamble as a web source writes it (--cgi): the
// headers of an event stream, which the gateway and CGI turn into an HTTP
// response head.
std::string cgi_preamble();
// Writes event `seq`, stamped `t_ns`, as `size` >= RATE_EVENT_MIN bytes.
void rate_event(char* out, std::size_t size, std::uint32_t seq,
                std::int64_t t_ns);

// The frame generator's output (a camera's, say): the same preamble shape,
// then numbered frames of a fixed size, each ending with its one empty
// line.
inline constexpr std::size_t FRAME_MIN = 32;
std::string frames_preamble(unsigned id);
// Writes frame `seq` as `size` >= FRAME_MIN bytes. Frames whose numbers
// differ by a multiple of FRAME_CYCLE differ only in the number, which
// frame_number rewrites in place.
inline constexpr std::uint32_t FRAME_CYCLE = 26;
void frame(char* out, std::size_t size, std::uint32_t seq);
void frame_number(char* out, std::uint32_t seq);
stream_digest frames_stream_digest(unsigned id, std::size_t size,
                                   std::uint32_t frames);

}  // namespace bench
