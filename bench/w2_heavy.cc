// W2, a CPU-heavy command: what serving one costs besides the command.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

// Serves one expensive output to 100 clients through each contender and compares the CPU spent by
// server, command and readers together. The trials come first and store their samples under "W2"
// and "N=100"; the table, the paired ratios and the single target are then read back under those
// same keys.
void w2_heavy(context& ctx) {
  std::fprintf(stderr, "W2 CPU-heavy command, N=100\n");
  const std::size_t clients = 100;
  const std::uint64_t events = 3000;
  const std::uint64_t work = 60000;
  // The exact length expected by each client: the preamble of id 2 plus 3000 events of HEAVY_EVENT
  // bytes. The 2 and the event count must agree with --id and --events in the command below. Only
  // the length is given to the load client, where W1 gives a digest.
  const std::uint64_t bytes = heavy_preamble(2).size() + events * HEAVY_EVENT;
  int n = ctx.reps(5);
  for (int rep = 0; rep < n; ++rep) {
    for (who c : rotated({who::daemon, who::floor, who::socat}, rep)) {
      served s = serve(ctx, c, "fanout", clients, [&](bool hold) {
        std::string cmd = ctx.run.gen + " heavy --id 2 --events " +
                          std::to_string(events) + " --work " +
                          std::to_string(work) + " --gate " + GATE;
        // A command waiting on HOLD outlives the server, so the trial reaps it and its CPU appears
        // under command_cpu_ns, not within server_cpu_ns.
        if (hold) cmd += std::string(" --hold ") + HOLD;
        return cmd;
      });
      trial_plan plan;
      plan.server = s.server;
      plan.server_exits = s.exits;
      plan.load = load_args(ctx, "fanout")
                      .clients(clients)
                      .request(s.request)
                      .gate()
                      .expect_bytes(bytes)
                      .argv();
      run_complete(ctx, "W2", "N=100", name_of(c), rep, plan);
    }
  }
  std::string table =
      "### W2 a CPU-heavy command (" + std::to_string(events) +
      " events, each " + std::to_string(work) +
      " rounds of a mixing function), N = 100\n\n"
      "| contender | total CPU ms | server CPU ms | commands CPU ms | "
      "readers CPU ms | wall ms |\n|---|---|---|---|---|---|\n";
  for (const char* c : {"daemon", "floor", "socat"}) {
    table +=
        std::string("| ") + c + " | " +
        ranged(ctx.results.values("W2", "N=100", c, total_cpu_ms), 1) + " | " +
        ranged(ctx.results.values("W2", "N=100", c, cpu_of("server_cpu_ns")),
               1) +
        " | " +
        ranged(ctx.results.values("W2", "N=100", c, cpu_of("command_cpu_ns")),
               1) +
        " | " +
        ranged(ctx.results.values("W2", "N=100", c, cpu_of("reader_cpu_ns")),
               1) +
        " | " + ranged(ctx.results.values("W2", "N=100", c, wall_ms), 1) +
        " |\n";
  }
  // The ratios use total CPU because a command's share can land in either the server's or the
  // commands' column, depending on who waited for it; the sum does not move with that.
  spread ds =
      ctx.results.paired("W2", "N=100", "daemon", "socat", total_cpu_ms);
  spread fs = ctx.results.paired("W2", "N=100", "floor", "socat", total_cpu_ms);
  spread df =
      ctx.results.paired("W2", "N=100", "daemon", "floor", total_cpu_ms);
  table += "\nTotal CPU ratios within each repetition: daemon/socat " +
           inverse(ds) + ", floor/socat " + inverse(fs) + ", daemon/floor " +
           ranged(df, 3) + ".\n";
  ctx.results.add_section(table);
  // Written 1.0 / 30 since the integer 1 / 30 would be 0. A daemon at 400 ms against socat at
  // 16000 ms gives 0.025, which is within 0.0333.
  ctx.results.add_target("W2", "total CPU, daemon / socat", "≤ 1/30",
                         inverse(ds), ds.median <= 1.0 / 30, ds.n > 0);
}

}  // namespace bench
