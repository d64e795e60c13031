// bench_load scale: many readers of numbered, time-stamped events, each
// event checked and its latency taken, with stopped readers and a joiner
// beside them; see load.cc.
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
#include "load.h"

namespace load {
namespace {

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
      // A web server takes a half-closed request for a browser that left.
      bool sent = o.first == "http"
                      ? bench::write_fully(fd, request.data(), request.size())
                      : bench::send_request(fd, request);
      if (!sent) {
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

}  // namespace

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
        if (r->preamble.empty()) {
          // An HTTP response head, whose header lines vary with the server.
          const auto end = r->buffer.find("\r\n\r\n");
          if (end != std::string::npos) {
            r->bad = r->buffer.compare(0, 5, "HTTP/") != 0 ||
                     r->buffer.find(" 200 ") > r->buffer.find("\r\n");
            r->buffer.erase(0, end + 4);
            r->has_preamble = !r->bad;
            done = true;
          }
        } else if (r->buffer.size() >= r->preamble.size()) {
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
    readers[i].preamble = o.first == "http" ? std::string()
                          : o.first == "cgi"
                              ? bench::cgi_preamble()
                              : bench::rate_preamble(readers[i].stream);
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
      if (o.attach_every_us > 0) {
        const std::int64_t due = attach_start + static_cast<std::int64_t>(i) *
                                                    o.attach_every_us * 1000;
        const std::int64_t early = due - bench::now_ns();
        if (early > 0) {
          timespec pause{early / 1'000'000'000, early % 1'000'000'000};
          (void)nanosleep(&pause, nullptr);
        }
      }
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
        std::int64_t took =
            bench::join_once(o.path.c_str(), o.deadline_ms, request, preamble);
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
  std::int64_t p50 = bench::quantile(latencies, 0.50);
  std::int64_t p99 = bench::quantile(latencies, 0.99);
  std::int64_t join_p50 = bench::quantile(join_latencies, 0.50);
  std::int64_t join_p99 = bench::quantile(join_latencies, 0.99);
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

}  // namespace load
