// W3, joins against a running command: connect, request, receive the
// preamble, close, over and over. Reported as the latency of one join and
// the server's CPU per join, which are steady from run to run where a rate
// over one loop was not.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

void w3_joins(context& ctx) {
  std::fprintf(stderr, "W3 joins against a running command\n");
  // A fixed number of joins, so that what the server spends on anything
  // else (starting, its command's ticks) weighs the same in every trial;
  // the time is only a bound.
  const double seconds = 2.0;
  auto joins_of = [](std::size_t threads) -> std::uint64_t {
    return threads == 1 ? 5000 : 20000;
  };
  std::vector<who> contenders = {who::daemon, who::floor, who::socat};
  if (!ctx.run.before.empty()) contenders.push_back(who::before);
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  int n = ctx.reps(7);
  for (int rep = 0; rep < n; ++rep) {
    for (std::size_t threads : {1, 8}) {
      std::string variant = "threads=" + std::to_string(threads);
      for (who c : rotated(contenders, rep)) {
        served s = serve(ctx, c, "joins", 0, [&](bool hold) {
          std::string cmd =
              ctx.run.gen + " tick --id 3 --period-us 10000 --max-seconds 60";
          if (hold) cmd += std::string(" --hold ") + HOLD;
          return cmd;
        });
        trial_plan plan;
        plan.server = s.server;
        plan.load = load_args(ctx, "joins")
                        .threads(threads)
                        .request(s.request)
                        .option("--seconds", fixed(seconds, 2))
                        .option("--max-joins", joins_of(threads))
                        .argv();
        // Left to itself the scheduler sometimes runs the joiner and the
        // server on one CPU, where a join costs a fifth of what it costs
        // across two with a wake-up each way; pinned, every trial pays
        // the same wake-ups.
        if (cpus >= 3 + static_cast<int>(threads)) {
          plan.server_cpus = {2};
          for (int cpu = 3; cpu < 3 + static_cast<int>(threads); ++cpu)
            plan.load_cpus.push_back(cpu);
        }
        run(ctx, "W3", variant, name_of(c), rep, plan);
      }
    }
  }
  measure_fn p50 = [](const metrics& m) {
    return field(m, "join_p50_ns") / 1e3;
  };
  measure_fn p99 = [](const metrics& m) {
    return field(m, "join_p99_ns") / 1e3;
  };
  measure_fn cpu_per_join = [](const metrics& m) {
    return field(m, "joins") == 0
               ? NAN
               : field(m, "server_cpu_ns") / field(m, "joins") / 1e3;
  };
  measure_fn rate = [](const metrics& m) {
    return field(m, "joins") / (field(m, "elapsed_ns") / 1e9);
  };
  std::string table =
      "### W3 joins against a running command (connect, request, receive "
      "the preamble, close)\n\n"
      "| client threads | contender | join p50 µs | join p99 µs | server CPU "
      "per join µs | joins/s | failures |\n|---|---|---|---|---|---|---|\n";
  std::string ratios =
      "| client threads | p50 daemon/floor | p50 daemon/socat | CPU per join "
      "daemon/floor | p50 before/daemon | CPU per join before/daemon |\n"
      "|---|---|---|---|---|---|\n";
  for (std::size_t threads : {1, 8}) {
    std::string v = "threads=" + std::to_string(threads);
    for (who c : contenders) {
      const char* name = name_of(c);
      table +=
          "| " + std::to_string(threads) + " | " + name + " | " +
          ranged(ctx.results.values("W3", v, name, p50), 1) + " | " +
          ranged(ctx.results.values("W3", v, name, p99), 1) + " | " +
          ranged(ctx.results.values("W3", v, name, cpu_per_join), 2) + " | " +
          ranged(ctx.results.values("W3", v, name, rate), 0) + " | " +
          ranged(ctx.results.values(
                     "W3", v, name,
                     [](const metrics& m) { return field(m, "failures"); }),
                 0) +
          " |\n";
    }
    spread df = ctx.results.paired("W3", v, "daemon", "floor", p50);
    spread ds = ctx.results.paired("W3", v, "daemon", "socat", p50);
    spread dfc = ctx.results.paired("W3", v, "daemon", "floor", cpu_per_join);
    spread bd = ctx.results.paired("W3", v, "before", "daemon", p50);
    spread bdc = ctx.results.paired("W3", v, "before", "daemon", cpu_per_join);
    ratios += "| " + std::to_string(threads) + " | " + ranged(df, 3) + " | " +
              inverse(ds) + " | " + ranged(dfc, 3) + " | " + ranged(bd, 3) +
              " | " + ranged(bdc, 3) + " |\n";
    ctx.results.add_target("W3", "join p50 latency, daemon / floor, " + v,
                           "≤ 1.25", ranged(df, 3), df.median <= 1.25,
                           df.n > 0);
    ctx.results.add_target("W3", "join p50 latency, daemon / socat, " + v,
                           "≤ 1/25", inverse(ds), ds.median <= 1.0 / 25,
                           ds.n > 0);
  }
  std::string note =
      ctx.run.before.empty()
          ? "No earlier daemon was given (bench/run --before REV).\n"
          : "**before** is " + ctx.run.before +
                "; a ratio before/daemon above 1 means the current daemon "
                "is the quicker.\n";
  ctx.results.add_section(table +
                          "\nEach trial makes 5000 joins (1 thread) or "
                          "20000 (8 threads), the server pinned to CPU 2 "
                          "and the joiners to CPUs 3 and on. Server CPU "
                          "per join is the server's whole CPU over the "
                          "trial (its start and its command's ticks "
                          "included) divided by the joins.\n\n"
                          "Ratios within each repetition:\n\n" +
                          ratios + "\n" + note);
}

}  // namespace bench
