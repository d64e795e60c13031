// W1, bulk fan-out: every reader attached before the output begins, the
// output as fast as the generator writes it, to 1, 10 and 100 readers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

// Runs every contender at three client counts, then turns the stored samples into a plot file, two
// tables and the targets. Each case fixes the client count, the size of the output and the
// daemon/floor wall ratio allowed, and has one expected digest at the same index. The trials only
// store samples; the reporting loop finds them again by workload, variant and contender name, so
// the "N=" strings and the names must be spelled alike in both halves.
struct w1_case {
  std::size_t clients;
  std::uint64_t bytes;  // of the command's output
  double wall_target;
};

void w1_fanout(context& ctx) {
  std::fprintf(stderr, "W1 bulk fan-out\n");
  // The output shrinks as the clients multiply, so the volume delivered stays of one order: 1 x
  // 128 MiB, 10 x 16 = 160 MiB, 100 x 2 = 200 MiB.
  const w1_case cases[] = {{1, 128ull << 20, 1.10},
                           {10, 16ull << 20, 1.15},
                           {100, 2ull << 20, 1.20}};
  std::vector<stream_digest> digests;
  for (const w1_case& w : cases) {
    // Computed once, before any trial. The two arguments must be those given to fast_command
    // below, or the readers would be checked against a different output.
    digests.push_back(
        fast_stream_digest(static_cast<unsigned>(w.clients), w.bytes));
  }
  int n = ctx.reps(9);
  // Repetitions are the outermost loop, so a slow drift of the machine falls on every case and
  // contender instead of on whichever ran last; the ratios further down rely on samples of the
  // same repetition being comparable.
  for (int rep = 0; rep < n; ++rep) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const w1_case& w = cases[i];
      std::string variant = "N=" + std::to_string(w.clients);
      for (who c : rotated({who::daemon, who::floor, who::socat}, rep)) {
        // The command is built in a callback because serve decides whether it must wait on HOLD.
        // What comes back supplies the server's argv, whether it ends by itself, and the request
        // the clients send.
        served s = serve(ctx, c, "fanout", w.clients, [&](bool hold) {
          return fast_command(ctx, static_cast<unsigned>(w.clients), w.bytes,
                              GATE, hold);
        });
        trial_plan plan;
        plan.server = s.server;
        plan.server_exits = s.exits;
        plan.load = load_args(ctx, "fanout")
                        .clients(w.clients)
                        .request(s.request)
                        .gate()
                        .expect(digests[i])
                        .argv();
        run_complete(ctx, "W1", variant, name_of(c), rep, plan);
      }
    }
  }

  // Delivered MiB/s: every client's copy of the whole output.
  std::ofstream dat(ctx.out_dir + "/w1_fanout.dat");
  // Ten columns to a row: the client count, then median, min and max for each contender. The order
  // of names here must match the loop that writes the rows.
  dat << "# clients";
  for (const char* c : {"daemon", "floor", "socat"})
    dat << " " << c << "_median " << c << "_min " << c << "_max";
  dat << "\n";
  std::string table =
      "### W1 bulk fan-out: every client attached before the output begins\n\n"
      "| N | output | contender | wall ms | delivered MiB/s | server CPU ms | "
      "commands CPU ms | readers CPU ms | repetitions complete |\n"
      "|---|---|---|---|---|---|---|---|---|\n";
  std::string ratios =
      "| N | daemon/floor wall | daemon/socat wall | floor/socat wall | "
      "daemon/floor server CPU | daemon/floor total CPU |\n"
      "|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const w1_case& w = cases[i];
    std::string v = "N=" + std::to_string(w.clients);
    double delivered = static_cast<double>(digests[i].bytes) *
                       static_cast<double>(w.clients) / (1 << 20);
    measure_fn wall = wall_ms;
    // The volume is fixed by the case and only the time varies by trial: at N=10 about 160 MiB in
    // a wall time of 0.5 s is about 320 MiB/s. It is captured by value, so the function does not
    // depend on the loop's local.
    measure_fn rate = [delivered](const metrics& m) {
      return delivered / (field(m, "wall_ns") / 1e9);
    };
    measure_fn server_cpu = cpu_of("server_cpu_ns");
    dat << w.clients;
    for (const char* c : {"daemon", "floor", "socat"}) {
      spread r = ctx.results.values("W1", v, c, rate);
      dat << " " << fixed(r.median, 2) << " " << fixed(r.lo, 2) << " "
          << fixed(r.hi, 2);
      table +=
          "| " + std::to_string(w.clients) + " | " +
          fixed(static_cast<double>(digests[i].bytes) / (1 << 20), 0) +
          " MiB | " + c + " | " +
          ranged(ctx.results.values("W1", v, c, wall), 1) + " | " +
          ranged(r, 0) + " | " +
          ranged(ctx.results.values("W1", v, c, server_cpu), 1) + " | " +
          ranged(ctx.results.values("W1", v, c, cpu_of("command_cpu_ns")), 1) +
          " | " +
          ranged(ctx.results.values("W1", v, c, cpu_of("reader_cpu_ns")), 1) +
          " | " + ctx.results.attempts_of("W1", v, c) + " |\n";
    }
    dat << "\n";

    // The first name is the numerator, so a value below 1 means the daemon took less than the
    // floor.
    spread df = ctx.results.paired("W1", v, "daemon", "floor", wall);
    spread ds = ctx.results.paired("W1", v, "daemon", "socat", wall);
    spread fs = ctx.results.paired("W1", v, "floor", "socat", wall);
    spread dfc = ctx.results.paired("W1", v, "daemon", "floor", server_cpu);
    spread dft = ctx.results.paired("W1", v, "daemon", "floor", total_cpu_ms);
    ratios += "| " + std::to_string(w.clients) + " | " + ranged(df, 3) + " | " +
              ranged(ds, 3) + " | " + ranged(fs, 3) + " | " + ranged(dfc, 3) +
              " | " + ranged(dft, 3) + " |\n";
    // The median alone decides the target; the spread is only printed beside it. The last argument
    // keeps a case without pairs from counting as measured.
    ctx.results.add_target("W1", "wall, daemon / floor, " + v,
                           "≤ " + fixed(w.wall_target, 2), ranged(df, 3),
                           df.median <= w.wall_target, df.n > 0);
    // Server CPU has a target only at the largest fan-out; the smaller cases just show it in the
    // ratio table.
    if (w.clients == 100) {
      ctx.results.add_target("W1", "daemon CPU / floor CPU, " + v, "≤ 1.20",
                             ranged(dfc, 3), dfc.median <= 1.20, dfc.n > 0);
    }
  }
  ctx.results.add_section(table + "\nRatios within each repetition:\n\n" +
                          ratios);
}

}  // namespace bench
