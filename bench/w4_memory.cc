// W4, memory: the daemon's resident set per idle reader and per quiet
// stream.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

namespace {

// Measures the daemon's memory at two population sizes and divides the difference by the number
// added, so that its fixed cost cancels out. One trial adds readers to a single stream, the other
// adds streams with one reader each. The per-stream figure is then reduced by the storage its
// preamble takes, which preamble_capacity models as a buffer that doubles until the text fits.
std::size_t preamble_capacity(std::size_t len) {
  // Lengths up to 128 stay at 128; 129 gives 256 and 300 gives 512.
  std::size_t cap = 128;  // PREAMBLE_MIN_CAPACITY, doubled as it grows
  while (cap < len) cap *= 2;
  return cap;
}

}  // namespace

void w4_memory(context& ctx) {
  std::fprintf(stderr, "W4 memory\n");
  // The base population is there before the first reading, so one-off allocations are already in
  // it and are not charged to the units added later.
  const std::size_t base_subs = 100;
  const std::size_t subs = 10000;
  const std::size_t base_streams = 10;
  const std::size_t streams = 1000;
  int n = ctx.reps(3);
  // QUIET is let go only after the server has been reaped, so the streams stay silent while memory
  // is read, and no queued output is mistaken for the cost of a reader.
  std::string quiet = std::string(" --gate ") + QUIET + " --hold " + HOLD +
                      " --max-seconds 120";
  for (int rep = 0; rep < n; ++rep) {
    trial_plan plan;
    plan.server = {ctx.run.daemon};
    // All readers send the same request and so share one stream. The counts, "100,10100", also
    // become the stage names, as in 100_rss_kb, which growth looks up.
    plan.load = load_args(ctx, "idle")
                    .request("exec " + ctx.run.gen +
                             " fast --id 4 --bytes 4096" + quiet)
                    .option("--counts", std::to_string(base_subs) + "," +
                                            std::to_string(base_subs + subs))
                    .argv();
    run(ctx, "W4", "subscribers", "daemon", rep, plan);

    // Only the load changes; the plan keeps its server. The {i} in the id makes each request
    // different, so each reader gets a stream of its own.
    plan.load =
        load_args(ctx, "idle")
            .request("exec " + ctx.run.gen + " fast --id {i} --bytes 4096" +
                     quiet)
            .option("--counts", std::to_string(base_streams) + "," +
                                    std::to_string(base_streams + streams))
            .argv();
    run(ctx, "W4", "streams", "daemon", rep, plan);
  }

  auto growth = [](const std::string& from, const std::string& to,
                   const char* what, double count) {
    // Captures by value because the returned function outlives the parameters. For example, 5000
    // kB at stage 100 and 5500 kB at stage 10100 give 500 * 1024 / 10000 = 51.2 bytes per reader.
    return [=](const metrics& m) {
      return (field(m, to + "_" + what) - field(m, from + "_" + what)) * 1024 /
             count;
    };
  };
  std::string b0 = std::to_string(base_subs);
  std::string b1 = std::to_string(base_subs + subs);
  std::string s0 = std::to_string(base_streams);
  std::string s1 = std::to_string(base_streams + streams);
  spread rss_sub =
      ctx.results.values("W4", "subscribers", "daemon",
                         growth(b0, b1, "rss_kb", static_cast<double>(subs)));
  spread anon_sub =
      ctx.results.values("W4", "subscribers", "daemon",
                         growth(b0, b1, "anon_kb", static_cast<double>(subs)));
  spread slab_sub =
      ctx.results.values("W4", "subscribers", "daemon",
                         growth(b0, b1, "slab_kb", static_cast<double>(subs)));
  spread rss_stream = ctx.results.values(
      "W4", "streams", "daemon",
      growth(s0, s1, "rss_kb", static_cast<double>(streams)));
  spread slab_stream = ctx.results.values(
      "W4", "streams", "daemon",
      growth(s0, s1, "slab_kb", static_cast<double>(streams)));
  // The preamble of stream i is fast_preamble(i); its storage is the
  // capacity that holds it.
  double preamble_cap = 0;
  // Covers ids 10 to 1009, the streams added between the two stages, so the average describes the
  // same streams as the measured growth.
  for (std::size_t i = base_streams; i < base_streams + streams; ++i) {
    preamble_cap += static_cast<double>(
        preamble_capacity(fast_preamble(static_cast<unsigned>(i)).size()));
  }
  preamble_cap /= static_cast<double>(streams);
  // One constant is taken from all three figures: the spread moves down but keeps its width and
  // its count of samples.
  spread beyond = rss_stream;
  beyond.median -= preamble_cap;
  beyond.lo -= preamble_cap;
  beyond.hi -= preamble_cap;

  ctx.results.add_section(
      "### W4 memory (the daemon's resident set, from /proc/PID/status)\n\n"
      "| case | per unit | bytes |\n|---|---|---|\n"
      "| " +
      std::to_string(subs) + " idle subscribers on one quiet stream (after " +
      b0 + ") | VmRSS growth per subscriber | " + ranged(rss_sub, 1) +
      " |\n"
      "| | RssAnon growth per subscriber | " +
      ranged(anon_sub, 1) +
      " |\n"
      "| | kernel slab growth per subscriber (both ends, whole machine) | " +
      ranged(slab_sub, 0) +
      " |\n"
      "| " +
      std::to_string(streams) + " quiet streams, one subscriber each (after " +
      s0 + ") | VmRSS growth per stream | " + ranged(rss_stream, 1) +
      " |\n"
      "| | of which preamble storage | " +
      fixed(preamble_cap, 0) +
      " |\n"
      "| | beyond the preamble | " +
      ranged(beyond, 1) +
      " |\n"
      "| | kernel slab growth per stream (pipe, sockets, process) | " +
      ranged(slab_stream, 0) + " |\n");
  ctx.results.add_target("W4", "RSS growth per idle subscriber", "≤ 64 B",
                         ranged(rss_sub, 1) + " B", rss_sub.median <= 64,
                         rss_sub.n > 0);
  ctx.results.add_target(
      "W4", "RSS growth per quiet stream beyond its preamble", "≤ 1024 B",
      ranged(beyond, 1) + " B", beyond.median <= 1024, beyond.n > 0);
}

}  // namespace bench
