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
//              [--max-joins M]
//     One anchor reader keeps the stream alive; T threads join over and
//     over: connect, request, receive the preamble, close.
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
  std::string path = bench::SOCKET_PATH;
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
};

options parse(int argc, char** argv) {
  if (argc < 2) BENCH_DIE("usage: bench_load fanout|joins|idle [options]");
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

int run_joins(const options& o) {
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;
  int anchor = attach(o, o.request);
  std::string preamble = read_preamble(anchor, give_up);
  if (preamble.empty()) BENCH_DIE("the anchor received no preamble");
  preamble.resize(preamble.find("\n\n") + 2);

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
  std::int64_t start = bench::now_ns();
  std::int64_t stop_at = start + static_cast<std::int64_t>(o.seconds * 1e9);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (bench::now_ns() < stop_at && joins.load() < o.max_joins) {
        int fd = attach(o, o.request);
        std::string got = read_preamble(fd, bench::now_ns() + 5'000'000'000);
        (void)close(fd);
        if (got.compare(0, preamble.size(), preamble) == 0) {
          joins.fetch_add(1);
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
  std::printf("result threads=%zu joins=%" PRIu64 " failures=%" PRIu64
              " elapsed_ns=%" PRId64 "\n",
              threads, joins.load(), failures.load(), elapsed);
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
  BENCH_DIE("unknown mode %s", o.mode.c_str());
}
