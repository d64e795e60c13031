// bench_load joins: joins over and over against a running command, each
// one's latency taken; see load.cc.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "load.h"

namespace load {
namespace {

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

}  // namespace

int run_joins(const options& o) {
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;
  int anchor = attach(o, o.request);
  std::string preamble = bench::read_preamble(anchor, give_up);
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
        std::int64_t took = bench::join_once(o.path.c_str(), o.deadline_ms,
                                             o.request, preamble);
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
  std::int64_t p50 = bench::quantile(all, 0.50);
  std::int64_t p99 = bench::quantile(all, 0.99);
  std::printf("result threads=%zu joins=%" PRIu64 " failures=%" PRIu64
              " elapsed_ns=%" PRId64 " join_p50_ns=%" PRId64
              " join_p99_ns=%" PRId64 " stalled_requests=%zu\n",
              threads, joins.load(), failures.load(), elapsed, p50, p99,
              stalled.size());
  return 0;
}

}  // namespace load
