// bench_load fanout: N readers attached before the output begins, each
// read to its end and checked byte for byte; see load.cc.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "load.h"

namespace load {
namespace {

// How long a reader goes on polling its sockets after the last data before
// it sleeps in epoll_wait. A reader that sleeps between writes costs the
// server a wake-up per write and reads a chunk at a time, and then falls
// behind a fast server; one that keeps polling while data flows reads what
// has queued up in one go.
constexpr std::int64_t SPIN_NS = 200'000;

// How long a server that sends only to the clients it has accepted is
// given to accept the last of them once they have connected.
constexpr int ACCEPT_SETTLE_MS = 100;

}  // namespace

// Reads its share of the connections to their ends; returns the time of
// the last end.
std::int64_t drain(std::vector<reader*> mine, std::int64_t give_up_ns,
                   bool sleepy) {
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
    } else if (sleepy || now - idle_since > SPIN_NS) {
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
  int connected = o.connected_gate.empty()
                      ? -1
                      : bench::gate_close_exclusive(o.connected_gate.c_str());
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;

  std::vector<reader> readers(o.clients);
  std::vector<int> stalled;
  // Everyone attaches and has the preamble before the output begins.
  std::int64_t attach_start = bench::now_ns();
  for (reader& r : readers) r.fd = attach(o, o.request);
  for (std::size_t i = 0; i < o.stalled; ++i)
    stalled.push_back(attach(o, o.request));
  if (connected != -1) {
    // A connect returns once the connection is queued, before the server
    // has accepted it: time for the server to take the last ones.
    (void)poll(nullptr, 0, ACCEPT_SETTLE_MS);
    bench::gate_open(connected);
  }
  std::size_t attached = 0;
  for (reader& r : readers) {
    std::string preamble = bench::read_preamble(r.fd, give_up);
    if (!preamble.empty()) ++attached;
    r.hash.add(preamble.data(), preamble.size());
  }
  for (int fd : stalled) {
    if (!bench::read_preamble(fd, give_up).empty()) ++attached;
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
    workers.emplace_back(
        [&, t] { last[t] = drain(shares[t], give_up, o.sleepy); });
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

}  // namespace load
