// The helpers every benchmark program shares; see common.h.
#include "common.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

void die_errno(bool with_errno, const char* format, ...) {
  // Saved before any output, because the stdio calls below may overwrite errno before strerror
  // reads it.
  int error = errno;
  std::fprintf(stderr, "%s: ", program_invocation_short_name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  if (with_errno) std::fprintf(stderr, ": %s", std::strerror(error));
  std::fputc('\n', stderr);
  std::exit(2);
}

// The clock's starting point is arbitrary, so only differences between readings mean anything. The
// cast comes before the multiplication to keep the product in 64 bits.
std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int gate_close_exclusive(const char* path) {
  // Locked before it appears under its name, so that a waiter that finds
  // the file finds it closed.
  std::string staging = std::string(path) + ".new";
  int fd = open(staging.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) BENCH_DIE_ERRNO("open %s", staging.c_str());
  if (flock(fd, LOCK_EX) == -1) BENCH_DIE_ERRNO("flock %s", path);
  if (rename(staging.c_str(), path) == -1) BENCH_DIE_ERRNO("rename %s", path);
  return fd;
}

// The explicit unlock frees the lock even while a forked child holds a duplicate of `fd`; close
// alone would leave the gate shut until the last duplicate was gone.
void gate_open(int fd) {
  (void)flock(fd, LOCK_UN);
  (void)close(fd);
}

// Opens without O_CREAT, so the gate's file must already exist: a waiter that comes before
// gate_close_exclusive has created it exits with an error. The lock is shared, so waiters pass
// together instead of one by one.
void gate_wait(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) BENCH_DIE_ERRNO("open %s", path);
  while (flock(fd, LOCK_SH) == -1) {
    if (errno != EINTR) BENCH_DIE_ERRNO("flock %s", path);
  }
  (void)close(fd);
}

// Each attempt uses a fresh socket, with a pause of 1 ms between attempts. The deadline is tested
// only after a failure, so even a `deadline_ms` of 0 gets one try. On -1, errno is that of the
// last socket or connect call.
int connect_unix(const char* path, int deadline_ms) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  std::int64_t give_up = now_ns() + std::int64_t{deadline_ms} * 1'000'000;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
        0) {
      return fd;
    }
    int error = errno;
    (void)close(fd);
    // The listener may not be bound or listening yet, or its backlog may be
    // full for a moment.
    bool transient =
        error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
    if (!transient || now_ns() > give_up) {
      errno = error;
      return -1;
    }
    (void)poll(nullptr, 0, 1);
  }
}

// A short write advances `p` and goes round again, and a zero length succeeds without a write.
// When it returns false, part of the data may already have been sent.
bool write_fully(int fd, const void* bytes, std::size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_request(int fd, std::string_view request) {
  return write_fully(fd, request.data(), request.size()) &&
         shutdown(fd, SHUT_WR) == 0;
}

std::string read_preamble(int fd, std::int64_t give_up_ns) {
  std::string got;
  char buffer[4096];
  while (got.find("\n\n") == std::string::npos) {
    int left_ms = static_cast<int>((give_up_ns - now_ns()) / 1'000'000) + 1;
    pollfd p{fd, POLLIN, 0};
    if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0) return {};
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::int64_t join_once(const char* path, int deadline_ms,
                       const std::string& request,
                       const std::string& preamble) {
  std::int64_t start = now_ns();
  int fd = connect_unix(path, deadline_ms);
  if (fd == -1) return -1;
  std::string got;
  if (send_request(fd, request)) {
    got = read_preamble(fd, now_ns() + 5'000'000'000);
  }
  (void)close(fd);
  std::int64_t took = now_ns() - start;
  return got.compare(0, preamble.size(), preamble) == 0 ? took : -1;
}

std::int64_t quantile(std::vector<std::int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::size_t at =
      static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at),
                   v.end());
  return v[at];
}

// The multiplier is odd, so each step can be undone and two different states stay different after
// the same word. The shift brings high bits down, where the next multiplication spreads them
// again.
void stream_hash::mix(std::uint64_t word) {
  state_ ^= word;
  state_ *= 0xff51afd7ed558ccdu;
  state_ ^= state_ >> 29;
}

// Adding 3 bytes and then 10 leaves 3 pending, takes 5 to complete and mix a word, and leaves 5
// pending. Pending bytes fill the word from its low end, which agrees with the memcpy below on a
// little-endian machine; the independence from splits rests on that.
void stream_hash::add(const char* bytes, std::size_t length) {
  total_ += length;
  while (length > 0 && pending_len_ != 0) {
    pending_ |= std::uint64_t{static_cast<unsigned char>(*bytes)}
                << (8 * pending_len_);
    ++bytes;
    --length;
    if (++pending_len_ == 8) {
      mix(pending_);
      pending_ = 0;
      pending_len_ = 0;
    }
  }
  // Bytes can remain here only when the pending word is empty, so loading whole words directly
  // skips nothing. The memcpy allows any alignment.
  while (length >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    mix(word);
    bytes += 8;
    length -= 8;
  }
  for (; length > 0; ++bytes, --length) {
    pending_ |= std::uint64_t{static_cast<unsigned char>(*bytes)}
                << (8 * pending_len_);
    ++pending_len_;
  }
}

// Changes no member, so it may be called midway through a stream. The length is folded in because
// zero bytes at the end leave `pending_` as it was: "a" and "a" plus a NUL differ only in
// `total_`.
std::uint64_t stream_hash::value() const {
  std::uint64_t h = state_ ^ pending_ ^ (total_ * 0xc4ceb9fe1a85ec53u);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  return h;
}

std::string fast_preamble(unsigned id) {
  return "stream=fast id=" + std::to_string(id) +
         "\nformat=seq,data\nnote=bench\n\n";
}

// The id fills both halves of the word while the constant's halves differ, so the seed is never
// zero, a value at which the shifts in next() would stay forever.
fast_events::fast_events(unsigned id)
    : rng_(0x2545f4914f6cdd1du ^ (std::uint64_t{id} << 32 | id)) {}

std::size_t fast_events::next(char* out) {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  // The remainder runs from 0 to 360, giving sizes from 40 to 400. The head is always 20 bytes, as
  // ten digits hold any `seq_`, so at least 18 bytes of letters fit before the closing pair.
  std::size_t size = 40 + rng_ % (MAX_EVENT - 40 + 1);
  int head = std::snprintf(out, MAX_EVENT, "seq=%010u\ndata=", seq_++);
  std::size_t at = static_cast<std::size_t>(head);
  char letter = static_cast<char>('a' + (rng_ >> 40) % 26);
  // A line break now and then, never next to another: an event has one
  // empty line, its last.
  for (; at < size - 2; ++at) {
    // The second test keeps a break off the byte just before the closing pair. At size 66, offset
    // 63 gets a letter; at size 67 it gets the break, with one letter between it and the pair.
    out[at] = (at % 64 == 63 && at + 3 < size) ? '\n' : letter;
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
  }
  out[size - 2] = '\n';
  out[size - 1] = '\n';
  return size;
}

// `bytes` counts events only, not the preamble, and the last event is kept whole, so the events
// may exceed it by up to 399 bytes. The returned length includes the preamble.
stream_digest fast_stream_digest(unsigned id, std::uint64_t bytes) {
  stream_hash hash;
  std::string preamble = fast_preamble(id);
  hash.add(preamble.data(), preamble.size());
  fast_events events(id);
  char event[fast_events::MAX_EVENT];
  std::uint64_t produced = 0;
  while (produced < bytes) {
    std::size_t n = events.next(event);
    hash.add(event, n);
    produced += n;
  }
  return {hash.length(), hash.value()};
}

std::string heavy_preamble(unsigned id) {
  return "stream=heavy id=" + std::to_string(id) +
         "\nformat=seq,value\nnote=bench\n\n";
}

std::string tick_preamble(unsigned id) {
  return "stream=tick id=" + std::to_string(id) +
         "\nformat=seq\nnote=bench\n\n";
}

std::string rate_preamble(unsigned id) {
  return "stream=rate id=" + std::to_string(id) +
         "\nformat=seq,t\nnote=bench\n\n";
}

std::string cgi_preamble() {
  return "Content-Type: text/event-stream\nCache-Control: no-cache\n\n";
}

// The head is 37 bytes for any stamp that is not negative, since 19 digits hold the largest one.
// At the minimum size of 40, one letter separates its line feed from the closing pair, so the
// event still has a single empty line.
void rate_event(char* out, std::size_t size, std::uint32_t seq,
                std::int64_t t_ns) {
  char head[48];
  int len = std::snprintf(head, sizeof head, "seq=%010u t=%019lld\n", seq,
                          static_cast<long long>(t_ns));
  std::size_t at = static_cast<std::size_t>(len);
  std::memcpy(out, head, at);
  for (char letter = static_cast<char>('a' + seq % 26); at < size - 2; ++at) {
    out[at] = letter;
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
  }
  out[size - 2] = '\n';
  out[size - 1] = '\n';
}

std::string frames_preamble(unsigned id) {
  return "stream=frames id=" + std::to_string(id) +
         "\nformat=seq,pixels\nnote=bench\n\n";
}

namespace {
constexpr std::size_t FRAME_HEAD = 17;  // "frame=%010u\n"
}  // namespace

void frame_number(char* out, std::uint32_t seq) {
  char head[FRAME_MIN];
  (void)std::snprintf(head, sizeof head, "frame=%010u\n", seq);
  std::memcpy(out, head, FRAME_HEAD);
}

void frame(char* out, std::size_t size, std::uint32_t seq) {
  frame_number(out, seq);
  // Lines of 64 bytes, none of them empty, the letters shifted by the
  // frame's number.
  char letter = static_cast<char>('a' + seq % FRAME_CYCLE);
  for (std::size_t at = FRAME_HEAD; at < size - 2; ++at) {
    out[at] = (at % 64 == 63 && at + 3 < size) ? '\n' : letter;
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
  }
  out[size - 2] = '\n';
  out[size - 1] = '\n';
}

stream_digest frames_stream_digest(unsigned id, std::size_t size,
                                   std::uint32_t frames) {
  stream_hash hash;
  std::string preamble = frames_preamble(id);
  hash.add(preamble.data(), preamble.size());
  std::vector<std::vector<char>> cycle(FRAME_CYCLE);
  for (std::uint32_t seq = 0; seq < frames; ++seq) {
    std::vector<char>& one = cycle[seq % FRAME_CYCLE];
    if (one.empty()) {
      one.resize(size);
      frame(one.data(), size, seq);
    }
    frame_number(one.data(), seq);
    hash.add(one.data(), size);
  }
  return {hash.length(), hash.value()};
}

}  // namespace bench
