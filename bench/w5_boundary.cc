// W5, the micro-benchmarks: the boundary search against memchr leaps and
// the byte loop, and one readiness report through the fan-out.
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

std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
    } else if (ch == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  out.push_back(cur);
  return out;
}

// Runs a Google Benchmark program with interleaved repetitions and returns
// the CPU time (ns) of each repetition of each benchmark, in the order they
// ran; the aggregates (names ending in _mean, _median and so on) are left
// out. Empty when the program failed.
std::map<std::string, std::vector<double>> micro_runs(
    const std::string& program, int repetitions, const std::string& csv) {
  std::map<std::string, std::vector<double>> runs;
  std::string command =
      program + " --benchmark_repetitions=" + std::to_string(repetitions) +
      " --benchmark_enable_random_interleaving=true"
      " --benchmark_min_time=0.05"
      " --benchmark_out_format=csv --benchmark_out=" +
      csv + " >/dev/null";
  if (std::system(command.c_str()) != 0) return runs;
  std::ifstream in(csv);
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    std::vector<std::string> f = csv_fields(line);
    if (!header) {
      header = !f.empty() && f[0] == "name";
      continue;
    }
    if (f.size() < 4) continue;
    const std::string& name = f[0];
    if (name.ends_with("_mean") || name.ends_with("_median") ||
        name.ends_with("_stddev") || name.ends_with("_cv")) {
      continue;
    }
    runs[name].push_back(std::strtod(f[3].c_str(), nullptr));  // cpu_time
  }
  return runs;
}

// Ratios of the i-th repetitions of two benchmarks.
spread paired_runs(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    ratios.push_back(a[i] / b[i]);
  return stats(ratios);
}

// One readiness report through the real fan-out: a read with an event
// boundary inside must cost no more writes than one without.
void w5_fanout(context& ctx, const std::string& out) {
  auto runs = micro_runs(ctx.run.fanout, ctx.reps(9), out + "/w5_fanout.csv");
  std::string table =
      "### W5 one readiness report through the fan-out (bench_fanout), ns "
      "per read of READ_CHUNK (65536) bytes\n\n"
      "| live subscribers | no boundary | boundary mid-read | boundary at "
      "the end | mid / none |\n|---|---|---|---|---|\n";
  for (const char* n : {"1", "10"}) {
    auto& none = runs[std::string("run/no_boundary/") + n];
    auto& mid = runs[std::string("run/mid_boundary/") + n];
    auto& end = runs[std::string("run/end_boundary/") + n];
    spread r = paired_runs(mid, none);
    table += std::string("| ") + n + " | " + ranged(stats(none), 0) + " | " +
             ranged(stats(mid), 0) + " | " + ranged(stats(end), 0) + " | " +
             ranged(r, 3) + " |\n";
    if (std::string(n) == "10") {
      ctx.results.add_target(
          "W5 (guard)",
          "one read with a boundary mid-read / one without, 10 live "
          "subscribers",
          "≤ 1.10 (one write per subscriber per read)", ranged(r, 3),
          r.median <= 1.10, r.n > 0);
    }
  }
  ctx.results.add_section(
      table +
      "\nWhile every subscriber is live, a read is handed on "
      "whole, one write per subscriber, whether or not an "
      "event boundary falls inside it; a ratio near 2 would "
      "mean the read was split into two chunks.\n");
}

}  // namespace

void w5_boundary(context& ctx) {
  std::fprintf(stderr, "W5 boundary search and fan-out micro-benchmarks\n");
  const std::string& out = ctx.out_dir;
  auto runs =
      micro_runs(ctx.run.boundary, ctx.reps(12), out + "/w5_boundary.csv");
  if (runs.empty()) {
    ctx.results.add_target("W5", "boundary search",
                           "≤ the better of memchr_scan, bytewise_scan",
                           "did not run", false, false);
    return;
  }

  std::string table =
      "### W5 boundary search, ns per read (CPU time; the repetitions "
      "interleaved at random)\n\n"
      "memchr_scan is the search as it was (memchr from line feed to line "
      "feed); bytewise_scan tests each byte against the one before.\n\n"
      "| read | find_boundary | memchr_scan | bytewise_scan | "
      "find_boundary / the better |\n|---|---|---|---|---|\n";
  for (const char* read :
       {"chunk_no_lf", "chunk_lf_every_160", "chunk_lf_every_64",
        "chunk_lf_every_8", "chunk_lf_every_2", "chunk_pair_at_end",
        "event_96_pair_at_end"}) {
    auto& a = runs[std::string("find_boundary/") + read];
    auto& b = runs[std::string("memchr_scan/") + read];
    auto& c = runs[std::string("bytewise_scan/") + read];
    // Within each repetition, against the quicker of the two yardsticks.
    std::vector<double> better;
    for (std::size_t i = 0; i < std::min(b.size(), c.size()); ++i)
      better.push_back(std::min(b[i], c[i]));
    spread r = paired_runs(a, better);
    table += std::string("| ") + read + " | " + ranged(stats(a), 1) + " | " +
             ranged(stats(b), 1) + " | " + ranged(stats(c), 1) + " | " +
             ranged(r, 3) + " |\n";
    // A median more than 2 % slower is a miss when every repetition was
    // slower; when some were faster, the difference is within what this
    // machine resolves.
    std::string verdict = r.n == 0           ? "not measured"
                          : r.median <= 1.02 ? "met"
                          : r.lo < 1.0       ? "within noise"
                                             : "**missed**";
    ctx.results.add_target_row(
        {"W5",
         std::string("find_boundary / min(memchr_scan, bytewise_scan), ") +
             read,
         "≤ 1.00 (+2 %)", ranged(r, 3), verdict});
  }
  ctx.results.add_section(table);
  w5_fanout(ctx, out);
}

}  // namespace bench
