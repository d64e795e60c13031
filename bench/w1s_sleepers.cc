// W1s, sleeping readers: healthy readers that sleep in epoll_wait whenever
// nothing is ready, as a reader that does little else would, under a
// command writing 64 KiB bursts at a steady rate, with busy processes
// alongside. A server that hands on a whole burst at once must still keep
// every one of them.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

namespace {

constexpr std::size_t W1S_READERS = 10;
constexpr std::size_t W1S_BURST = 64 << 10;
// The length of a trial in command time, not in bursts: the burst count is derived from it, so 100
// a second gives 150 bursts and 1000 gives 1500. The wall time to compare against is then 1500 ms
// at either rate.
constexpr double W1S_SECONDS = 1.5;
constexpr double W1S_RATES[] = {100, 1000};  // bursts a second

// Both the label and the key: trials are stored under this string and looked up by it again for
// the table, so both loops must build it here. Rates that round to the same whole number would
// share one key.
std::string variant_of(double rate) { return fixed(rate, 0) + " bursts/s"; }

}  // namespace

void w1s_sleepers(context& ctx) {
  std::fprintf(stderr, "W1s sleeping readers under 64 KiB bursts\n");
  // One busy process per online CPU, so that the server and the readers have to compete for
  // processor time.
  const int hogs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<who> contenders = {who::daemon, who::floor, who::floor64k};
  if (!ctx.run.before.empty()) contenders.push_back(who::before);
  int n = ctx.reps(4);
  for (int rep = 0; rep < n; ++rep) {
    for (double rate : W1S_RATES) {
      auto bursts = static_cast<std::uint32_t>(rate * W1S_SECONDS);
      // The id, size and count must match the command's --id, --size and --events below, or the
      // readers would be checked against a different stream.
      stream_digest digest = frames_stream_digest(1, W1S_BURST, bursts);
      std::string command =
          ctx.run.gen + " frames --id 1 --size " + std::to_string(W1S_BURST) +
          " --rate " + fixed(rate, 0) + " --events " + std::to_string(bursts) +
          " --gate " + GATE + " --hold " + HOLD;
      for (who c : rotated(contenders, rep)) {
        // The hold argument is ignored because the command carries --hold for every contender.
        served s =
            serve(ctx, c, "fanout", W1S_READERS, [&](bool) { return command; });
        trial_plan plan;
        plan.server = s.server;
        plan.server_exits = s.exits;
        plan.hogs = hogs;
        // As many threads as clients, so that one reader's sleep does not delay another.
        plan.load = load_args(ctx, "fanout")
                        .clients(W1S_READERS)
                        .threads(W1S_READERS)
                        .flag("--sleep")
                        .request(s.request)
                        .gate()
                        .expect(digest)
                        .argv();
        // A trial that loses readers is a result here, not a failure to set aside: the loss is
        // counted from its "complete" field below.
        run(ctx, "W1s", variant_of(rate), name_of(c), rep, plan);
      }
    }
  }

  std::string table =
      "### W1s sleeping readers: " + std::to_string(W1S_READERS) +
      " readers, each on a thread of its own that sleeps in epoll_wait "
      "whenever nothing is ready, a command writing " +
      std::to_string(W1S_BURST >> 10) +
      " KiB in one write at a steady rate "
      "for " +
      fixed(W1S_SECONDS, 1) + " s, " + std::to_string(hogs) +
      " busy processes alongside\n\n"
      "| bursts a second | contender | runs | runs with every reader "
      "complete | readers dropped per run | wall ms | server CPU ms | "
      "readers CPU ms |\n"
      "|---|---|---|---|---|---|---|---|\n";
  for (double rate : W1S_RATES) {
    std::string v = variant_of(rate);
    for (who c : contenders) {
      std::size_t runs = 0;
      std::size_t whole = 0;
      std::vector<double> dropped;
      for (const sample* s : ctx.results.trials_of("W1s", v, name_of(c))) {
        ++runs;
        // With 10 readers and 8 complete, 2 were lost. The counts are small whole numbers, exact
        // in a double, so comparing with 0 below is sound.
        double lost =
            static_cast<double>(W1S_READERS) - field(s->m, "complete");
        dropped.push_back(lost);
        whole += lost == 0;
      }
      table +=
          "| " + fixed(rate, 0) + " | " + name_of(c) + " | " +
          std::to_string(runs) + " | " + std::to_string(whole) + " | " +
          ranged(stats(dropped), 1) + " | " +
          ranged(ctx.results.values("W1s", v, name_of(c), wall_ms), 0) + " | " +
          ranged(
              ctx.results.values("W1s", v, name_of(c), cpu_of("server_cpu_ns")),
              1) +
          " | " +
          ranged(
              ctx.results.values("W1s", v, name_of(c), cpu_of("reader_cpu_ns")),
              0) +
          " |\n";
      if (c == who::daemon) {
        // With no runs, whole == runs would hold as 0 == 0, hence the separate test for runs > 0.
        ctx.results.add_target(
            "W1s", "sleeping readers kept, daemon, " + v,
            "every reader in every run",
            std::to_string(whole) + " of " + std::to_string(runs) + " runs",
            runs > 0 && whole == runs, runs > 0);
      }
    }
  }
  ctx.results.add_section(
      table + "\nA wall time beyond " + fixed(W1S_SECONDS * 1e3, 0) +
      " ms means the server did not keep up with the bursts: the command's "
      "writes blocked and its later bursts came late.\n");
}

}  // namespace bench
