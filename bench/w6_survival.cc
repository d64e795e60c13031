// W6, survival: fast readers kept under a flood with busy processes
// alongside, and what readers that stop reading cost in kernel memory.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tuning.h"
#include "workloads.h"

namespace bench {

namespace {

// The send buffer limit the kernel grants a socket set up as the daemon
// sets up its client sockets (it doubles what it is asked for, to cover
// its own overhead per buffer).
int granted_send_buffer() {
  // Just one end of the pair is configured and queried; the other exists because socketpair makes
  // two. When the pair can't be made, -1 goes back and is printed in the report as it is.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1) return -1;
  int size = CLIENT_SEND_BUFFER;
  // SO_SNDBUFFORCE needs CAP_NET_ADMIN and may exceed the system's maximum. Without that right the
  // plain option is tried, which the kernel silently caps at net.core.wmem_max. That is why the
  // result is read back below instead of being worked out from the size asked for.
  if (setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == -1)
    (void)setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int granted = -1;
  socklen_t len = sizeof granted;
  (void)getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &granted, &len);
  (void)close(pair[0]);
  (void)close(pair[1]);
  return granted;
}

}  // namespace

// Runs two experiments and then builds the report from the stored results. Trials are looked up by
// the strings they were run under ("W6", then "survival" or "stalled", then the variant's name),
// so a name changed in a run call must change in the lookups too.
void w6_survival(context& ctx) {
  std::fprintf(stderr, "W6 survival of fast readers under a flood\n");
  const std::size_t readers = 10;
  const std::uint64_t flood = 32ull << 20;
  const int hogs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  // The digest describes the output of fast_command for the same two arguments, 6 and flood. Both
  // experiments check against it, so the arguments here and in the commands must stay equal.
  stream_digest digest = fast_stream_digest(6, flood);
  struct variant {
    std::string name;
    who c;
    int sndbuf;
    int runs;
  };
  // The floor with the daemon's buffer, with twice that, and with the
  // kernel's default: how much slack a subscriber needs under this load.
  std::vector<variant> variants = {
      {"daemon", who::daemon, 0, 10},
      {"floor, 1 MiB buffer", who::floor, 1 << 20, 10},
      {"floor, 2 MiB buffer", who::floor, 2 << 20, 10},
      {"floor, default buffer", who::floor, 0, 3},
  };
  if (!ctx.run.before.empty())
    variants.push_back({"before", who::before, 0, 10});
  // No variant can run more often than this outer count, so it has to cover the largest runs value
  // in the list, now 10.
  int n = ctx.reps(10);
  for (int rep = 0; rep < n; ++rep) {
    // The starting variant moves on by one each repetition, so that no variant holds the same
    // place in the order throughout. With four variants, repetition 1 takes indices 1, 2, 3, 0:
    // the daemon, first in repetition 0, now comes last.
    for (std::size_t k = 0; k < variants.size(); ++k) {
      const variant& v =
          variants[(k + static_cast<std::size_t>(rep)) % variants.size()];
      // A variant with fewer runs drops out of the later repetitions while the others go on. If
      // reps leaves 3 unchanged, the default-buffer floor takes part in repetitions 0 to 2.
      if (rep >= ctx.reps(v.runs)) continue;
      std::string cmd = "exec " + fast_command(ctx, 6, flood, GATE, true);
      trial_plan plan;
      plan.hogs = hogs;
      if (v.c == who::daemon || v.c == who::before) {
        plan.server = {v.c == who::daemon ? ctx.run.daemon : ctx.run.before};
      } else {
        // The floor is told its client count and buffer size on the command line. The sndbuf of
        // the daemon variants is not read anywhere.
        plan.server = {ctx.run.floor, "fanout",
                       "--clients",   std::to_string(readers),
                       "--sndbuf",    std::to_string(v.sndbuf)};
        plan.server_exits = true;
      }
      plan.load = load_args(ctx, "fanout")
                      .clients(readers)
                      .threads(readers)
                      .request(cmd)
                      .gate()
                      .expect(digest)
                      .argv();
      run(ctx, "W6", "survival", v.name, rep, plan);
    }
  }

  // What one subscriber can hold in the kernel: readers that stop reading
  // fill their socket until the daemon drops them, and what they were sent
  // stays queued until they close.
  const std::size_t stalled = 40;
  // Only the daemon is measured here, and plan.hogs is left alone, so that the busy processes of
  // the first experiment are not asked for again.
  int m = ctx.reps(3);
  for (int rep = 0; rep < m; ++rep) {
    trial_plan plan;
    plan.server = {ctx.run.daemon};
    plan.load = load_args(ctx, "fanout")
                    .clients(1)
                    .option("--stalled", stalled)
                    .stages()
                    .request("exec " + fast_command(ctx, 6, flood, GATE, true))
                    .gate()
                    .expect(digest)
                    .argv();
    run(ctx, "W6", "stalled", "daemon", rep, plan);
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
    for (const sample* s : ctx.results.trials_of("W6", "survival", v.name)) {
      ++runs;
      // With 10 readers and 9 complete, lost is 1 and the run does not count as whole. The
      // comparison with zero is exact because both numbers are small whole counts.
      double lost = static_cast<double>(readers) - field(s->m, "complete");
      dropped.push_back(lost);
      if (lost == 0) ++whole;
    }
    if (v.c == who::daemon) {
      // The test for runs matters: with no trials whole and runs would both be 0 and would pass as
      // equal.
      daemon_ok = runs > 0 && whole == runs;
      daemon_runs = runs;
    }
    table += "| " + v.name + " | " + std::to_string(runs) + " | " +
             std::to_string(whole) + " | " + ranged(stats(dropped), 1) + " | " +
             ranged(ctx.results.values("W6", "survival", v.name,
                                       [](const metrics& x) {
                                         return field(x, "wall_ns") / 1e6;
                                       }),
                    0) +
             " |\n";
  }
  // The stages are "attached" (before the output begins) and "drained"
  // (the healthy reader done, the stalled ones still open).
  auto per_stalled = [&](const char* what, double sign) {
    // The returned function outlives this call, so it must hold its own copies of what and sign. A
    // growth of 8,000 kB over 40 stalled readers gives 8000 * 1024 / 40 = 204,800 bytes each.
    return [=](const metrics& x) {
      return sign *
             (field(x, std::string("drained_") + what) -
              field(x, std::string("attached_") + what)) *
             1024 / static_cast<double>(stalled);
    };
  };
  spread skb =
      ctx.results.values("W6", "stalled", "daemon", per_stalled("skb_kb", 1));
  // MemAvailable falls as memory is used, so the sign is turned to show a cost as a positive
  // number: a fall of 4,000 kB becomes 102,400 bytes per stalled reader.
  spread avail = ctx.results.values("W6", "stalled", "daemon",
                                    per_stalled("avail_kb", -1));
  // The queued bytes are a total over the stalled readers, so this is an average, with no earlier
  // stage to subtract.
  spread queued =
      ctx.results.values("W6", "stalled", "daemon", [&](const metrics& x) {
        return field(x, "stalled_queued") / static_cast<double>(stalled);
      });
  spread healthy =
      ctx.results.values("W6", "stalled", "daemon",
                         [](const metrics& x) { return field(x, "complete"); });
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
  ctx.results.add_section(table);
  // The "10 of 10" is fixed text and must follow readers if that changes. The last argument tells
  // whether anything was measured, which keeps an absent run apart from a failed one.
  ctx.results.add_target("W6",
                         "healthy readers kept, daemon (CLIENT_SEND_BUFFER " +
                             std::to_string(CLIENT_SEND_BUFFER) + ")",
                         "10 of 10 in every run",
                         daemon_ok ? "every reader in " +
                                         std::to_string(daemon_runs) + " of " +
                                         std::to_string(daemon_runs) + " runs"
                                   : "readers dropped (see W6)",
                         daemon_ok, daemon_runs > 0);
}

}  // namespace bench
