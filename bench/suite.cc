// bench_suite: every workload, every contender, in one invocation.
//
// The contenders are the daemon, the floor (bench_floor: the hot path's
// system calls and nothing else, reading 1 KiB or 64 KiB at a time), socat
// forking one command per client and, where installed, ncat sending one
// command's output to every client.
// Each repetition runs every contender once, in an order that rotates from
// one repetition to the next, so that drift in the machine's state spreads
// evenly; ratios are taken within a repetition and their median reported,
// with the smallest and largest as the spread.
//
//   bench_suite --out DIR [--only W1,W3,...] [--reps-scale F]
//               [--daemon PATH] [--before PATH] [--reproduce TEXT]
//
// --daemon runs another build of the daemon in its place, to measure a
// change against the same floor; --before adds an earlier build as a
// contender of its own where a workload compares builds; --reproduce is the
// command that results.md names as the one that made it.
//
// Writes DIR/results.md (the targets and the tables), DIR/raw.tsv (every
// trial's measurements), DIR/w1_fanout.dat (the plot's data) and
// DIR/w5_boundary.csv and DIR/w5_fanout.csv (the micro-benchmarks' own
// output). Must run as root: each trial mounts a tmpfs over /run in a
// namespace of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "workloads.h"

int main(int argc, char** argv) {
  bench::context ctx;
  std::set<std::string> only;
  std::string reproduce = "sudo bench/run";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--out") {
      ctx.out_dir = argv[i + 1];
    } else if (name == "--only") {
      std::stringstream list(argv[i + 1]);
      std::string item;
      while (std::getline(list, item, ',')) only.insert(item);
    } else if (name == "--daemon") {
      ctx.run.daemon = argv[i + 1];
    } else if (name == "--before") {
      ctx.run.before = argv[i + 1];
    } else if (name == "--reproduce") {
      reproduce = argv[i + 1];
    } else if (name == "--reps-scale") {
      ctx.reps_scale = std::strtod(argv[i + 1], nullptr);
    } else {
      BENCH_DIE("unknown option %s", argv[i]);
    }
  }
  if (ctx.out_dir.empty())
    BENCH_DIE("usage: bench_suite --out DIR [--only W1,...]");
  if (geteuid() != 0) BENCH_DIE("must run as root (each trial mounts a tmpfs)");
  std::filesystem::create_directories(ctx.out_dir);

  std::string before = bench::loadavg();
  std::int64_t start = bench::now_ns();
  const std::pair<const char*, void (*)(bench::context&)> workloads[] = {
      {"W5", bench::w5_boundary},   {"W1", bench::w1_fanout},
      {"W1s", bench::w1s_sleepers}, {"W2", bench::w2_heavy},
      {"W3", bench::w3_joins},      {"W4", bench::w4_memory},
      {"W6", bench::w6_survival},   {"W7", bench::w7_scale},
      {"W8", bench::w8_starts},     {"W9", bench::w9_frames},
      {"W10", bench::w10_fairness}, {"W11", bench::w11_browsers},
  };
  for (const auto& [name, body] : workloads) {
    if (!only.empty() && only.count(name) == 0) continue;
    ctx.results.note_load(name, bench::loadavg());
    body(ctx);
  }
  std::string after = bench::loadavg();
  double minutes = static_cast<double>(bench::now_ns() - start) / 60e9;
  ctx.results.write(ctx.out_dir, ctx.run.daemon, reproduce, before, after,
                    minutes);

  std::size_t errors = 0;
  for (const bench::sample& s : ctx.results.samples())
    errors += s.m.count("error");
  std::fprintf(
      stderr, "bench_suite: %zu trials, %zu failed, %.1f min; %s/results.md\n",
      ctx.results.samples().size(), errors, minutes, ctx.out_dir.c_str());
  return errors == 0 ? 0 : 1;
}
