// bench_load fair: readers of a stream of small, time-stamped events beside
// readers of a bulk stream from the same server, to show what the bulk
// stream costs the small one in latency; see load.cc.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "load.h"

namespace load {

int run_fair(const options& o) {
  int gate = o.gate.empty() ? -1 : bench::gate_close_exclusive(o.gate.c_str());
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;

  // Everyone attaches before the output begins; a server that starts its
  // commands only once every client has come (the floor) sends no preamble
  // before then, so the preambles are read after the last attach.
  std::vector<reader> bulk(o.bulk_clients);
  std::vector<scale_reader> small(o.clients);
  for (reader& r : bulk) r.fd = attach(o, o.bulk_request);
  for (scale_reader& r : small) {
    r.fd = attach(o, o.request);
    r.preamble = bench::rate_preamble(0);
  }
  std::size_t attached = 0;
  for (reader& r : bulk) {
    std::string preamble = bench::read_preamble(r.fd, give_up);
    if (!preamble.empty()) ++attached;
    r.hash.add(preamble.data(), preamble.size());
  }
  std::vector<scale_reader*> all_small;
  for (scale_reader& r : small) all_small.push_back(&r);
  read_preambles(all_small, give_up);
  scale_share share;
  for (scale_reader* r : all_small) {
    if (r->has_preamble) {
      ++attached;
      share.readers.push_back(r);
    }
  }

  std::size_t threads = o.threads == 0 ? 4 : o.threads;
  threads = std::max<std::size_t>(1, std::min(threads, bulk.size()));
  std::vector<std::vector<reader*>> shares(threads);
  for (std::size_t i = 0; i < bulk.size(); ++i)
    shares[i % threads].push_back(&bulk[i]);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads && !bulk.empty(); ++t)
    workers.emplace_back([&, t] { (void)drain(shares[t], give_up, false); });
  std::thread small_reader([&] { read_share(o, share, give_up); });

  std::int64_t start = bench::now_ns();
  if (gate != -1) bench::gate_open(gate);
  small_reader.join();
  std::int64_t small_wall = bench::now_ns() - start;
  for (std::thread& w : workers) w.join();
  std::int64_t wall = bench::now_ns() - start;

  std::size_t small_complete = 0;
  for (scale_reader* r : share.readers) {
    if (r->ended && !r->bad && r->buffer.empty() && r->next_seq == o.events)
      ++small_complete;
  }
  // The bulk readers agree with one another when each has the whole
  // stream.
  std::size_t bulk_complete = 0;
  std::uint64_t bulk_bytes = 0;
  for (reader& r : bulk) {
    bulk_bytes += r.hash.length();
    if (r.ended && r.hash.value() == bulk[0].hash.value() &&
        r.hash.length() == bulk[0].hash.length())
      ++bulk_complete;
  }
  for (reader& r : bulk) (void)close(r.fd);
  for (scale_reader& r : small) (void)close(r.fd);

  std::int64_t lat_max =
      share.latencies.empty()
          ? 0
          : *std::max_element(share.latencies.begin(), share.latencies.end());
  std::int64_t p50 = bench::quantile(share.latencies, 0.50);
  std::int64_t p99 = bench::quantile(share.latencies, 0.99);
  std::printf("result clients=%zu attached=%zu complete=%zu events=%" PRIu64
              " lat_p50_ns=%" PRId64 " lat_p99_ns=%" PRId64
              " lat_max_ns=%" PRId64 " small_wall_ns=%" PRId64
              " bulk_clients=%zu bulk_complete=%zu bulk_bytes=%" PRIu64
              " wall_ns=%" PRId64 "\n",
              o.clients, attached, small_complete, share.events, p50, p99,
              lat_max, small_wall, bulk.size(), bulk_complete, bulk_bytes,
              wall);
  return 0;
}

}  // namespace load
