// bench_gen: the commands that the benchmarks serve. Each writes a short
// preamble, may wait at a gate until every reader is attached, writes its
// events, and may wait at a second gate before it exits so that the
// benchmark, not a parent that ignores SIGCHLD, reaps it and counts its CPU.
//
//   bench_gen fast  --bytes B [--chunk C] [--seconds S]
//                   events of 40 to 400 bytes, for at most S seconds
//   bench_gen heavy --events E --work W        each event costs W rounds
//   bench_gen tick  --period-us P              one small event per period
//   bench_gen rate  --rate R --events E --size B
//                   E numbered events of B bytes, R per second, each
//                   stamped with the time of its write
//   bench_gen frames --rate R --events E --size B
//                   E numbered frames of B bytes, R per second, each
//                   ending with an empty line
//   common: --id N --gate FILE --hold FILE --max-seconds S
//           --start-gate FILE   waits at FILE (once it exists) before
//                               even the preamble
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace {

struct options {
  std::string kind;
  unsigned id = 0;
  std::uint64_t bytes = 1 << 20;
  std::size_t chunk = 64 * 1024;
  std::uint64_t events = 1000;
  std::uint64_t work = 10000;
  long period_us = 10000;
  double rate = 100;
  double seconds = 0;  // fast: no limit
  std::size_t size = 64;
  const char* gate = nullptr;
  const char* hold = nullptr;
  const char* start_gate = nullptr;
  unsigned max_seconds = 300;
  bool cgi = false;  // rate: the preamble of a web source
};

options parse(int argc, char** argv) {
  if (argc < 2)
    BENCH_DIE("usage: bench_gen fast|heavy|tick|rate|frames [options]");
  options o;
  o.kind = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (std::string(argv[i]) == "--cgi") {
      o.cgi = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) BENCH_DIE("%s needs a value", argv[i]);
    std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--id") {
      o.id = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (name == "--bytes") {
      o.bytes = std::strtoull(value, nullptr, 10);
    } else if (name == "--chunk") {
      o.chunk = std::strtoull(value, nullptr, 10);
    } else if (name == "--events") {
      o.events = std::strtoull(value, nullptr, 10);
    } else if (name == "--work") {
      o.work = std::strtoull(value, nullptr, 10);
    } else if (name == "--period-us") {
      o.period_us = std::strtol(value, nullptr, 10);
    } else if (name == "--seconds") {
      o.seconds = std::strtod(value, nullptr);
    } else if (name == "--rate") {
      o.rate = std::strtod(value, nullptr);
    } else if (name == "--size") {
      o.size = std::strtoull(value, nullptr, 10);
    } else if (name == "--gate") {
      o.gate = value;
    } else if (name == "--hold") {
      o.hold = value;
    } else if (name == "--start-gate") {
      o.start_gate = value;
    } else if (name == "--max-seconds") {
      o.max_seconds = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else {
      BENCH_DIE("unknown option %s", argv[i]);
    }
  }
  if (o.chunk < bench::fast_events::MAX_EVENT) o.chunk = 64 * 1024;
  if (o.size < bench::RATE_EVENT_MIN) o.size = bench::RATE_EVENT_MIN;
  if (o.kind == "frames" && o.size < bench::FRAME_MIN)
    o.size = bench::FRAME_MIN;
  if (o.rate <= 0) o.rate = 1;
  return o;
}

bool put(const std::string& text) {
  return bench::write_fully(STDOUT_FILENO, text.data(), text.size());
}

// Events gathered into `chunk`-sized writes: the generator must outrun the
// server it feeds, so it writes in bulk.
void run_fast(const options& o) {
  std::vector<char> buffer(o.chunk);
  bench::fast_events events(o.id);
  std::size_t used = 0;
  std::uint64_t produced = 0;
  std::int64_t stop =
      o.seconds > 0
          ? bench::now_ns() + static_cast<std::int64_t>(o.seconds * 1e9)
          : INT64_MAX;
  while (produced < o.bytes) {
    if (o.chunk - used < bench::fast_events::MAX_EVENT) {
      if (!bench::write_fully(STDOUT_FILENO, buffer.data(), used)) return;
      used = 0;
      if (bench::now_ns() > stop) return;
    }
    std::size_t n = events.next(buffer.data() + used);
    used += n;
    produced += n;
  }
  (void)bench::write_fully(STDOUT_FILENO, buffer.data(), used);
}

// One write per event, each after `work` rounds of a dependent mixing chain
// that the compiler cannot shorten.
void run_heavy(const options& o) {
  std::uint64_t x = 0x243f6a8885a308d3u ^ o.id;
  char event[bench::HEAVY_EVENT];
  for (std::uint64_t seq = 0; seq < o.events; ++seq) {
    for (std::uint64_t round = 0; round < o.work; ++round) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      x ^= x >> 29;
    }
    int head =
        std::snprintf(event, sizeof event, "seq=%010llu\nvalue=%016llx\n",
                      static_cast<unsigned long long>(seq),
                      static_cast<unsigned long long>(x));
    std::memset(event + head, '.', bench::HEAVY_EVENT - 2 - head);
    event[bench::HEAVY_EVENT - 2] = '\n';
    event[bench::HEAVY_EVENT - 1] = '\n';
    if (!bench::write_fully(STDOUT_FILENO, event, sizeof event)) return;
  }
}

// A running command: a small event every period until nobody reads.
void run_tick(const options& o) {
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  char event[64];
  for (unsigned seq = 0;; ++seq) {
    next.tv_nsec += o.period_us * 1000;
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    int n = std::snprintf(event, sizeof event, "seq=%010u\ntick\n\n", seq);
    if (!bench::write_fully(STDOUT_FILENO, event, static_cast<std::size_t>(n)))
      return;
  }
}

// Sleeps until `due` on the monotonic clock (at once when it has passed).
void sleep_until(std::int64_t due) {
  timespec at{static_cast<time_t>(due / 1'000'000'000),
              static_cast<long>(due % 1'000'000'000)};
  (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

// Events at a steady rate, each written on time: the schedule is absolute,
// so that a late write does not shift the ones after it.
void run_rate(const options& o) {
  std::vector<char> event(o.size);
  std::int64_t period = static_cast<std::int64_t>(1e9 / o.rate);
  std::int64_t start = bench::now_ns();
  for (std::uint64_t seq = 0; seq < o.events; ++seq) {
    sleep_until(start + static_cast<std::int64_t>(seq) * period);
    bench::rate_event(event.data(), o.size, static_cast<std::uint32_t>(seq),
                      bench::now_ns());
    if (!bench::write_fully(STDOUT_FILENO, event.data(), o.size)) return;
  }
}

// Frames at a steady rate on an absolute schedule, each in one write. A
// write that blocks (a server that does not keep up) makes the frames after
// it late, and the whole run longer than E / R.
void run_frames(const options& o) {
  // Each frame is made once per cycle and renumbered after, so that the
  // generator costs little beside the server it feeds.
  std::vector<std::vector<char>> cycle(bench::FRAME_CYCLE);
  std::int64_t period = static_cast<std::int64_t>(1e9 / o.rate);
  std::int64_t start = bench::now_ns();
  for (std::uint64_t seq = 0; seq < o.events; ++seq) {
    sleep_until(start + static_cast<std::int64_t>(seq) * period);
    auto number = static_cast<std::uint32_t>(seq);
    std::vector<char>& buffer = cycle[number % bench::FRAME_CYCLE];
    if (buffer.empty()) {
      buffer.resize(o.size);
      bench::frame(buffer.data(), o.size, number);
    }
    bench::frame_number(buffer.data(), number);
    if (!bench::write_fully(STDOUT_FILENO, buffer.data(), o.size)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  options o = parse(argc, argv);
  // A departed reader shows as EPIPE, so the generator still reaches its
  // hold gate and is counted; the alarm bounds every run.
  signal(SIGPIPE, SIG_IGN);
  alarm(o.max_seconds);

  std::string preamble;
  if (o.kind == "fast") {
    preamble = bench::fast_preamble(o.id);
  } else if (o.kind == "heavy") {
    preamble = bench::heavy_preamble(o.id);
  } else if (o.kind == "tick") {
    preamble = bench::tick_preamble(o.id);
  } else if (o.kind == "rate") {
    preamble = o.cgi ? bench::cgi_preamble() : bench::rate_preamble(o.id);
  } else if (o.kind == "frames") {
    preamble = bench::frames_preamble(o.id);
  } else {
    BENCH_DIE("unknown kind %s", o.kind.c_str());
  }

  if (o.start_gate != nullptr) {
    // The server starts this command before any reader has come, and so
    // before the reader has made the gate.
    while (access(o.start_gate, F_OK) != 0) (void)poll(nullptr, 0, 1);
    bench::gate_wait(o.start_gate);
  }
  if (put(preamble)) {
    if (o.gate != nullptr) bench::gate_wait(o.gate);
    if (o.kind == "fast") {
      run_fast(o);
    } else if (o.kind == "heavy") {
      run_heavy(o);
    } else if (o.kind == "rate") {
      run_rate(o);
    } else if (o.kind == "frames") {
      run_frames(o);
    } else {
      run_tick(o);
    }
  }

  // Both standard descriptors: a server that gave the command one socket
  // for both sees the end of output only when both are closed.
  (void)close(STDOUT_FILENO);
  (void)close(STDIN_FILENO);
  if (o.hold != nullptr) bench::gate_wait(o.hold);
  return 0;
}
