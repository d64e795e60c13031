// W10, fairness: a stream of one small event every 10 ms read by a few
// readers, beside a bulk stream written as fast as its command can, read
// by many, from the same server. What the bulk stream costs the small one
// is the small events' latency, from the command's write to the read.
#include <cstdio>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

namespace {

constexpr std::size_t W10_SMALL_READERS = 10;
constexpr std::size_t W10_BULK_READERS = 100;
constexpr double W10_SMALL_RATE = 100;  // events a second
// At 100 events a second, 200 events last 2 s, so a bulk stream of 2.3 s keeps up its load for
// about 0.3 s after the last small event. Raising the count or lowering the rate means lengthening
// W10_BULK_SECONDS too.
constexpr std::uint32_t W10_SMALL_EVENTS = 200;
constexpr std::size_t W10_SMALL_SIZE = 64;
// The bulk stream outlasts the small one.
constexpr double W10_BULK_SECONDS = 2.3;
constexpr double W10_P99_TARGET_MS = 5;

}  // namespace

// Runs every contender in each repetition, then reads the samples back from ctx.results by
// workload, variant and contender name. The strings "W10" and "fairness" passed to run() must
// therefore match those passed to values().
void w10_fairness(context& ctx) {
  std::fprintf(stderr, "W10 a small stream beside a bulk one\n");
  std::vector<who> contenders = {who::daemon, who::floor, who::floor64k};
  if (!ctx.run.before.empty()) contenders.push_back(who::before);
  // Both commands wait on GATE, which the load client opens once its readers are attached, and on
  // HOLD, which the trial opens only after reaping the server, so their CPU is counted apart from
  // the server's.
  std::string small =
      ctx.run.gen + " rate --id 0 --rate " + fixed(W10_SMALL_RATE, 0) +
      " --events " + std::to_string(W10_SMALL_EVENTS) + " --size " +
      std::to_string(W10_SMALL_SIZE) + " --gate " + GATE + " --hold " + HOLD;
  // The time limit is what ends this stream: 10^12 bytes in 2.3 s would take about 435 GB/s.
  std::string bulk = ctx.run.gen + " fast --id 10 --bytes 1000000000000" +
                     " --seconds " + fixed(W10_BULK_SECONDS, 1) + " --gate " +
                     GATE + " --hold " + HOLD;
  int n = ctx.reps(3);
  for (int rep = 0; rep < n; ++rep) {
    for (who c : rotated(contenders, rep)) {
      // The client count covers both kinds of reader, 10 + 100 = 110. The callback supplies just
      // the small command; the bulk one is named in the load client's --bulk-request.
      served s = serve(ctx, c, "fanout", W10_SMALL_READERS + W10_BULK_READERS,
                       [&](bool) { return small; });
      trial_plan plan;
      plan.server = s.server;
      // When set, the trial gives the server up to 5 s to end by itself before sending SIGTERM;
      // otherwise SIGTERM goes out at once.
      plan.server_exits = s.exits;
      plan.load = load_args(ctx, "fair")
                      .clients(W10_SMALL_READERS)
                      .request("exec " + small)
                      .option("--events", W10_SMALL_EVENTS)
                      .option("--event-size", W10_SMALL_SIZE)
                      .option("--bulk-clients", W10_BULK_READERS)
                      .option("--bulk-request", "exec " + bulk)
                      .gate()
                      .argv();
      run(ctx, "W10", "fairness", name_of(c), rep, plan);
    }
  }

  // Turns a nanosecond field into milliseconds, 2500000 becoming 2.5. An absent field reads as 0,
  // not as "n/a".
  auto ms = [](const char* key) {
    return [key](const metrics& m) { return field(m, key) / 1e6; };
  };
  std::string table =
      "### W10 fairness: " + std::to_string(W10_SMALL_READERS) +
      " readers of one " + std::to_string(W10_SMALL_SIZE) +
      "-byte event every 10 ms beside " + std::to_string(W10_BULK_READERS) +
      " readers of a bulk stream written as fast as its command can\n\n"
      "| contender | reads | small event latency p50 ms | p99 ms | max ms | "
      "small readers complete | bulk readers complete | bulk delivered MiB/s "
      "| server CPU ms |\n"
      "|---|---|---|---|---|---|---|---|---|\n";
  for (who c : contenders) {
    std::string name = name_of(c);
    const char* reads = c == who::floor      ? "1 KiB"
                        : c == who::floor64k ? "64 KiB"
                        : c == who::before   ? "the earlier build's"
                                             : "this build's";
    // Each latency cell is the median, over repetitions, of one trial's percentile; events are not
    // pooled across trials.
    table +=
        "| " + name + " | " + reads + " | " +
        ranged(ctx.results.values("W10", "fairness", name, ms("lat_p50_ns")),
               2) +
        " | " +
        ranged(ctx.results.values("W10", "fairness", name, ms("lat_p99_ns")),
               2) +
        " | " +
        ranged(ctx.results.values("W10", "fairness", name, ms("lat_max_ns")),
               2) +
        " | " +
        ranged(ctx.results.values(
                   "W10", "fairness", name,
                   [](const metrics& m) { return field(m, "complete"); }),
               0) +
        " of " + std::to_string(W10_SMALL_READERS) + " | " +
        ranged(ctx.results.values(
                   "W10", "fairness", name,
                   [](const metrics& m) { return field(m, "bulk_complete"); }),
               0) +
        " of " + std::to_string(W10_BULK_READERS) + " | " +
        ranged(ctx.results.values("W10", "fairness", name,
                                  [](const metrics& m) {
                                    // Bytes to MiB, then per second of wall time: 1048576000 bytes
                                    // in 2 s is 1000 / 2 = 500 MiB/s.
                                    return field(m, "bulk_bytes") / (1 << 20) /
                                           (field(m, "wall_ns") / 1e9);
                                  }),
               0) +
        " | " +
        ranged(ctx.results.values("W10", "fairness", name,
                                  cpu_of("server_cpu_ns")),
               1) +
        " |\n";
  }
  // The floors are there for comparison and get no target.
  for (who c : {who::daemon, who::before}) {
    if (c == who::before && ctx.run.before.empty()) continue;
    spread p99 =
        ctx.results.values("W10", "fairness", name_of(c), ms("lat_p99_ns"));
    // The median decides, so p99s of 4.2, 4.8 and 9.0 ms meet the 5 ms target. With no completed
    // trial, n is 0 and the row is marked as not measured instead of missed.
    ctx.results.add_target(
        "W10", std::string("small event latency p99, ") + name_of(c),
        "≤ " + fixed(W10_P99_TARGET_MS, 0) + " ms", ranged(p99, 2) + " ms",
        p99.median <= W10_P99_TARGET_MS, p99.n > 0);
  }
  ctx.results.add_section(
      table +
      "\nThe small stream's readers share one thread that sleeps in "
      "epoll_wait; the bulk readers four that read as fast as they can. "
      "Latency runs from the command's write (the stamp in the event) to "
      "the reader's read, over every event of every small reader. A bulk "
      "reader that falls behind the flood is dropped (as in W6), and the "
      "small stream's latency falls with the bulk stream's load.\n");
}

}  // namespace bench
