// W1, bulk fan-out: every reader attached before the output begins, the
// output as fast as the generator writes it, to 1, 10 and 100 readers.
// Against the floor at 1 KiB and at 64 KiB reads, and the peers a user
// would reach for: socat forking a command per client, and ncat sending one
// command's output to every client.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

struct w1_case {
  std::size_t clients;
  std::uint64_t bytes;  // of the command's output
};

// The targets: the wall time within 5 % of the 64 KiB floor at every N,
// ahead of the fastest peer at these N, and at most this share of the most
// frugal peer's server CPU for the same bytes at every N.
constexpr double W1_FLOOR64K_WALL = 1.05;
constexpr std::size_t W1_AHEAD_AT[] = {1, 100};
constexpr double W1_PEER_CPU_SHARE = 0.5;

void w1_fanout(context& ctx) {
  std::fprintf(stderr, "W1 bulk fan-out\n");
  // Outputs long enough that the quickest contender takes a few hundred
  // milliseconds at every N: shorter trials measure their own start.
  const w1_case cases[] = {
      {1, 128ull << 20}, {10, 64ull << 20}, {100, 16ull << 20}};
  std::vector<stream_digest> digests;
  for (const w1_case& w : cases) {
    digests.push_back(
        fast_stream_digest(static_cast<unsigned>(w.clients), w.bytes));
  }
  std::vector<who> contenders = {who::daemon, who::floor, who::floor64k,
                                 who::socat};
  std::vector<std::string> peers = {"socat"};
  if (have_ncat(ctx)) {
    contenders.push_back(who::ncat);
    peers.push_back("ncat");
  }
  if (!ctx.run.before.empty()) contenders.push_back(who::before);
  std::vector<std::string> names;
  for (who c : contenders) names.push_back(name_of(c));

  int n = ctx.reps(9);
  for (int rep = 0; rep < n; ++rep) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const w1_case& w = cases[i];
      std::string variant = "N=" + std::to_string(w.clients);
      for (who c : rotated(contenders, rep)) {
        served s = serve(ctx, c, "fanout", w.clients, [&](bool hold) {
          return fast_command(ctx, static_cast<unsigned>(w.clients), w.bytes,
                              GATE, hold);
        });
        trial_plan plan;
        plan.server = s.server;
        plan.server_exits = s.exits;
        load_args load(ctx, "fanout");
        load.clients(w.clients).request(s.request).gate().expect(digests[i]);
        if (!s.connected_gate.empty())
          load.option("--connected-gate", s.connected_gate);
        plan.load = load.argv();
        run_complete(ctx, "W1", variant, name_of(c), rep, plan);
      }
    }
  }

  // Delivered MiB/s: every client's copy of the whole output. The plot's
  // columns are the daemon, the floor and socat, then the others.
  std::vector<std::string> plotted = {"daemon", "floor", "socat", "floor64k",
                                      "ncat"};
  std::ofstream dat(ctx.out_dir + "/w1_fanout.dat");
  dat << "# clients";
  for (const std::string& c : plotted)
    dat << " " << c << "_median " << c << "_min " << c << "_max";
  dat << "\n";
  std::string table =
      "### W1 bulk fan-out: every client attached before the output begins\n\n"
      "| N | output | contender | wall ms | delivered MiB/s | server CPU ms | "
      "commands CPU ms | server CPU s per GiB delivered | readers CPU ms | "
      "repetitions complete |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n";
  std::string ratios =
      "| N | daemon/floor64k wall | daemon/floor wall | daemon/fastest peer "
      "wall | daemon/socat wall | daemon/ncat wall | daemon/most frugal peer "
      "server CPU | daemon/most frugal peer server and commands CPU | "
      "daemon/floor64k server CPU | before/daemon wall | before/daemon "
      "server CPU |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const w1_case& w = cases[i];
    std::string v = "N=" + std::to_string(w.clients);
    double delivered = static_cast<double>(digests[i].bytes) *
                       static_cast<double>(w.clients) / (1 << 20);
    measure_fn wall = wall_ms;
    measure_fn rate = [delivered](const metrics& m) {
      return delivered / (field(m, "wall_ns") / 1e9);
    };
    // The server's CPU: for socat that includes the command it forks per
    // client, which is what socat costs; the daemon's, the floor's and
    // ncat's one command is counted apart, as commands CPU.
    measure_fn cpu = cpu_of("server_cpu_ns");
    measure_fn per_gib = [delivered](const metrics& m) {
      return cpu_ms(m, "server_cpu_ns") / 1e3 / (delivered / 1024);
    };
    dat << w.clients;
    for (const std::string& c : plotted) {
      spread r = ctx.results.values("W1", v, c, rate);
      dat << " " << fixed(r.median, 2) << " " << fixed(r.lo, 2) << " "
          << fixed(r.hi, 2);
    }
    dat << "\n";
    for (const std::string& c : names) {
      table +=
          "| " + std::to_string(w.clients) + " | " +
          fixed(static_cast<double>(digests[i].bytes) / (1 << 20), 0) +
          " MiB | " + c + " | " +
          ranged(ctx.results.values("W1", v, c, wall), 1) + " | " +
          ranged(ctx.results.values("W1", v, c, rate), 0) + " | " +
          ranged(ctx.results.values("W1", v, c, cpu_of("server_cpu_ns")), 1) +
          " | " +
          ranged(ctx.results.values("W1", v, c, cpu_of("command_cpu_ns")), 1) +
          " | " + ranged(ctx.results.values("W1", v, c, per_gib), 2) + " | " +
          ranged(ctx.results.values("W1", v, c, cpu_of("reader_cpu_ns")), 1) +
          " | " + ctx.results.attempts_of("W1", v, c) + " |\n";
    }

    spread d64 = ctx.results.paired("W1", v, "daemon", "floor64k", wall);
    spread d1 = ctx.results.paired("W1", v, "daemon", "floor", wall);
    spread dpeer = ctx.results.paired_least("W1", v, "daemon", peers, wall);
    spread ds = ctx.results.paired("W1", v, "daemon", "socat", wall);
    spread dn = ctx.results.paired("W1", v, "daemon", "ncat", wall);
    spread dcpu = ctx.results.paired_least("W1", v, "daemon", peers, cpu);
    spread dtotal =
        ctx.results.paired_least("W1", v, "daemon", peers, total_cpu_ms);
    spread d64cpu = ctx.results.paired("W1", v, "daemon", "floor64k", cpu);
    spread bd = ctx.results.paired("W1", v, "before", "daemon", wall);
    spread bdcpu = ctx.results.paired("W1", v, "before", "daemon", cpu);
    ratios += "| " + std::to_string(w.clients) + " | " + ranged(d64, 3) +
              " | " + ranged(d1, 3) + " | " + ranged(dpeer, 3) + " | " +
              ranged(ds, 3) + " | " + ranged(dn, 3) + " | " + ranged(dcpu, 3) +
              " | " + ranged(dtotal, 3) + " | " + ranged(d64cpu, 3) + " | " +
              ranged(bd, 3) + " | " + ranged(bdcpu, 3) + " |\n";
    ctx.results.add_target("W1", "wall, daemon / floor64k, " + v,
                           "≤ " + fixed(W1_FLOOR64K_WALL, 2), ranged(d64, 3),
                           d64.median <= W1_FLOOR64K_WALL, d64.n > 0);
    if (std::find(std::begin(W1_AHEAD_AT), std::end(W1_AHEAD_AT), w.clients) !=
        std::end(W1_AHEAD_AT)) {
      ctx.results.add_target("W1", "wall, daemon / fastest peer, " + v, "< 1",
                             ranged(dpeer, 3), dpeer.median<1, dpeer.n> 0);
    }
    ctx.results.add_target("W1", "server CPU, daemon / most frugal peer, " + v,
                           "≤ " + fixed(W1_PEER_CPU_SHARE, 2), ranged(dcpu, 3),
                           dcpu.median <= W1_PEER_CPU_SHARE, dcpu.n > 0);
  }
  std::string peer_names = peers.size() > 1 ? "socat and ncat" : "socat";
  ctx.results.add_section(
      table +
      "\nServer CPU for socat includes the command it forks for each "
      "client; the daemon's, the floors' and ncat's one command is counted "
      "as commands CPU. The peers are " +
      peer_names +
      "; the fastest and the most frugal are taken within each "
      "repetition.\n\nRatios within each repetition:\n\n" +
      ratios);
}

}  // namespace bench
