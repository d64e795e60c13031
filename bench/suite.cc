// bench_suite: every workload, every contender, in one invocation.
//
// The contenders are the daemon, the floor (bench_floor: the hot path's
// system calls and nothing else) and socat forking one command per client.
// Each repetition runs every contender once, in an order that rotates from
// one repetition to the next, so that drift in the machine's state spreads
// evenly; ratios are taken within a repetition and their median reported,
// with the smallest and largest as the spread.
//
//   bench_suite --out DIR [--only W1,W3,...] [--reps-scale F] [--daemon PATH]
//
// --daemon runs another build of the daemon in its place, to measure a
// change against the same floor.
//
// Writes DIR/results.md (the targets and the tables), DIR/raw.tsv (every
// trial's measurements), DIR/w1_fanout.dat (the plot's data) and
// DIR/w5_boundary.csv and DIR/w5_fanout.csv (the micro-benchmarks' own
// output). Must run as root:
// each trial mounts a tmpfs over /run in a namespace of its own.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "daemon/intake.h"
#include "trial.h"

namespace {

using bench::field;
using bench::metrics;

std::string DAEMON = BENCH_DAEMON;  // --daemon replaces it
const std::string FLOOR = BENCH_FLOOR;
const std::string GEN = BENCH_GEN;
const std::string LOAD = BENCH_LOAD;
const std::string BOUNDARY = BENCH_BOUNDARY;
const std::string FANOUT = BENCH_FANOUT;
const std::string SOCAT = "/usr/bin/socat";

enum class who { daemon, floor, socat };

const char* name_of(who c) {
  switch (c) {
    case who::daemon:
      return "daemon";
    case who::floor:
      return "floor";
    case who::socat:
      return "socat";
  }
  return "?";
}

struct sample {
  std::string workload;
  std::string variant;
  std::string contender;
  int rep;
  metrics m;
};

std::vector<sample> samples;
double reps_scale = 1.0;
std::string out_dir;

int reps(int base) {
  return std::max(1, static_cast<int>(std::lround(base * reps_scale)));
}

// ---- statistics ----------------------------------------------------------

struct spread {
  double median = NAN;
  double lo = NAN;
  double hi = NAN;
  std::size_t n = 0;
};

spread stats(std::vector<double> v) {
  spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  std::size_t mid = v.size() / 2;
  s.median = v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  s.lo = v.front();
  s.hi = v.back();
  return s;
}

using measure_fn = std::function<double(const metrics&)>;

std::vector<const sample*> trials_of(const std::string& workload,
                                     const std::string& variant,
                                     const std::string& contender) {
  std::vector<const sample*> out;
  for (const sample& s : samples) {
    if (s.workload == workload && s.variant == variant &&
        s.contender == contender && s.m.count("error") == 0) {
      out.push_back(&s);
    }
  }
  return out;
}

spread values(const std::string& workload, const std::string& variant,
              const std::string& contender, const measure_fn& f) {
  std::vector<double> v;
  for (const sample* s : trials_of(workload, variant, contender))
    v.push_back(f(s->m));
  return stats(v);
}

// a / b within each repetition that both completed.
spread paired(const std::string& workload, const std::string& variant,
              const std::string& a, const std::string& b, const measure_fn& f) {
  std::vector<double> ratios;
  for (const sample* x : trials_of(workload, variant, a)) {
    for (const sample* y : trials_of(workload, variant, b)) {
      if (x->rep == y->rep && f(y->m) != 0) ratios.push_back(f(x->m) / f(y->m));
    }
  }
  return stats(ratios);
}

// ---- the report ------------------------------------------------------------

std::string fixed(double x, int digits) {
  if (std::isnan(x)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, x);
  return text;
}

std::string ranged(const spread& s, int digits) {
  return fixed(s.median, digits) + " (" + fixed(s.lo, digits) + "–" +
         fixed(s.hi, digits) + ", n=" + std::to_string(s.n) + ")";
}

// "1/x" for ratios far below one.
std::string inverse(const spread& s) {
  auto one_over = [](double x) {
    return std::isnan(x) || x == 0 ? std::string("n/a")
                                   : "1/" + fixed(1 / x, 1);
  };
  return one_over(s.median) + " (" + one_over(s.lo) + "–" + one_over(s.hi) +
         ", n=" + std::to_string(s.n) + ")";
}

struct target_row {
  std::string workload;
  std::string measure;
  std::string target;
  std::string result;
  std::string verdict;
};
std::vector<target_row> targets;
std::vector<std::string> sections;        // markdown, in order
std::vector<std::string> workload_loads;  // "W1 0.52, 0.61, 0.70"

void add_target(const std::string& workload, const std::string& measure,
                const std::string& target, const std::string& result, bool met,
                bool measured = true) {
  targets.push_back({workload, measure, target, result,
                     !measured ? "not measured"
                     : met     ? "met"
                               : "**missed**"});
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "R of R repetitions complete, A attempts": every sample, failed ones too.
std::string attempts_of(const std::string& workload, const std::string& variant,
                        const std::string& contender) {
  std::size_t reps_run = 0;
  std::size_t whole = 0;
  double attempts = 0;
  for (const sample& s : samples) {
    if (s.workload != workload || s.variant != variant ||
        s.contender != contender) {
      continue;
    }
    ++reps_run;
    if (s.m.count("error") == 0) ++whole;
    attempts += field(s.m, "attempts");
  }
  return std::to_string(whole) + " of " + std::to_string(reps_run) + " (" +
         fixed(attempts, 0) + " attempts)";
}

// ---- running trials --------------------------------------------------------

double cpu_ms(const metrics& m, const char* key) { return field(m, key) / 1e6; }
// The measure that reads one CPU field, in milliseconds.
measure_fn cpu_of(const char* key) {
  return [key](const metrics& m) { return cpu_ms(m, key); };
}
double wall_ms(const metrics& m) { return field(m, "wall_ns") / 1e6; }
double total_cpu_ms(const metrics& m) {
  return cpu_ms(m, "server_cpu_ns") + cpu_ms(m, "command_cpu_ns");
}

void log_trial(const sample& s) {
  std::fprintf(stderr, "  %-4s %-12s rep %-2d %-7s", s.workload.c_str(),
               s.variant.c_str(), s.rep, s.contender.c_str());
  if (s.m.count("error") != 0) {
    std::fprintf(stderr, " ERROR %s\n", s.m.at("error").c_str());
    return;
  }
  if (s.m.count("wall_ns") != 0) {
    std::fprintf(stderr, " wall %8.1f ms, complete %s/%s",
                 field(s.m, "wall_ns") / 1e6, s.m.at("complete").c_str(),
                 s.m.at("clients").c_str());
  }
  if (s.m.count("joins") != 0) {
    std::fprintf(stderr, " joins/s %9.0f",
                 field(s.m, "joins") / (field(s.m, "elapsed_ns") / 1e9));
  }
  std::fprintf(stderr,
               " cpu server %7.1f ms, commands %7.1f ms, readers %7.1f ms\n",
               cpu_ms(s.m, "server_cpu_ns"), cpu_ms(s.m, "command_cpu_ns"),
               cpu_ms(s.m, "reader_cpu_ns"));
}

const sample& run(const std::string& workload, const std::string& variant,
                  const std::string& contender, int rep,
                  const bench::trial_plan& plan) {
  samples.push_back(
      {workload, variant, contender, rep, bench::run_trial(plan)});
  log_trial(samples.back());
  return samples.back();
}

// A fan-out trial whose wall time counts only when every reader received
// everything. A reader descheduled for a few milliseconds while a fast
// server fills its socket is dropped (W6 measures how often); such a trial
// is run again, up to ATTEMPTS times, and the attempts are reported.
constexpr int ATTEMPTS = 3;

void run_complete(const std::string& workload, const std::string& variant,
                  const std::string& contender, int rep,
                  const bench::trial_plan& plan) {
  for (int attempt = 1;; ++attempt) {
    metrics m = bench::run_trial(plan);
    m["attempts"] = std::to_string(attempt);
    bool whole =
        m.count("error") == 0 && field(m, "complete") == field(m, "clients");
    if (!whole && attempt < ATTEMPTS && m.count("error") == 0) {
      std::fprintf(
          stderr,
          "  %-4s %-12s rep %-2d %-7s %s of %s readers complete; again\n",
          workload.c_str(), variant.c_str(), rep, contender.c_str(),
          m["complete"].c_str(), m["clients"].c_str());
      continue;
    }
    if (!whole && m.count("error") == 0) {
      m["error"] =
          "readers dropped in " + std::to_string(ATTEMPTS) + " attempts";
    }
    samples.push_back({workload, variant, contender, rep, m});
    log_trial(samples.back());
    return;
  }
}

// How a contender is set up to serve one command. The daemon and the floor
// run the request through /bin/sh; socat runs its one fixed command per
// client. Commands of the daemon and of the floor wait at HOLD before they
// exit, so that they are reaped by the trial and counted; socat reaps its
// own.
struct served {
  std::vector<std::string> server;
  std::string request;
  bool exits;
};

using command_fn = std::function<std::string(bool hold)>;

served serve(who c, const std::string& floor_mode, std::size_t clients,
             const command_fn& command) {
  switch (c) {
    case who::daemon:
      return {{DAEMON}, "exec " + command(true), false};
    case who::floor:
      return {{FLOOR, floor_mode, "--clients", std::to_string(clients)},
              "exec " + command(true),
              floor_mode == "fanout"};
    case who::socat:
      return {
          {SOCAT, std::string("UNIX-LISTEN:") + bench::SOCKET_PATH + ",fork",
           "EXEC:" + command(false)},
          "bench",
          false};
  }
  BENCH_DIE("no such contender");
}

std::string fast_command(unsigned id, std::uint64_t bytes, const char* gate,
                         bool hold) {
  std::string c = GEN + " fast --id " + std::to_string(id) + " --bytes " +
                  std::to_string(bytes);
  if (gate != nullptr) c += std::string(" --gate ") + gate;
  if (hold) c += std::string(" --hold ") + bench::HOLD;
  return c;
}

std::vector<who> rotated(std::vector<who> order, int rep) {
  std::rotate(order.begin(), order.begin() + rep % order.size(), order.end());
  return order;
}

// ---- W1: bulk fan-out -----------------------------------------------------

struct w1_case {
  std::size_t clients;
  std::uint64_t bytes;  // of the command's output
  double wall_target;
};

void w1() {
  std::fprintf(stderr, "W1 bulk fan-out\n");
  const w1_case cases[] = {{1, 128ull << 20, 1.10},
                           {10, 16ull << 20, 1.15},
                           {100, 2ull << 20, 1.20}};
  std::vector<bench::stream_digest> digests;
  for (const w1_case& w : cases) {
    digests.push_back(
        bench::fast_stream_digest(static_cast<unsigned>(w.clients), w.bytes));
  }
  int n = reps(9);
  for (int rep = 0; rep < n; ++rep) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const w1_case& w = cases[i];
      std::string variant = "N=" + std::to_string(w.clients);
      for (who c : rotated({who::daemon, who::floor, who::socat}, rep)) {
        served s = serve(c, "fanout", w.clients, [&](bool hold) {
          return fast_command(static_cast<unsigned>(w.clients), w.bytes,
                              bench::GATE, hold);
        });
        char hash[32];
        std::snprintf(hash, sizeof hash, "%llx",
                      static_cast<unsigned long long>(digests[i].hash));
        bench::trial_plan plan;
        plan.server = s.server;
        plan.server_exits = s.exits;
        plan.load = {LOAD,
                     "fanout",
                     "--clients",
                     std::to_string(w.clients),
                     "--request",
                     s.request,
                     "--gate",
                     bench::GATE,
                     "--expect-bytes",
                     std::to_string(digests[i].bytes),
                     "--expect-hash",
                     hash};
        run_complete("W1", variant, name_of(c), rep, plan);
      }
    }
  }

  // Delivered MiB/s: every client's copy of the whole output.
  std::ofstream dat(out_dir + "/w1_fanout.dat");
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
    measure_fn rate = [delivered](const metrics& m) {
      return delivered / (field(m, "wall_ns") / 1e9);
    };
    measure_fn server_cpu = cpu_of("server_cpu_ns");
    dat << w.clients;
    for (const char* c : {"daemon", "floor", "socat"}) {
      spread r = values("W1", v, c, rate);
      dat << " " << fixed(r.median, 2) << " " << fixed(r.lo, 2) << " "
          << fixed(r.hi, 2);
      table += "| " + std::to_string(w.clients) + " | " +
               fixed(static_cast<double>(digests[i].bytes) / (1 << 20), 0) +
               " MiB | " + c + " | " + ranged(values("W1", v, c, wall), 1) +
               " | " + ranged(r, 0) + " | " +
               ranged(values("W1", v, c, server_cpu), 1) + " | " +
               ranged(values("W1", v, c, cpu_of("command_cpu_ns")), 1) + " | " +
               ranged(values("W1", v, c, cpu_of("reader_cpu_ns")), 1) + " | " +
               attempts_of("W1", v, c) + " |\n";
    }
    dat << "\n";

    spread df = paired("W1", v, "daemon", "floor", wall);
    spread ds = paired("W1", v, "daemon", "socat", wall);
    spread fs = paired("W1", v, "floor", "socat", wall);
    spread dfc = paired("W1", v, "daemon", "floor", server_cpu);
    spread dft = paired("W1", v, "daemon", "floor", total_cpu_ms);
    ratios += "| " + std::to_string(w.clients) + " | " + ranged(df, 3) + " | " +
              ranged(ds, 3) + " | " + ranged(fs, 3) + " | " + ranged(dfc, 3) +
              " | " + ranged(dft, 3) + " |\n";
    add_target("W1", "wall, daemon / floor, " + v,
               "≤ " + fixed(w.wall_target, 2), ranged(df, 3),
               df.median <= w.wall_target, df.n > 0);
    if (w.clients == 100) {
      add_target("W1", "daemon CPU / floor CPU, " + v, "≤ 1.20", ranged(dfc, 3),
                 dfc.median <= 1.20, dfc.n > 0);
    }
  }
  sections.push_back(table + "\nRatios within each repetition:\n\n" + ratios);
}

// ---- W2: a CPU-heavy command ----------------------------------------------

void w2() {
  std::fprintf(stderr, "W2 CPU-heavy command, N=100\n");
  const std::size_t clients = 100;
  const std::uint64_t events = 3000;
  const std::uint64_t work = 60000;
  const std::uint64_t bytes =
      bench::heavy_preamble(2).size() + events * bench::HEAVY_EVENT;
  int n = reps(5);
  for (int rep = 0; rep < n; ++rep) {
    for (who c : rotated({who::daemon, who::floor, who::socat}, rep)) {
      served s = serve(c, "fanout", clients, [&](bool hold) {
        std::string cmd = GEN + " heavy --id 2 --events " +
                          std::to_string(events) + " --work " +
                          std::to_string(work) + " --gate " + bench::GATE;
        if (hold) cmd += std::string(" --hold ") + bench::HOLD;
        return cmd;
      });
      bench::trial_plan plan;
      plan.server = s.server;
      plan.server_exits = s.exits;
      plan.load = {LOAD,
                   "fanout",
                   "--clients",
                   std::to_string(clients),
                   "--request",
                   s.request,
                   "--gate",
                   bench::GATE,
                   "--expect-bytes",
                   std::to_string(bytes)};
      run_complete("W2", "N=100", name_of(c), rep, plan);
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
        ranged(values("W2", "N=100", c, total_cpu_ms), 1) + " | " +
        ranged(values("W2", "N=100", c, cpu_of("server_cpu_ns")), 1) + " | " +
        ranged(values("W2", "N=100", c, cpu_of("command_cpu_ns")), 1) + " | " +
        ranged(values("W2", "N=100", c, cpu_of("reader_cpu_ns")), 1) + " | " +
        ranged(values("W2", "N=100", c, wall_ms), 1) + " |\n";
  }
  spread ds = paired("W2", "N=100", "daemon", "socat", total_cpu_ms);
  spread fs = paired("W2", "N=100", "floor", "socat", total_cpu_ms);
  spread df = paired("W2", "N=100", "daemon", "floor", total_cpu_ms);
  table += "\nTotal CPU ratios within each repetition: daemon/socat " +
           inverse(ds) + ", floor/socat " + inverse(fs) + ", daemon/floor " +
           ranged(df, 3) + ".\n";
  sections.push_back(table);
  add_target("W2", "total CPU, daemon / socat", "≤ 1/30", inverse(ds),
             ds.median <= 1.0 / 30, ds.n > 0);
}

// ---- W3: joins against a running command ----------------------------------

void w3() {
  std::fprintf(stderr, "W3 joins against a running command\n");
  const double seconds = 1.5;
  int n = reps(7);
  for (int rep = 0; rep < n; ++rep) {
    for (std::size_t threads : {1, 8}) {
      std::string variant = "threads=" + std::to_string(threads);
      for (who c : rotated({who::daemon, who::floor, who::socat}, rep)) {
        served s = serve(c, "joins", 0, [&](bool hold) {
          std::string cmd =
              GEN + " tick --id 3 --period-us 10000 --max-seconds 60";
          if (hold) cmd += std::string(" --hold ") + bench::HOLD;
          return cmd;
        });
        bench::trial_plan plan;
        plan.server = s.server;
        plan.load = {
            LOAD,        "joins",   "--threads", std::to_string(threads),
            "--request", s.request, "--seconds", fixed(seconds, 2)};
        run("W3", variant, name_of(c), rep, plan);
      }
    }
  }
  measure_fn rate = [](const metrics& m) {
    return field(m, "joins") / (field(m, "elapsed_ns") / 1e9);
  };
  std::string table =
      "### W3 joins against a running command (connect, request, receive "
      "the preamble, close)\n\n"
      "| client threads | contender | joins/s | failures | server CPU ms | "
      "commands CPU ms |\n|---|---|---|---|---|---|\n";
  std::string ratios =
      "| client threads | daemon/floor | daemon/socat | floor/socat |\n"
      "|---|---|---|---|\n";
  for (std::size_t threads : {1, 8}) {
    std::string v = "threads=" + std::to_string(threads);
    for (const char* c : {"daemon", "floor", "socat"}) {
      table +=
          "| " + std::to_string(threads) + " | " + c + " | " +
          ranged(values("W3", v, c, rate), 0) + " | " +
          ranged(values("W3", v, c,
                        [](const metrics& m) { return field(m, "failures"); }),
                 0) +
          " | " + ranged(values("W3", v, c, cpu_of("server_cpu_ns")), 1) +
          " | " + ranged(values("W3", v, c, cpu_of("command_cpu_ns")), 1) +
          " |\n";
    }
    spread df = paired("W3", v, "daemon", "floor", rate);
    spread ds = paired("W3", v, "daemon", "socat", rate);
    spread fs = paired("W3", v, "floor", "socat", rate);
    ratios += "| " + std::to_string(threads) + " | " + ranged(df, 3) + " | " +
              ranged(ds, 1) + " | " + ranged(fs, 1) + " |\n";
    add_target("W3", "joins/s, daemon / floor, " + v, "≥ 0.80", ranged(df, 3),
               df.median >= 0.80, df.n > 0);
    add_target("W3", "joins/s, daemon / socat, " + v, "≥ 25", ranged(ds, 1),
               ds.median >= 25, ds.n > 0);
  }
  sections.push_back(table + "\nRatios within each repetition:\n\n" + ratios);
}

// ---- W4: memory -------------------------------------------------------------

std::size_t preamble_capacity(std::size_t len) {
  std::size_t cap = 128;  // PREAMBLE_MIN_CAPACITY, doubled as it grows
  while (cap < len) cap *= 2;
  return cap;
}

void w4() {
  std::fprintf(stderr, "W4 memory\n");
  const std::size_t base_subs = 100;
  const std::size_t subs = 10000;
  const std::size_t base_streams = 10;
  const std::size_t streams = 1000;
  int n = reps(3);
  std::string quiet = std::string(" --gate ") + bench::QUIET + " --hold " +
                      bench::HOLD + " --max-seconds 120";
  for (int rep = 0; rep < n; ++rep) {
    bench::trial_plan plan;
    plan.server = {DAEMON};
    plan.raise_nofile = true;
    plan.load = {
        LOAD,
        "idle",
        "--request",
        "exec " + GEN + " fast --id 4 --bytes 4096" + quiet,
        "--counts",
        std::to_string(base_subs) + "," + std::to_string(base_subs + subs)};
    run("W4", "subscribers", "daemon", rep, plan);

    plan.load = {LOAD,
                 "idle",
                 "--request",
                 "exec " + GEN + " fast --id {i} --bytes 4096" + quiet,
                 "--counts",
                 std::to_string(base_streams) + "," +
                     std::to_string(base_streams + streams)};
    run("W4", "streams", "daemon", rep, plan);
  }

  auto growth = [](const std::string& from, const std::string& to,
                   const char* what, double count) {
    return [=](const metrics& m) {
      return (field(m, to + "_" + what) - field(m, from + "_" + what)) * 1024 /
             count;
    };
  };
  std::string b0 = std::to_string(base_subs);
  std::string b1 = std::to_string(base_subs + subs);
  std::string s0 = std::to_string(base_streams);
  std::string s1 = std::to_string(base_streams + streams);
  spread rss_sub = values("W4", "subscribers", "daemon",
                          growth(b0, b1, "rss_kb", static_cast<double>(subs)));
  spread anon_sub =
      values("W4", "subscribers", "daemon",
             growth(b0, b1, "anon_kb", static_cast<double>(subs)));
  spread slab_sub =
      values("W4", "subscribers", "daemon",
             growth(b0, b1, "slab_kb", static_cast<double>(subs)));
  spread rss_stream =
      values("W4", "streams", "daemon",
             growth(s0, s1, "rss_kb", static_cast<double>(streams)));
  spread slab_stream =
      values("W4", "streams", "daemon",
             growth(s0, s1, "slab_kb", static_cast<double>(streams)));
  // The preamble of stream i is fast_preamble(i); its storage is the
  // capacity that holds it.
  double preamble_cap = 0;
  for (std::size_t i = base_streams; i < base_streams + streams; ++i) {
    preamble_cap += static_cast<double>(preamble_capacity(
        bench::fast_preamble(static_cast<unsigned>(i)).size()));
  }
  preamble_cap /= static_cast<double>(streams);
  spread beyond = rss_stream;
  beyond.median -= preamble_cap;
  beyond.lo -= preamble_cap;
  beyond.hi -= preamble_cap;

  sections.push_back(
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
  add_target("W4", "RSS growth per idle subscriber", "≤ 64 B",
             ranged(rss_sub, 1) + " B", rss_sub.median <= 64, rss_sub.n > 0);
  add_target("W4", "RSS growth per quiet stream beyond its preamble",
             "≤ 1024 B", ranged(beyond, 1) + " B", beyond.median <= 1024,
             beyond.n > 0);
}

// ---- W5: the boundary search ------------------------------------------------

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
void w5_fanout(const std::string& out) {
  auto runs = micro_runs(FANOUT, reps(9), out + "/w5_fanout.csv");
  std::string table =
      "### W5 one readiness report through the fan-out (bench_fanout), ns "
      "per 1024-byte read\n\n"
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
      add_target("W5 (guard)",
                 "one read with a boundary mid-read / one without, 10 live "
                 "subscribers",
                 "≤ 1.10 (one write per subscriber per read)", ranged(r, 3),
                 r.median <= 1.10, r.n > 0);
    }
  }
  sections.push_back(table +
                     "\nWhile every subscriber is live, a read is handed on "
                     "whole, one write per subscriber, whether or not an "
                     "event boundary falls inside it; a ratio near 2 would "
                     "mean the read was split into two chunks.\n");
}

void w5(const std::string& out) {
  std::fprintf(stderr, "W5 boundary search and fan-out micro-benchmarks\n");
  auto runs = micro_runs(BOUNDARY, reps(12), out + "/w5_boundary.csv");
  if (runs.empty()) {
    add_target("W5", "boundary search", "≥ memchr scan", "did not run", false,
               false);
    return;
  }

  std::string table =
      "### W5 boundary search, ns per read (CPU time; the repetitions "
      "interleaved at random)\n\n"
      "| read | find_boundary | memchr_scan | bytewise_scan | "
      "find_boundary / memchr_scan |\n|---|---|---|---|---|\n";
  for (const char* read :
       {"chunk_no_lf", "chunk_lf_every_64", "chunk_lf_every_8",
        "chunk_lf_every_2", "chunk_pair_at_end", "event_96_pair_at_end"}) {
    auto& a = runs[std::string("find_boundary/") + read];
    auto& b = runs[std::string("memchr_scan/") + read];
    auto& c = runs[std::string("bytewise_scan/") + read];
    spread r = paired_runs(a, b);
    table += std::string("| ") + read + " | " + ranged(stats(a), 1) + " | " +
             ranged(stats(b), 1) + " | " + ranged(stats(c), 1) + " | " +
             ranged(r, 3) + " |\n";
    // Equal speed is the target. A median more than 2 % slower is a miss
    // when every repetition was slower; when some were faster, the
    // difference is within what this machine resolves.
    std::string verdict = r.n == 0           ? "not measured"
                          : r.median <= 1.02 ? "met"
                          : r.lo < 1.0       ? "within noise"
                                             : "**missed**";
    targets.push_back({"W5",
                       std::string("find_boundary / memchr_scan, ") + read,
                       "≤ 1.00 (+2 %)", ranged(r, 3), verdict});
  }
  sections.push_back(table);
  w5_fanout(out);
}

// ---- W6: survival under load ----------------------------------------------

// The send buffer limit the kernel grants a socket set up as the daemon
// sets up its client sockets (it doubles what it is asked for, to cover
// its own overhead per buffer).
int granted_send_buffer() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1) return -1;
  int size = CLIENT_SEND_BUFFER;
  if (setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == -1)
    (void)setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int granted = -1;
  socklen_t len = sizeof granted;
  (void)getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &granted, &len);
  (void)close(pair[0]);
  (void)close(pair[1]);
  return granted;
}

void w6() {
  std::fprintf(stderr, "W6 survival of fast readers under a flood\n");
  const std::size_t readers = 10;
  const std::uint64_t flood = 32ull << 20;
  const int hogs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  bench::stream_digest digest = bench::fast_stream_digest(6, flood);
  char hash[32];
  std::snprintf(hash, sizeof hash, "%llx",
                static_cast<unsigned long long>(digest.hash));
  struct variant {
    std::string name;
    who c;
    int sndbuf;
    int runs;
  };
  // The floor with the daemon's buffer, with twice that, and with the
  // kernel's default: how much slack a subscriber needs under this load.
  const variant variants[] = {
      {"daemon", who::daemon, 0, 10},
      {"floor, 1 MiB buffer", who::floor, 1 << 20, 10},
      {"floor, 2 MiB buffer", who::floor, 2 << 20, 10},
      {"floor, default buffer", who::floor, 0, 3},
  };
  int n = reps(10);
  for (int rep = 0; rep < n; ++rep) {
    for (std::size_t k = 0; k < std::size(variants); ++k) {
      const variant& v =
          variants[(k + static_cast<std::size_t>(rep)) % std::size(variants)];
      if (rep >= reps(v.runs)) continue;
      std::string cmd = "exec " + fast_command(6, flood, bench::GATE, true);
      bench::trial_plan plan;
      plan.hogs = hogs;
      if (v.c == who::daemon) {
        plan.server = {DAEMON};
      } else {
        plan.server = {FLOOR,       "fanout",
                       "--clients", std::to_string(readers),
                       "--sndbuf",  std::to_string(v.sndbuf)};
        plan.server_exits = true;
      }
      plan.load = {LOAD,
                   "fanout",
                   "--clients",
                   std::to_string(readers),
                   "--threads",
                   std::to_string(readers),
                   "--request",
                   cmd,
                   "--gate",
                   bench::GATE,
                   "--expect-bytes",
                   std::to_string(digest.bytes),
                   "--expect-hash",
                   hash};
      run("W6", "survival", v.name, rep, plan);
    }
  }

  // What one subscriber can hold in the kernel: readers that stop reading
  // fill their socket until the daemon drops them, and what they were sent
  // stays queued until they close.
  const std::size_t stalled = 40;
  int m = reps(3);
  for (int rep = 0; rep < m; ++rep) {
    bench::trial_plan plan;
    plan.server = {DAEMON};
    plan.load = {LOAD,
                 "fanout",
                 "--clients",
                 "1",
                 "--stalled",
                 std::to_string(stalled),
                 "--stages",
                 "--request",
                 "exec " + fast_command(6, flood, bench::GATE, true),
                 "--gate",
                 bench::GATE,
                 "--expect-bytes",
                 std::to_string(digest.bytes),
                 "--expect-hash",
                 hash};
    run("W6", "stalled", "daemon", rep, plan);
  }

  std::string table =
      "### W6 survival: " + std::to_string(readers) +
      " readers reading as fast as they can, a command flooding " +
      std::to_string(flood >> 20) + " MiB, " + std::to_string(hogs) +
      " busy processes alongside\n\n"
      "| server | runs | runs with every reader complete | readers dropped "
      "per run | wall ms |\n|---|---|---|---|---|\n";
  bool daemon_ok = true;
  std::size_t daemon_runs = 0;
  for (const variant& v : variants) {
    std::size_t runs = 0;
    std::size_t whole = 0;
    std::vector<double> dropped;
    for (const sample* s : trials_of("W6", "survival", v.name)) {
      ++runs;
      double lost = static_cast<double>(readers) - field(s->m, "complete");
      dropped.push_back(lost);
      if (lost == 0) ++whole;
    }
    if (v.c == who::daemon) {
      daemon_ok = runs > 0 && whole == runs;
      daemon_runs = runs;
    }
    table +=
        "| " + v.name + " | " + std::to_string(runs) + " | " +
        std::to_string(whole) + " | " + ranged(stats(dropped), 1) + " | " +
        ranged(
            values("W6", "survival", v.name,
                   [](const metrics& x) { return field(x, "wall_ns") / 1e6; }),
            0) +
        " |\n";
  }
  // The stages are "attached" (before the output begins) and "drained"
  // (the healthy reader done, the stalled ones still open).
  auto per_stalled = [&](const char* what, double sign) {
    return [=](const metrics& x) {
      return sign *
             (field(x, std::string("drained_") + what) -
              field(x, std::string("attached_") + what)) *
             1024 / static_cast<double>(stalled);
    };
  };
  spread skb = values("W6", "stalled", "daemon", per_stalled("skb_kb", 1));
  spread avail = values("W6", "stalled", "daemon", per_stalled("avail_kb", -1));
  spread queued = values("W6", "stalled", "daemon", [&](const metrics& x) {
    return field(x, "stalled_queued") / static_cast<double>(stalled);
  });
  spread healthy = values("W6", "stalled", "daemon", [](const metrics& x) {
    return field(x, "complete");
  });
  table +=
      "\nWhat a subscriber can cost in kernel memory: the kernel grants a "
      "socket whose send buffer is set to CLIENT_SEND_BUFFER (" +
      std::to_string(CLIENT_SEND_BUFFER) + ") a limit of " +
      std::to_string(granted_send_buffer()) +
      " bytes of socket buffers (payload and overhead). " +
      std::to_string(stalled) +
      " readers that stop reading after their preamble are filled and "
      "dropped by the daemon; each then still holds, until it closes:\n\n"
      "| measure | per stalled subscriber |\n|---|---|\n"
      "| output queued (FIONREAD) | " +
      ranged(queued, 0) +
      " bytes |\n"
      "| growth of the sk_buff and kmalloc caches (/proc/slabinfo) | " +
      ranged(skb, 0) +
      " bytes |\n"
      "| drop of MemAvailable (whole machine, noisy) | " +
      ranged(avail, 0) +
      " bytes |\n\n"
      "The reader that kept reading meanwhile completed in " +
      ranged(healthy, 0) + " of 1.\n";
  sections.push_back(table);
  add_target("W6",
             "healthy readers kept, daemon (CLIENT_SEND_BUFFER " +
                 std::to_string(CLIENT_SEND_BUFFER) + ")",
             "10 of 10 in every run",
             daemon_ok ? "every reader in " + std::to_string(daemon_runs) +
                             " of " + std::to_string(daemon_runs) + " runs"
                       : "readers dropped (see W6)",
             daemon_ok, daemon_runs > 0);
}

// ---- the report ------------------------------------------------------------

void write_report(const std::string& out, const std::string& load_before,
                  const std::string& load_after, double minutes) {
  std::ofstream raw(out + "/raw.tsv");
  raw << "workload\tvariant\tcontender\trep\tmeasurements\n";
  for (const sample& s : samples) {
    raw << s.workload << "\t" << s.variant << "\t" << s.contender << "\t"
        << s.rep << "\t";
    bool first = true;
    for (const auto& [key, value] : s.m) {
      raw << (first ? "" : " ") << key << "=" << value;
      first = false;
    }
    raw << "\n";
  }

  std::ofstream md(out + "/results.md");
  md << "# Benchmark results\n\n";
  md << "- machine: " << sysconf(_SC_NPROCESSORS_ONLN) << " cores, "
     << command_output("uname -sr") << ", "
     << command_output(
            "awk '/MemTotal/ {printf \"%.1f GiB\", $2/1048576}' /proc/meminfo")
     << "\n";
  md << "- daemon: " << DAEMON << "\n";
  md << "- commit: "
     << command_output("git -C " BENCH_SOURCE_DIR
                       " rev-parse --short HEAD 2>/dev/null")
     << "\n";
  md << "- load average before (1, 5, 15 min): " << load_before << "\n";
  md << "- load average after: " << load_after << "\n";
  md << "- duration: " << fixed(minutes, 1) << " min\n";
  md << "- reproduce: `sudo bench/run`\n\n";
  md << "- load average as each workload began: ";
  for (std::size_t i = 0; i < workload_loads.size(); ++i)
    md << (i == 0 ? "" : "; ") << workload_loads[i];
  md << "\n\n";
  md << "Contenders: **daemon** is brindlecaster from the release build; "
        "**floor** is bench_floor, which makes only the hot path's system "
        "calls (one epoll_wait for one event, one read of at most 1024 "
        "bytes, one write per client; client sockets non-blocking with the "
        "daemon's CLIENT_SEND_BUFFER; for joins: accept, read the request to "
        "its end, write the held preamble, close); **socat** is `socat "
        "UNIX-LISTEN:/var/run/brindlecaster.sock,fork EXEC:<command>`, one "
        "command per client. Each trial runs in a mount namespace of its own "
        "with a tmpfs over /run. Server CPU is the server process and every "
        "descendant it waited for (for socat that includes its commands); "
        "commands CPU is every other descendant, reaped by the trial as a "
        "subreaper; readers (bench_load) are counted apart.\n\n";
  md << "Medians of the repetitions, with the smallest and largest in "
        "parentheses. Ratios are taken between contenders within the same "
        "repetition.\n\n";
  md << "## Targets\n\n| workload | measure | target | measured | verdict |\n"
        "|---|---|---|---|---|\n";
  for (const target_row& t : targets) {
    md << "| " << t.workload << " | " << t.measure << " | " << t.target << " | "
       << t.result << " | " << t.verdict << " |\n";
  }
  md << "\n## Details\n\n";
  for (const std::string& s : sections) md << s << "\n";
  md << "![W1 delivered MiB/s against N](w1_fanout.png)\n";
}

std::string loadavg() {
  std::string s = read_file("/proc/loadavg");
  std::istringstream words(s);
  std::string a, b, c;
  words >> a >> b >> c;
  return a + ", " + b + ", " + c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::set<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--out") {
      out = argv[i + 1];
    } else if (name == "--only") {
      std::stringstream list(argv[i + 1]);
      std::string item;
      while (std::getline(list, item, ',')) only.insert(item);
    } else if (name == "--daemon") {
      DAEMON = argv[i + 1];
    } else if (name == "--reps-scale") {
      reps_scale = std::strtod(argv[i + 1], nullptr);
    } else {
      BENCH_DIE("unknown option %s", argv[i]);
    }
  }
  if (out.empty()) BENCH_DIE("usage: bench_suite --out DIR [--only W1,...]");
  if (geteuid() != 0) BENCH_DIE("must run as root (each trial mounts a tmpfs)");
  out_dir = out;
  std::filesystem::create_directories(out);
  auto wanted = [&](const char* w) {
    return only.empty() || only.count(w) != 0;
  };

  std::string before = loadavg();
  std::int64_t start = bench::now_ns();
  const std::pair<const char*, std::function<void()>> workloads[] = {
      {"W5", [&] { w5(out); }},
      {"W1", w1},
      {"W2", w2},
      {"W3", w3},
      {"W4", w4},
      {"W6", w6},
  };
  for (const auto& [name, body] : workloads) {
    if (!wanted(name)) continue;
    workload_loads.push_back(std::string(name) + " " + loadavg());
    body();
  }
  std::string after = loadavg();
  double minutes = static_cast<double>(bench::now_ns() - start) / 60e9;
  write_report(out, before, after, minutes);

  std::size_t errors = 0;
  for (const sample& s : samples) errors += s.m.count("error");
  std::fprintf(stderr,
               "bench_suite: %zu trials, %zu failed, %.1f min; %s/results.md\n",
               samples.size(), errors, minutes, out.c_str());
  return errors == 0 ? 0 : 1;
}
