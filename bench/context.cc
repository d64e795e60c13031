// The helpers every workload shares; see context.h.
#include "context.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {
namespace {

// Which keys a sample has depends on its trial, so each group is printed only if its key is there;
// at() would throw on a missing one. A failed trial gets its error and no figures.
void log_trial(const sample& s) {
  std::fprintf(stderr, "  %-4s %-16s rep %-2d %-7s", s.workload.c_str(),
               s.variant.c_str(), s.rep, s.contender.c_str());
  if (s.m.count("error") != 0) {
    std::fprintf(stderr, " ERROR %s\n", s.m.at("error").c_str());
    return;
  }
  if (s.m.count("wall_ns") != 0 && s.m.count("complete") != 0) {
    std::fprintf(stderr, " wall %8.1f ms, complete %s/%s",
                 field(s.m, "wall_ns") / 1e6, s.m.at("complete").c_str(),
                 s.m.at("clients").c_str());
  }
  if (s.m.count("lat_p99_ns") != 0) {
    std::fprintf(stderr, " latency p50 %.0f us p99 %.0f us",
                 field(s.m, "lat_p50_ns") / 1e3,
                 field(s.m, "lat_p99_ns") / 1e3);
  }
  if (s.m.count("join_p50_ns") != 0) {
    std::fprintf(stderr, " joins %s, p50 %.1f us", s.m.at("joins").c_str(),
                 field(s.m, "join_p50_ns") / 1e3);
  }
  std::fprintf(stderr,
               " cpu server %7.1f ms, commands %7.1f ms, readers %7.1f ms\n",
               cpu_ms(s.m, "server_cpu_ns"), cpu_ms(s.m, "command_cpu_ns"),
               cpu_ms(s.m, "reader_cpu_ns"));
}

constexpr int ATTEMPTS = 3;

}  // namespace

// Halves round away from zero: 10 at a scale of 0.25 gives 3. At 0.04 it rounds to 0, which max
// lifts to 1.
int context::reps(int base) const {
  return std::max(1, static_cast<int>(std::lround(base * reps_scale)));
}

const char* name_of(who c) {
  switch (c) {
    case who::daemon:
      return "daemon";
    case who::before:
      return "before";
    case who::floor:
      return "floor";
    case who::floor64k:
      return "floor64k";
    case who::socat:
      return "socat";
    case who::ncat:
      return "ncat";
  }
  return "?";
}

// A failed trial is recorded like any other and not repeated, unlike in run_complete. The result
// refers to the entry in `ctx.results`, so use it before adding another sample.
const sample& run(context& ctx, const std::string& workload,
                  const std::string& variant, const std::string& contender,
                  int rep, const trial_plan& plan) {
  ctx.results.add({workload, variant, contender, rep, run_trial(plan)});
  log_trial(ctx.results.last());
  return ctx.results.last();
}

// Only an incomplete trial is repeated; one that reports an error is recorded at once. The same
// plan serves every attempt, and only the last attempt's metrics enter the record, so each call
// adds exactly one sample.
void run_complete(context& ctx, const std::string& workload,
                  const std::string& variant, const std::string& contender,
                  int rep, const trial_plan& plan) {
  for (int attempt = 1;; ++attempt) {
    metrics m = run_trial(plan);
    m["attempts"] = std::to_string(attempt);
    bool whole =
        m.count("error") == 0 && field(m, "complete") == field(m, "clients");
    if (!whole && attempt < ATTEMPTS && m.count("error") == 0) {
      std::fprintf(
          stderr,
          "  %-4s %-16s rep %-2d %-7s %s of %s readers complete; again\n",
          workload.c_str(), variant.c_str(), rep, contender.c_str(),
          m["complete"].c_str(), m["clients"].c_str());
      continue;
    }
    // Still short of readers on the last attempt: marking it as an error makes log_trial print
    // that in place of a wall time.
    if (!whole && m.count("error") == 0) {
      m["error"] =
          "readers dropped in " + std::to_string(ATTEMPTS) + " attempts";
    }
    ctx.results.add({workload, variant, contender, rep, m});
    log_trial(ctx.results.last());
    return;
  }
}

served serve(const context& ctx, who c, const std::string& floor_mode,
             std::size_t clients, const command_fn& command) {
  switch (c) {
    case who::daemon:
      return {{ctx.run.daemon}, "exec " + command(true), false, ""};
    case who::before:
      return {{ctx.run.before}, "exec " + command(true), false, ""};
    case who::floor:
      return {{ctx.run.floor, floor_mode, "--clients", std::to_string(clients)},
              "exec " + command(true),
              floor_mode == "fanout",
              ""};
    case who::floor64k:
      return {{ctx.run.floor, floor_mode, "--clients", std::to_string(clients),
               "--read-size", "65536"},
              "exec " + command(true),
              floor_mode == "fanout",
              ""};
    case who::socat:
      return {
          {ctx.run.socat, std::string("UNIX-LISTEN:") + SOCKET_PATH + ",fork",
           "EXEC:" + command(false)},
          "bench",
          false,
          ""};
    case who::ncat: {
      // The command starts in the background of the pipe's first half, so
      // that the shell does not wait for it: it is reaped by the trial and
      // counted with the commands, and the server's CPU is ncat's alone.
      // Appended in order: "(" + a temporary draws GCC 12's false
      // -Wrestrict at -O3 (its bug 105329).
      std::string script = "(";
      script += command(true);
      script += std::string(" --start-gate ") + CONNECTED + " &) | exec " +
                ctx.run.ncat + " -l -k --send-only -U " + SOCKET_PATH;
      return {{"/bin/sh", "-c", script}, "bench", true, CONNECTED};
    }
  }
  BENCH_DIE("no such contender");
}

bool have_ncat(const context& ctx) {
  return access(ctx.run.ncat.c_str(), X_OK) == 0;
}

// The words are joined without quoting, so program and gate paths must hold no spaces or shell
// characters. A null `gate` leaves its option out.
std::string fast_command(const context& ctx, unsigned id, std::uint64_t bytes,
                         const char* gate, bool hold) {
  std::string c = ctx.run.gen + " fast --id " + std::to_string(id) +
                  " --bytes " + std::to_string(bytes);
  if (gate != nullptr) c += std::string(" --gate ") + gate;
  if (hold) c += std::string(" --hold ") + HOLD;
  return c;
}

// Repetition 4 of {daemon, floor, socat} rotates by 4 % 3 = 1, giving floor, socat, daemon.
// `order` must not be empty, as its size is the divisor.
std::vector<who> rotated(std::vector<who> order, int rep) {
  std::rotate(order.begin(), order.begin() + rep % order.size(), order.end());
  return order;
}

load_args::load_args(const context& ctx, const char* mode)
    : argv_{ctx.run.load, mode} {}

// Name and value are separate arguments, so a value with spaces or line feeds needs no quoting.
load_args& load_args::option(const std::string& name,
                             const std::string& value) {
  argv_.push_back(name);
  argv_.push_back(value);
  return *this;
}

load_args& load_args::option(const std::string& name, std::uint64_t value) {
  return option(name, std::to_string(value));
}

load_args& load_args::request(const std::string& text) {
  return option("--request", text);
}
load_args& load_args::clients(std::size_t n) { return option("--clients", n); }
load_args& load_args::threads(std::size_t n) { return option("--threads", n); }
load_args& load_args::gate(const char* path) { return option("--gate", path); }

// The hash is written as bare hexadecimal, without prefix or leading zeros; its 16 digits at most
// fit the buffer easily.
load_args& load_args::expect(const stream_digest& digest) {
  char hash[32];
  std::snprintf(hash, sizeof hash, "%llx",
                static_cast<unsigned long long>(digest.hash));
  return expect_bytes(digest.bytes).option("--expect-hash", hash);
}

load_args& load_args::expect_bytes(std::uint64_t bytes) {
  return option("--expect-bytes", bytes);
}

load_args& load_args::flag(const std::string& name) {
  argv_.push_back(name);
  return *this;
}

// A flag without a value, so it bypasses option(), which always appends two arguments.
load_args& load_args::stages() {
  argv_.push_back("--stages");
  return *this;
}

double cpu_ms(const metrics& m, const char* key) { return field(m, key) / 1e6; }
// The lambda keeps the pointer, not the text, so `key` must outlive the returned function, as a
// string literal does.
measure_fn cpu_of(const char* key) {
  return [key](const metrics& m) { return cpu_ms(m, key); };
}
double wall_ms(const metrics& m) { return field(m, "wall_ns") / 1e6; }
// The readers' time is left out, since it is the cost of the load and not of serving it.
double total_cpu_ms(const metrics& m) {
  return cpu_ms(m, "server_cpu_ns") + cpu_ms(m, "command_cpu_ns");
}

}  // namespace bench
