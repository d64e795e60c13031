// W8, command starts as the daemon grows: the latency of starting a new
// command (connect, request a new text, receive its preamble) with the
// daemon at its idle size of a few megabytes and with about a gigabyte of
// preambles held, for the daemon and, given --before, an earlier build.
// A start whose cost grew with the daemon's memory shows as a ratio of the
// large size to the small far above one. **service** is the same daemon run
// as the packaged unit runs it (a uid of its own holding CAP_SETUID and
// CAP_SETGID), so that every start also switches its command to a uid of
// its own: the ratio service/daemon is what switching costs.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {
namespace {

struct size_case {
  const char* variant;
  std::size_t streams;
};

// 3 MiB preambles, as a camera's first frame or a log's backlog may be;
// 330 of them make about a gigabyte.
constexpr std::uint64_t PREAMBLE_BYTES = 3 << 20;
constexpr size_case SIZES[] = {{"rss=3MB", 0}, {"rss=1GB", 330}};
constexpr std::size_t STARTS = 200;

}  // namespace

void w8_starts(context& ctx) {
  std::fprintf(stderr, "W8 command starts at two sizes of the daemon\n");
  struct contender {
    std::string name;
    std::string binary;
    bool as_service;
  };
  std::vector<contender> contenders = {{"daemon", ctx.run.daemon, false},
                                       {"service", ctx.run.daemon, true}};
  if (!ctx.run.before.empty()) {
    contenders.push_back({"before", ctx.run.before, false});
  }
  int n = ctx.reps(3);
  for (int rep = 0; rep < n; ++rep) {
    for (const size_case& size : SIZES) {
      for (std::size_t k = 0; k < contenders.size(); ++k) {
        // Alternated within each repetition, as `rotated` does.
        const contender& c =
            contenders[(k + static_cast<std::size_t>(rep)) % contenders.size()];
        trial_plan plan;
        plan.server = {c.binary};
        plan.server_as_service = c.as_service;
        plan.load = {BENCH_W8_CLIENT,
                     "--streams",
                     std::to_string(size.streams),
                     "--preamble-bytes",
                     std::to_string(PREAMBLE_BYTES),
                     "--starts",
                     std::to_string(STARTS),
                     "--hold",
                     HOLD};
        plan.deadline_s = 300;
        run(ctx, "W8", size.variant, c.name, rep, plan);
      }
    }
  }

  measure_fn p50 = [](const metrics& m) {
    return field(m, "start_p50_ns") / 1e6;
  };
  measure_fn p99 = [](const metrics& m) {
    return field(m, "start_p99_ns") / 1e6;
  };
  measure_fn rss = [](const metrics& m) {
    return field(m, "inflated_rss_kb") / 1024;
  };
  std::string table =
      "### W8 command starts at two sizes of the daemon (connect, request a "
      "new command, receive its preamble)\n\n"
      "| daemon size | contender | daemon RSS MiB | start p50 ms | start p99 "
      "ms | failures |\n|---|---|---|---|---|---|\n";
  std::string ratios =
      "| daemon size | p50 service/daemon | p50 before/daemon | p99 "
      "before/daemon |\n"
      "|---|---|---|---|\n";
  for (const size_case& size : SIZES) {
    for (const contender& c : contenders) {
      const char* name = c.name.c_str();
      table +=
          std::string("| ") + size.variant + " | " + name + " | " +
          ranged(ctx.results.values("W8", size.variant, name, rss), 0) + " | " +
          ranged(ctx.results.values("W8", size.variant, name, p50), 2) + " | " +
          ranged(ctx.results.values("W8", size.variant, name, p99), 2) + " | " +
          ranged(ctx.results.values(
                     "W8", size.variant, name,
                     [](const metrics& m) { return field(m, "failures"); }),
                 0) +
          " |\n";
    }
    ratios +=
        std::string("| ") + size.variant + " | " +
        ranged(ctx.results.paired("W8", size.variant, "service", "daemon", p50),
               2) +
        " | " +
        ranged(ctx.results.paired("W8", size.variant, "before", "daemon", p50),
               2) +
        " | " +
        ranged(ctx.results.paired("W8", size.variant, "before", "daemon", p99),
               2) +
        " |\n";
  }
  spread small = ctx.results.values("W8", SIZES[0].variant, "daemon", p50);
  spread large = ctx.results.values("W8", SIZES[1].variant, "daemon", p50);
  double growth = large.median / small.median;
  ctx.results.add_target("W8", "start p50 latency, daemon at 1 GB / at 3 MB",
                         "≤ 2", fixed(growth, 2), growth <= 2.0,
                         small.n > 0 && large.n > 0);
  spread switching =
      ctx.results.paired("W8", SIZES[0].variant, "service", "daemon", p50);
  ctx.results.add_target(
      "W8", "start p50 latency, as the service (a uid per stream) / daemon",
      "≤ 1.10", fixed(switching.median, 2), switching.median <= 1.10,
      switching.n > 0);
  std::string note =
      ctx.run.before.empty()
          ? "No earlier daemon was given (bench/run --before REV).\n"
          : "**before** is " + ctx.run.before +
                "; a ratio before/daemon above 1 means the current daemon "
                "starts commands the quicker.\n";
  ctx.results.add_section(
      table +
      "\nEach trial attaches the large size's streams one after "
      "another (a " +
      std::to_string(PREAMBLE_BYTES >> 20) +
      " MiB preamble each, its command then waiting), measures the daemon's "
      "RSS, then makes " +
      std::to_string(STARTS) +
      " starts one at a time, each a command text not sent before.\n\n"
      "Ratios within each repetition:\n\n" +
      ratios + "\n" + note);
}

}  // namespace bench
