// bench_load: the load client. It opens connections to the socket, sends
// each a request, half-closes, reads, and prints one "result key=value ..."
// line with what it received and how long it took.
//
//   bench_load fanout --clients N --request TEXT [--threads T] [--gate FILE]
//              [--expect-bytes B --expect-hash H] [--stalled K] [--stages]
//     Attaches N readers (each has its preamble), opens the gate, and reads
//     every connection to its end. Complete means every byte, in order.
//     --stalled K adds K readers that never read past their preamble; with
//     --stages it stops at "stage attached" and "stage drained" until a line
//     arrives on standard input, so that the caller can take measurements.
//   bench_load joins --request TEXT [--threads T] [--seconds S]
//              [--max-joins M] [--stalled K]
//     One anchor reader keeps the stream alive; T threads join over and
//     over: connect, request, receive the preamble, close, and the latency
//     of each join is taken. --stalled K first opens K connections that
//     send the start of a request and never end it.
//   bench_load scale --clients N --request TEXT --events E [--streams S]
//              [--event-size B] [--threads T] [--gate FILE] [--stages]
//              [--stopped K --stopped-ms M] [--join-every-us U]
//     Attaches N readers of bench_gen rate commands, reader i to stream
//     i % S ("{s}" in TEXT is the stream), opens the gate and reads every
//     connection to its end with T epoll threads, checking each of the E
//     events of B bytes byte for byte and taking its latency from the stamp
//     the command wrote. K stopped readers on stream 0 never read past the
//     preamble; a joiner joins stream 0 every U microseconds meanwhile.
//     --stages stops at base (one reader per stream), attached, filling,
//     dropped and closed (the stopped readers) and delivered.
//   bench_load idle --request TEXT --counts C1,C2,...
//     Attaches readers that never read again until C1 are attached, stops
//     at "stage C1", and so on. "{i}" in TEXT is replaced by the reader's
//     index, so that each reader starts its own stream.
//   common: --path P --deadline-ms D (default 60000)
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

struct options {
  std::string mode;
  std::string path = SOCKET_PATH;
  std::string request;
  std::string gate;
  std::size_t clients = 1;
  std::size_t stalled = 0;
  std::size_t threads = 0;
  bool stages = false;
  std::vector<std::size_t> stage_counts;
  std::uint64_t expect_bytes = 0;
  std::uint64_t expect_hash = 0;
  bool check_hash = false;
  double seconds = 1.0;
  std::uint64_t max_joins = 1'000'000;
  int deadline_ms = 60'000;
  // scale
  std::size_t streams = 1;
  std::uint32_t events = 0;
  std::size_t event_size = 64;
  std::size_t stopped = 0;
  int stopped_ms = 1000;
  long join_every_us = 0;
};

options parse(int argc, char** argv) {
  if (argc < 2)
    BENCH_DIE("usage: bench_load fanout|joins|idle|scale [options]");
  options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--stages") {
      o.stages = true;
      continue;
    }
    if (i + 1 >= argc) BENCH_DIE("%s needs a value", argv[i]);
    const char* value = argv[++i];
    if (name == "--path") {
      o.path = value;
    } else if (name == "--request") {
      o.request = value;
    } else if (name == "--gate") {
      o.gate = value;
    } else if (name == "--clients") {
      o.clients = std::strtoull(value, nullptr, 10);
    } else if (name == "--stalled") {
      o.stalled = std::strtoull(value, nullptr, 10);
    } else if (name == "--threads") {
      o.threads = std::strtoull(value, nullptr, 10);
    } else if (name == "--counts") {
      for (const char* p = value; *p != '\0';) {
        char* end;
        o.stage_counts.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') BENCH_DIE("bad stage list %s", value);
      }
    } else if (name == "--expect-bytes") {
      o.expect_bytes = std::strtoull(value, nullptr, 10);
    } else if (name == "--expect-hash") {
      o.expect_hash = std::strtoull(value, nullptr, 16);
      o.check_hash = true;
    } else if (name == "--seconds") {
      o.seconds = std::strtod(value, nullptr);
    } else if (name == "--max-joins") {
      o.max_joins = std::strtoull(value, nullptr, 10);
    } else if (name == "--events") {
      o.events = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (name == "--streams") {
      o.streams = std::strtoull(value, nullptr, 10);
    } else if (name == "--event-size") {
      o.event_size = std::strtoull(value, nullptr, 10);
    } else if (name == "--stopped") {
      o.stopped = std::strtoull(value, nullptr, 10);
    } else if (name == "--stopped-ms") {
      o.stopped_ms = std::atoi(value);
    } else if (name == "--join-every-us") {
      o.join_every_us = std::strtol(value, nullptr, 10);
    } else if (name == "--deadline-ms") {
      o.deadline_ms = std::atoi(value);
    } else {
      BENCH_DIE("unknown option %s", name.c_str());
    }
  }
  return o;
}

// Stops and waits for the caller: one line on standard input.
void stage(const std::string& name) {
  std::printf("stage %s\n", name.c_str());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
}

// Reads until the first empty line has arrived: the preamble. Returns what
// was read (which ends there, since the commands here wait after their
// preamble or are not read further), or an empty string on failure.
std::string read_preamble(int fd, std::int64_t give_up_ns) {
  std::string got;
  char buffer[4096];
  while (got.find("\n\n") == std::string::npos) {
    int left_ms =
        static_cast<int>((give_up_ns - bench::now_ns()) / 1'000'000) + 1;
    pollfd p{fd, POLLIN, 0};
    if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0) return {};
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Connects and sends the request; dies when that fails, since a contender
// that cannot even be reached has no result to report.
int attach(const options& o, const std::string& request) {
  int fd = bench::connect_unix(o.path.c_str(), o.deadline_ms);
  if (fd == -1) BENCH_DIE_ERRNO("connect %s", o.path.c_str());
  if (!bench::send_request(fd, request)) BENCH_DIE_ERRNO("send request");
  return fd;
}

struct reader {
  int fd = -1;
  bench::stream_hash hash;
  bool ended = false;
};

// How long a reader goes on polling its sockets after the last data before
// it sleeps in epoll_wait. A reader that sleeps between writes costs the
// server a wake-up per write and reads a chunk at a time, and then falls
// behind a fast server; one that keeps polling while data flows reads what
// has queued up in one go.
constexpr std::int64_t SPIN_NS = 200'000;

// Reads its share of the connections to their ends; returns the time of
// the last end.
std::int64_t drain(std::vector<reader*> mine, std::int64_t give_up_ns) {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd == -1) BENCH_DIE_ERRNO("epoll_create1");
  for (reader* r : mine) {
    (void)fcntl(r->fd, F_SETFL, fcntl(r->fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = r;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, r->fd, &event) == -1)
      BENCH_DIE_ERRNO("epoll_ctl");
  }
  std::vector<char> buffer(bench::READ_BUFFER);
  std::size_t open = mine.size();
  std::int64_t last = bench::now_ns();
  std::int64_t idle_since = last;
  while (open > 0) {
    bool got = false;
    for (reader* r : mine) {
      if (r->ended) continue;
      ssize_t n = read(r->fd, buffer.data(), buffer.size());
      if (n > 0) {
        r->hash.add(buffer.data(), static_cast<std::size_t>(n));
        got = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        r->ended = true;
        last = bench::now_ns();
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r->fd, nullptr);
        --open;
      }
    }
    std::int64_t now = bench::now_ns();
    if (now > give_up_ns) break;
    if (got) {
      idle_since = now;
    } else if (now - idle_since > SPIN_NS) {
      epoll_event event;
      (void)epoll_wait(epoll_fd, &event, 1, 100);
      idle_since = bench::now_ns();
    }
  }
  (void)close(epoll_fd);
  return last;
}

int run_fanout(const options& o) {
  int gate = o.gate.empty() ? -1 : bench::gate_close_exclusive(o.gate.c_str());
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;

  std::vector<reader> readers(o.clients);
  std::vector<int> stalled;
  // Everyone attaches and has the preamble before the output begins.
  std::int64_t attach_start = bench::now_ns();
  for (reader& r : readers) r.fd = attach(o, o.request);
  for (std::size_t i = 0; i < o.stalled; ++i)
    stalled.push_back(attach(o, o.request));
  std::size_t attached = 0;
  for (reader& r : readers) {
    std::string preamble = read_preamble(r.fd, give_up);
    if (!preamble.empty()) ++attached;
    r.hash.add(preamble.data(), preamble.size());
  }
  for (int fd : stalled) {
    if (!read_preamble(fd, give_up).empty()) ++attached;
  }
  std::int64_t attach_ns = bench::now_ns() - attach_start;
  if (o.stages) stage("attached");

  std::size_t threads = o.threads == 0 ? std::min<std::size_t>(o.clients, 8)
                                       : std::min(o.threads, o.clients);
  std::vector<std::vector<reader*>> shares(threads);
  for (std::size_t i = 0; i < readers.size(); ++i)
    shares[i % threads].push_back(&readers[i]);
  std::vector<std::int64_t> last(threads, 0);

  // The readers are waiting before the output begins: data that arrives
  // before a reader has registered stays readable for it.
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { last[t] = drain(shares[t], give_up); });
  }
  std::int64_t start = bench::now_ns();
  if (gate != -1) bench::gate_open(gate);
  for (std::thread& w : workers) w.join();
  std::int64_t end = *std::max_element(last.begin(), last.end());

  // Complete: the whole stream, byte for byte. Without an expected digest
  // the readers must at least agree with one another.
  std::size_t complete = 0;
  std::uint64_t total = 0;
  std::uint64_t least = UINT64_MAX;
  std::uint64_t reference = readers.empty() ? 0 : readers[0].hash.value();
  for (reader& r : readers) {
    std::uint64_t bytes = r.hash.length();
    total += bytes;
    least = std::min(least, bytes);
    bool whole = r.ended && (o.expect_bytes == 0 || bytes == o.expect_bytes) &&
                 (o.check_hash ? r.hash.value() == o.expect_hash
                               : r.hash.value() == reference);
    if (whole) ++complete;
  }

  // What the stalled readers hold queued in the kernel.
  std::uint64_t queued = 0;
  for (int fd : stalled) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == 0)
      queued += static_cast<unsigned>(pending);
  }
  if (o.stages) stage("drained");
  for (reader& r : readers) (void)close(r.fd);
  for (int fd : stalled) (void)close(fd);

  std::printf("result clients=%zu attached=%zu complete=%zu bytes=%" PRIu64
              " least=%" PRIu64 " wall_ns=%" PRId64 " attach_ns=%" PRId64
              " stalled=%zu stalled_queued=%" PRIu64 "\n",
              o.clients, attached, complete, total, least, end - start,
              attach_ns, stalled.size(), queued);
  return 0;
}

// The q-quantile of `v` (sorted here), 0 when empty.
std::int64_t quantile(std::vector<std::int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::size_t at =
      static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at),
                   v.end());
  return v[at];
}

// Connections that send the start of a request and never end it: each
// holds a pending request in the server until it times out.
std::vector<int> open_stalled_requests(const options& o, std::size_t count) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = bench::connect_unix(o.path.c_str(), o.deadline_ms);
    if (fd == -1) break;
    if (!bench::write_fully(fd, "exec ", 5)) {
      (void)close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// One join: connect, request, receive the preamble, close. Returns its
// latency, or -1 when what arrived was not the preamble.
std::int64_t join_once(const options& o, const std::string& request,
                       const std::string& preamble) {
  std::int64_t start = bench::now_ns();
  int fd = bench::connect_unix(o.path.c_str(), o.deadline_ms);
  if (fd == -1) return -1;
  std::string got;
  if (bench::send_request(fd, request)) {
    got = read_preamble(fd, bench::now_ns() + 5'000'000'000);
  }
  (void)close(fd);
  std::int64_t took = bench::now_ns() - start;
  return got.compare(0, preamble.size(), preamble) == 0 ? took : -1;
}

int run_joins(const options& o) {
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;
  int anchor = attach(o, o.request);
  std::string preamble = read_preamble(anchor, give_up);
  if (preamble.empty()) BENCH_DIE("the anchor received no preamble");
  preamble.resize(preamble.find("\n\n") + 2);
  std::vector<int> stalled = open_stalled_requests(o, o.stalled);

  std::atomic<bool> stop{false};
  // The anchor keeps reading, so that the stream it started lives on; a
  // server that closes it at once (the floor) ends this thread early.
  std::thread keeper([&] {
    char buffer[4096];
    while (!stop.load()) {
      pollfd p{anchor, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (read(anchor, buffer, sizeof buffer) <= 0) break;
    }
  });

  std::size_t threads = o.threads == 0 ? 1 : o.threads;
  std::atomic<std::uint64_t> joins{0};
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::vector<std::int64_t>> latencies(threads);
  std::int64_t start = bench::now_ns();
  std::int64_t stop_at = start + static_cast<std::int64_t>(o.seconds * 1e9);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (bench::now_ns() < stop_at && joins.load() < o.max_joins) {
        std::int64_t took = join_once(o, o.request, preamble);
        if (took >= 0) {
          joins.fetch_add(1);
          latencies[t].push_back(took);
        } else {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  std::int64_t elapsed = bench::now_ns() - start;
  stop.store(true);
  keeper.join();
  (void)close(anchor);
  for (int fd : stalled) (void)close(fd);
  std::vector<std::int64_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::int64_t p50 = quantile(all, 0.50);
  std::int64_t p99 = quantile(all, 0.99);
  std::printf("result threads=%zu joins=%" PRIu64 " failures=%" PRIu64
              " elapsed_ns=%" PRId64 " join_p50_ns=%" PRId64
              " join_p99_ns=%" PRId64 " stalled_requests=%zu\n",
              threads, joins.load(), failures.load(), elapsed, p50, p99,
              stalled.size());
  return 0;
}

// ---- scale: many readers of numbered, time-stamped events -----------------

struct scale_reader {
  int fd = -1;
  unsigned stream = 0;
  std::string preamble;  // what it must receive first
  std::string buffer;    // received and not yet checked
  bool has_preamble = false;
  bool bad = false;  // a byte differed from what the command wrote
  bool ended = false;
  std::uint32_t next_seq = 0;
};

std::string stream_request(const std::string& pattern, unsigned stream) {
  std::string request = pattern;
  for (std::size_t at; (at = request.find("{s}")) != std::string::npos;)
    request.replace(at, 3, std::to_string(stream));
  return request;
}

// Connects and sends the request, or -1 once the server has stopped taking
// connections: its backlog full for `patience_ms`. The connect does not
// block, since a blocking one waits for room in the backlog for as long as
// the server takes to make it, which is forever for a server that has run
// out of descriptors.
int try_attach(const options& o, const std::string& request, int patience_ms) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, o.path.c_str(), sizeof address.sun_path - 1);
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{patience_ms} * 1'000'000;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) BENCH_DIE_ERRNO("socket");
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
        0) {
      (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      if (!bench::send_request(fd, request)) {
        (void)close(fd);
        return -1;
      }
      return fd;
    }
    int error = errno;
    (void)close(fd);
    if (error != EAGAIN || bench::now_ns() > give_up) return -1;
    (void)poll(nullptr, 0, 1);
  }
}

// Reads every reader's preamble, all at once, until `give_up_ns`.
void read_preambles(std::vector<scale_reader*> readers,
                    std::int64_t give_up_ns) {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd == -1) BENCH_DIE_ERRNO("epoll_create1");
  std::size_t waiting = 0;
  for (scale_reader* r : readers) {
    if (r->fd < 0 || r->has_preamble || r->bad) continue;
    (void)fcntl(r->fd, F_SETFL, fcntl(r->fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = r;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, r->fd, &event) == -1)
      BENCH_DIE_ERRNO("epoll_ctl");
    ++waiting;
  }
  char chunk[4096];
  std::vector<epoll_event> events(256);
  while (waiting > 0) {
    int left_ms = static_cast<int>((give_up_ns - bench::now_ns()) / 1'000'000);
    if (left_ms <= 0) break;
    int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                       left_ms);
    for (int i = 0; i < n; ++i) {
      auto* r = static_cast<scale_reader*>(
          events[static_cast<std::size_t>(i)].data.ptr);
      ssize_t got = read(r->fd, chunk, sizeof chunk);
      bool done = got <= 0 && (got == 0 || errno != EAGAIN);
      if (got > 0) {
        r->buffer.append(chunk, static_cast<std::size_t>(got));
        if (r->buffer.size() >= r->preamble.size()) {
          r->bad = r->buffer.compare(0, r->preamble.size(), r->preamble) != 0;
          r->buffer.erase(0, r->preamble.size());
          r->has_preamble = !r->bad;
          done = true;
        }
      }
      if (done) {
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r->fd, nullptr);
        --waiting;
      }
    }
  }
  (void)close(epoll_fd);
}

// Checks every whole event in the reader's buffer against the event the
// command wrote (rebuilt from its number and stamp) and takes its latency.
void take_events(const options& o, scale_reader& r, std::int64_t now,
                 std::vector<std::int64_t>& latencies, std::uint64_t& events) {
  std::size_t size = o.event_size;
  std::vector<char> expected(size);
  std::size_t at = 0;
  for (; r.buffer.size() - at >= size; at += size) {
    const char* e = r.buffer.data() + at;
    std::uint32_t seq =
        static_cast<std::uint32_t>(std::strtoul(e + 4, nullptr, 10));
    std::int64_t t = std::strtoll(e + 17, nullptr, 10);
    bench::rate_event(expected.data(), size, seq, t);
    if (seq != r.next_seq || std::memcmp(e, expected.data(), size) != 0) {
      r.bad = true;
    }
    r.next_seq = seq + 1;
    latencies.push_back(now - t);
    ++events;
  }
  r.buffer.erase(0, at);
}

struct scale_share {
  std::vector<scale_reader*> readers;
  std::vector<std::int64_t> latencies;
  std::uint64_t events = 0;
};

// Reads its share of the connections to their ends, with one epoll
// instance for all of them.
void read_share(const options& o, scale_share& share, std::int64_t give_up_ns) {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd == -1) BENCH_DIE_ERRNO("epoll_create1");
  for (scale_reader* r : share.readers) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = r;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, r->fd, &event) == -1)
      BENCH_DIE_ERRNO("epoll_ctl");
  }
  std::vector<char> chunk(bench::READ_BUFFER);
  std::vector<epoll_event> events(512);
  std::size_t open = share.readers.size();
  while (open > 0 && bench::now_ns() < give_up_ns) {
    int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                       100);
    for (int i = 0; i < n; ++i) {
      auto* r = static_cast<scale_reader*>(
          events[static_cast<std::size_t>(i)].data.ptr);
      for (;;) {
        ssize_t got = read(r->fd, chunk.data(), chunk.size());
        if (got > 0) {
          std::int64_t now = bench::now_ns();
          r->buffer.append(chunk.data(), static_cast<std::size_t>(got));
          take_events(o, *r, now, share.latencies, share.events);
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        r->ended = true;
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r->fd, nullptr);
        --open;
        break;
      }
    }
  }
  (void)close(epoll_fd);
}

int run_scale(const options& o) {
  int gate = o.gate.empty() ? -1 : bench::gate_close_exclusive(o.gate.c_str());
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;
  std::size_t streams = std::max<std::size_t>(o.streams, 1);
  std::vector<scale_reader> readers(o.clients + o.stopped);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // The stopped readers, last, are on stream 0.
    readers[i].stream = i < o.clients ? static_cast<unsigned>(i % streams) : 0;
    readers[i].preamble = bench::rate_preamble(readers[i].stream);
  }
  std::vector<scale_reader*> all;
  for (scale_reader& r : readers) all.push_back(&r);

  // One reader per stream first, so that the growth from there to every
  // reader is what the readers cost; the rest until the server stops
  // taking them.
  std::size_t attached = 0;
  bool refused = false;
  std::int64_t attach_start = bench::now_ns();
  // Then every reader so far waits for its preamble for up to `wait_ms`
  // (the floor sends none before every reader has arrived).
  auto attach_range = [&](std::size_t from, std::size_t to, int wait_ms) {
    for (std::size_t i = from; i < to && !refused; ++i) {
      readers[i].fd =
          try_attach(o, stream_request(o.request, readers[i].stream), 2000);
      if (readers[i].fd == -1) {
        refused = true;
      } else {
        ++attached;
      }
    }
    std::vector<scale_reader*> range(
        all.begin(), all.begin() + static_cast<std::ptrdiff_t>(to));
    read_preambles(
        range,
        std::min(give_up, bench::now_ns() + std::int64_t{wait_ms} * 1'000'000));
  };
  std::size_t first = std::min(streams, o.clients);
  attach_range(0, first, 300);
  if (o.stages) stage("base");
  attach_range(first, readers.size(), 5000);
  std::int64_t attach_ns = bench::now_ns() - attach_start;
  std::size_t served = 0;
  for (std::size_t i = 0; i < o.clients; ++i) served += readers[i].has_preamble;
  if (o.stages) stage("attached");

  // Readers without a preamble (refused, or never served) take no part.
  std::size_t threads = o.threads == 0 ? 8 : o.threads;
  std::vector<scale_share> shares(threads);
  for (std::size_t i = 0, k = 0; i < o.clients; ++i) {
    if (readers[i].has_preamble)
      shares[k++ % threads].readers.push_back(&readers[i]);
  }
  std::vector<std::thread> workers;
  for (scale_share& share : shares)
    workers.emplace_back([&, sh = &share] { read_share(o, *sh, give_up); });

  // The joiner: while the readers read, a join every join_every_us.
  std::atomic<bool> reading{true};
  std::vector<std::int64_t> join_latencies;
  std::uint64_t join_failures = 0;
  std::thread joiner;
  if (o.join_every_us > 0) {
    joiner = std::thread([&] {
      std::string request = stream_request(o.request, 0);
      std::string preamble = bench::rate_preamble(0);
      while (reading.load()) {
        std::int64_t took = join_once(o, request, preamble);
        if (took >= 0) {
          join_latencies.push_back(took);
        } else {
          ++join_failures;
        }
        timespec pause{0, o.join_every_us * 1000};
        (void)nanosleep(&pause, nullptr);
      }
    });
  }

  std::int64_t start = bench::now_ns();
  if (gate != -1) bench::gate_open(gate);

  // The stopped readers never read past their preamble. Measured while
  // their sockets fill, once the server has dropped them (their end is
  // closed, what was sent still queued), and after they close.
  std::vector<scale_reader*> stopped(
      all.begin() + static_cast<std::ptrdiff_t>(o.clients), all.end());
  auto queued = [&] {
    std::uint64_t total = 0;
    for (scale_reader* r : stopped) {
      int pending = 0;
      if (r->fd >= 0 && ioctl(r->fd, FIONREAD, &pending) == 0)
        total += static_cast<unsigned>(pending);
    }
    return total;
  };
  std::uint64_t queued_filling = 0;
  std::uint64_t queued_dropped = 0;
  std::size_t dropped = 0;
  if (!stopped.empty()) {
    (void)poll(nullptr, 0, o.stopped_ms);
    queued_filling = queued();
    if (o.stages) stage("filling");
    std::vector<pollfd> hangups;
    for (scale_reader* r : stopped) hangups.push_back({r->fd, POLLRDHUP, 0});
    while (bench::now_ns() < give_up) {
      (void)poll(hangups.data(), hangups.size(), 100);
      dropped = 0;
      for (const pollfd& p : hangups)
        dropped += (p.revents & (POLLRDHUP | POLLHUP)) != 0;
      if (dropped == hangups.size()) break;
    }
    queued_dropped = queued();
    if (o.stages) stage("dropped");
    for (scale_reader* r : stopped) (void)close(r->fd);
    for (scale_reader* r : stopped) r->fd = -1;
    if (o.stages) stage("closed");
  }

  for (std::thread& w : workers) w.join();
  std::int64_t wall = bench::now_ns() - start;
  reading.store(false);
  if (joiner.joinable()) joiner.join();
  if (o.stages) stage("delivered");

  std::size_t complete = 0;
  std::uint64_t events = 0;
  std::vector<std::int64_t> latencies;
  for (scale_share& share : shares) {
    events += share.events;
    latencies.insert(latencies.end(), share.latencies.begin(),
                     share.latencies.end());
    for (scale_reader* r : share.readers) {
      if (r->ended && !r->bad && r->buffer.empty() && r->next_seq == o.events)
        ++complete;
    }
  }
  for (scale_reader& r : readers) {
    if (r.fd >= 0) (void)close(r.fd);
  }
  std::int64_t lat_max =
      latencies.empty() ? 0
                        : *std::max_element(latencies.begin(), latencies.end());
  std::int64_t p50 = quantile(latencies, 0.50);
  std::int64_t p99 = quantile(latencies, 0.99);
  std::int64_t join_p50 = quantile(join_latencies, 0.50);
  std::int64_t join_p99 = quantile(join_latencies, 0.99);
  std::printf(
      "result clients=%zu streams=%zu attached=%zu served=%zu complete=%zu"
      " events=%" PRIu64 " lat_p50_ns=%" PRId64 " lat_p99_ns=%" PRId64
      " lat_max_ns=%" PRId64 " wall_ns=%" PRId64 " attach_ns=%" PRId64
      " joins=%zu join_failures=%" PRIu64 " join_p50_ns=%" PRId64
      " join_p99_ns=%" PRId64
      " stopped=%zu stopped_dropped=%zu"
      " stopped_queued_filling=%" PRIu64 " stopped_queued_dropped=%" PRIu64
      "\n",
      o.clients, streams, std::min(attached, o.clients), served, complete,
      events, p50, p99, lat_max, wall, attach_ns, join_latencies.size(),
      join_failures, join_p50, join_p99, stopped.size(), dropped,
      queued_filling, queued_dropped);
  return 0;
}

int run_idle(const options& o) {
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;
  std::vector<int> fds;
  std::size_t failed = 0;
  for (std::size_t count : o.stage_counts) {
    while (fds.size() < count) {
      std::string request = o.request;
      std::size_t at = request.find("{i}");
      if (at != std::string::npos)
        request.replace(at, 3, std::to_string(fds.size()));
      int fd = attach(o, request);
      if (read_preamble(fd, give_up).empty()) ++failed;
      fds.push_back(fd);
    }
    stage(std::to_string(count));
  }
  for (int fd : fds) (void)close(fd);
  std::printf("result attached=%zu failed=%zu\n", fds.size(), failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o = parse(argc, argv);
  if (o.mode == "fanout") return run_fanout(o);
  if (o.mode == "joins") return run_joins(o);
  if (o.mode == "idle") return run_idle(o);
  if (o.mode == "scale") return run_scale(o);
  BENCH_DIE("unknown mode %s", o.mode.c_str());
}
