// W7, scale: thousands of readers of commands that print numbered,
// time-stamped events at a steady rate, against the floor serving the same
// readers in the same repetition; the daemon under a soft descriptor limit
// of 1024; readers that stop reading; joins among thousands of stalled
// requests.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {
namespace {

// clients counts the readers of all commands together, including the first reader of each. Code
// that measures growth from one reader per command therefore has to subtract streams.
struct w7_case {
  std::size_t clients;
  std::size_t streams;
  bool joins;  // a joiner joins meanwhile
};

// Every case delivers the same number of events a second to its readers
// together, few enough that neither server is busy most of the time: at
// 200,000 a second both were, and latency measured their queues.
constexpr double DELIVERIES = 50'000;  // events a second to all readers
constexpr double SECONDS = 4;
// The size goes both to the generating command and to the load program that checks the events, so
// both must take it from here.
constexpr std::size_t EVENT_SIZE = 64;
// The hard limit given to both servers (the trial's own, when lower).
constexpr unsigned long NOFILE = 65536;

// Events a second per command, and events per command.
double rate_of(const w7_case& w) {
  // The number of commands does not enter, because each reader receives the events of one command.
  // 1,000 readers get 50 events a second each and 10,000 get 5, which is 50,000 deliveries a
  // second either way.
  return DELIVERIES / static_cast<double>(w.clients);
}
// 50 a second gives 200 events and 5 a second gives 20. The cast drops a fraction, and
// rate_command passes the rate without decimals, so reader counts should divide 50,000 evenly:
// 3,000 readers would ask for 66 events at a rate that is no longer exact.
std::uint32_t events_of(const w7_case& w) {
  return static_cast<std::uint32_t>(rate_of(w) * SECONDS);
}

// The result, such as "10000/100", is both the key the trials are stored under and the first
// column of the tables. Two cases with equal counts would have their trials mixed.
std::string variant_of(const w7_case& w) {
  return std::to_string(w.clients) + "/" + std::to_string(w.streams);
}

std::string rate_command(const context& ctx, double rate, std::uint32_t events,
                         bool hold) {
  // The limit of 120 seconds lies above the 90-second deadline that scale_plan sets for the whole
  // trial.
  std::string c = ctx.run.gen + " rate --id {s} --rate " + fixed(rate, 0) +
                  " --events " + std::to_string(events) + " --size " +
                  std::to_string(EVENT_SIZE) + " --gate " + GATE +
                  " --max-seconds 120";
  if (hold) c += std::string(" --hold ") + HOLD;
  return c;
}

// Builds the plan shared by the scale cases, the descriptor limit trial and the stopped readers.
// Rate and event count are parameters of their own because the last two do not both follow rate_of
// and events_of.
trial_plan scale_plan(const context& ctx, who c, const w7_case& w,
                      std::size_t stopped, double rate, std::uint32_t events) {
  trial_plan plan;
  std::string request = "exec " + rate_command(ctx, rate, events, true);
  if (c == who::floor) {
    // The floor holds back its preambles until the last client has come, so its count must include
    // the readers that will stop reading, or it would start too early.
    plan.server = {ctx.run.floor, "fanout", "--clients",
                   std::to_string(w.clients + stopped)};
    plan.server_exits = true;
  } else {
    plan.server = {c == who::before ? ctx.run.before : ctx.run.daemon};
  }
  plan.server_nofile_soft = NOFILE;
  plan.server_nofile_hard = NOFILE;
  load_args load(ctx, "scale");
  // No digest is given, unlike in W6: the events carry time stamps, so their bytes differ between
  // runs. The load program gets the count and size of the events to check against instead.
  load.clients(w.clients)
      .option("--streams", w.streams)
      .option("--events", events)
      .option("--event-size", EVENT_SIZE)
      .request(request)
      .gate()
      .stages();
  // One join every 5,000 µs makes about 200 a second, or some 800 during the 4 seconds of output.
  if (w.joins) load.option("--join-every-us", 5000);
  // The 500 ms are the "0.5 s in" of the filling row in the stopped readers' table; the two must
  // change together.
  if (stopped > 0)
    load.option("--stopped", stopped).option("--stopped-ms", 500);
  plan.load = load.argv();
  plan.deadline_s = 90;
  return plan;
}

double us(const metrics& m, const char* key) { return field(m, key) / 1e3; }
// The returned function keeps the pointer, not a copy of the text, so key must outlive it. The
// callers pass string literals, which do.
measure_fn us_of(const char* key) {
  return [key](const metrics& m) { return us(m, key); };
}

}  // namespace

// Runs four experiments first: the scale cases, joins among stalled requests, the soft limit and
// the stopped readers. It then reads their samples back to fill the tables and targets, so a trial
// must be stored before its part of the report is built.
void w7_scale(context& ctx) {
  std::fprintf(stderr, "W7 scale\n");
  const w7_case cases[] = {
      {1000, 1, false}, {10000, 1, true}, {10000, 100, true}};
  std::vector<who> contenders = {who::daemon, who::floor};
  if (!ctx.run.before.empty()) contenders.push_back(who::before);
  int n = ctx.reps(3);
  for (int rep = 0; rep < n; ++rep) {
    for (const w7_case& w : cases) {
      // The contenders of one case run one after another within a repetition, in an order that
      // depends on rep. The daemon and floor trials that are later divided by each other thus ran
      // close together in time.
      for (who c : rotated(contenders, rep)) {
        run(ctx, "W7", variant_of(w), name_of(c), rep,
            scale_plan(ctx, c, w, 0, rate_of(w), events_of(w)));
      }
    }
    // 5,000 requests that are never ended while another client joins over
    // and over, against the same daemon without them.
    for (std::size_t stalled : {std::size_t{0}, std::size_t{5000}}) {
      trial_plan plan;
      plan.server = {ctx.run.daemon};
      plan.server_nofile_soft = NOFILE;
      plan.server_nofile_hard = NOFILE;
      plan.load = load_args(ctx, "joins")
                      .threads(1)
                      .request("exec " + ctx.run.gen +
                               " tick --id 7 --period-us 10000 --max-seconds 60"
                               " --hold " +
                               HOLD)
                      .option("--seconds", "1.5")
                      .option("--stalled", stalled)
                      .argv();
      // Pinned as in W3, so that both pay the same wake-ups.
      plan.server_cpus = {2};
      // Server and load get separate processors so that they don't compete for one. Processors are
      // numbered from zero, so the machine needs at least four for number 3 to exist.
      plan.load_cpus = {3};
      // The count itself, "0" or "5000", is the contender's name here, and the ratios and table
      // below look it up by exactly these strings.
      run(ctx, "W7", "stalled requests", std::to_string(stalled), rep, plan);
    }
  }
  // The daemon started under a soft limit of 1024 with a hard limit of
  // 65536: it must raise its own soft limit to serve 10,000.
  const w7_case limit_case{10000, 1, false};
  for (int rep = 0; rep < ctx.reps(1); ++rep) {
    // Half of the usual events is enough here: 20 / 2 = 10 events at 5 a second, or 2 seconds of
    // output. The trial is stored as "soft limit", which keeps it out of the "10000/1" row.
    trial_plan plan =
        scale_plan(ctx, who::daemon, limit_case, 0, rate_of(limit_case),
                   events_of(limit_case) / 2);
    // This must come after scale_plan, which sets both limits to NOFILE. The hard limit stays
    // there, as room for the daemon to raise the soft one.
    plan.server_nofile_soft = 1024;
    run(ctx, "W7", "soft limit", "daemon", rep, plan);
  }
  // Readers that stop reading among readers that do not, on a quicker
  // command, so that their sockets fill within seconds.
  const std::size_t stopped = 20;
  // 2,000 events of 64 bytes are 128,000 bytes a second for each reader, and 12,000 events last 6
  // seconds. At the 5 events a second of the large cases a socket would get only 320 bytes a
  // second and would not fill in time.
  for (int rep = 0; rep < ctx.reps(2); ++rep) {
    run(ctx, "W7", "stopped readers", "daemon", rep,
        scale_plan(ctx, who::daemon, {10, 1, false}, stopped, 2000, 12000));
  }

  // The table, each measure as a ratio against the floor.
  measure_fn events_per_client = [](const metrics& m) {
    return field(m, "events") / field(m, "clients");
  };
  measure_fn rss_per_client = [](const metrics& m) {
    // The base reading is taken with one reader per command already attached, so those are left
    // out of the divisor. For 10000/100 it is 9,900; a growth of 594 kB then gives 594 * 1024 /
    // 9900 = 61.4 bytes. A case needs more clients than streams, or this would divide by zero.
    double readers = field(m, "clients") - field(m, "streams");
    return (field(m, "attached_rss_kb") - field(m, "base_rss_kb")) * 1024 /
           readers;
  };
  measure_fn cpu_per_event = [](const metrics& m) {
    // Starting from the attached reading leaves out the cost of connecting, which the storm
    // measures cover. 400 ms of CPU over 200,000 delivered events comes to 2,000 ns each.
    return (field(m, "server_cpu_ns") - field(m, "attached_cpu_ns")) /
           field(m, "events");
  };
  // The storm: from one reader per command to every reader with its
  // preamble, the readers arriving as fast as one thread can connect.
  measure_fn storm_ms = [](const metrics& m) {
    return (field(m, "attached_t_ns") - field(m, "base_t_ns")) / 1e6;
  };
  measure_fn storm_cpu_ms = [](const metrics& m) {
    return (field(m, "attached_cpu_ns") - field(m, "base_cpu_ns")) / 1e6;
  };
  // The heading takes its two example rates from cases[0] and cases[1], so reordering the cases
  // changes what it says.
  std::string table =
      "### W7 scale: readers of commands that print numbered events of " +
      std::to_string(EVENT_SIZE) + " bytes at a steady rate, " +
      fixed(DELIVERIES, 0) + " events a second to all readers together, for " +
      fixed(SECONDS, 0) + " s (each command " + fixed(rate_of(cases[0]), 0) +
      " a second at " + std::to_string(cases[0].clients) + " readers, " +
      fixed(rate_of(cases[1]), 0) + " at " + std::to_string(cases[1].clients) +
      "), every reader attached before the first\n\n"
      "| readers / commands | contender | latency p50 µs | p99 µs | max µs | "
      "RSS per reader B | server CPU per delivered event ns | join p50 µs | "
      "join p99 µs | storm ms | storm server CPU ms | readers byte-exact |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::string ratios =
      "| readers / commands | latency p50 | p99 | max | RSS per reader | CPU "
      "per event | join p50 | join p99 | storm | storm CPU |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n";
  // These rows are built even when there is no earlier server to compare with; the section at the
  // end then leaves them out.
  std::string before_ratios =
      "| readers / commands | latency p99 | CPU per event | join p50 | storm "
      "| storm CPU |\n|---|---|---|---|---|---|\n";
  // Only the daemon's trials can clear this flag. With no trials it stays true, so exact_trials
  // goes to the target as well, to show whether anything ran.
  bool exact = true;
  std::size_t exact_trials = 0;
  for (const w7_case& w : cases) {
    std::string v = variant_of(w);
    for (who contender : contenders) {
      const char* c = name_of(contender);
      double whole = 0;
      double trials = 0;
      for (const sample& s : ctx.results.samples()) {
        if (s.workload != "W7" || s.variant != v || s.contender != c) continue;
        ++trials;
        // A trial that reports an error still counts among the trials but not as whole, and its
        // reader counts are then not looked at.
        bool all = s.m.count("error") == 0 &&
                   field(s.m, "complete") == field(s.m, "clients");
        whole += all;
        if (std::string(c) == "daemon") {
          exact = exact && all;
          ++exact_trials;
        }
      }
      auto val = [&](const measure_fn& f, int digits) {
        return ranged(ctx.results.values("W7", v, c, f), digits);
      };
      // The dashes stand for two columns and carry the separator between them, so a case without
      // joins keeps the row as wide as the header.
      table += "| " + v + " | " + c + " | " + val(us_of("lat_p50_ns"), 0) +
               " | " + val(us_of("lat_p99_ns"), 0) + " | " +
               val(us_of("lat_max_ns"), 0) + " | " + val(rss_per_client, 1) +
               " | " + val(cpu_per_event, 0) + " | " +
               (w.joins ? val(us_of("join_p50_ns"), 0) + " | " +
                              val(us_of("join_p99_ns"), 0)
                        : std::string("– | –")) +
               " | " + val(storm_ms, 0) + " | " + val(storm_cpu_ms, 0) + " | " +
               fixed(whole, 0) + " of " + fixed(trials, 0) + " trials |\n";
    }
    // Each ratio is the daemon's value over the floor's in the same repetition, so below 1 the
    // daemon did better.
    auto ratio = [&](const measure_fn& f) {
      return ctx.results.paired("W7", v, "daemon", "floor", f);
    };
    spread p99 = ratio(us_of("lat_p99_ns"));
    ratios += "| " + v + " | " + ranged(ratio(us_of("lat_p50_ns")), 3) + " | " +
              ranged(p99, 3) + " | " + ranged(ratio(us_of("lat_max_ns")), 3) +
              " | " + ranged(ratio(rss_per_client), 2) + " | " +
              ranged(ratio(cpu_per_event), 3) + " | " +
              (w.joins ? ranged(ratio(us_of("join_p50_ns")), 3) + " | " +
                             ranged(ratio(us_of("join_p99_ns")), 3)
                       : std::string("– | –")) +
              " | " + ranged(ratio(storm_ms), 3) + " | " +
              ranged(ratio(storm_cpu_ms), 3) + " |\n";
    auto against_before = [&](const measure_fn& f) {
      return ctx.results.paired("W7", v, "daemon", "before", f);
    };
    spread storm = against_before(storm_ms);
    spread storm_cpu = against_before(storm_cpu_ms);
    before_ratios +=
        "| " + v + " | " + ranged(against_before(us_of("lat_p99_ns")), 3) +
        " | " + ranged(against_before(cpu_per_event), 3) + " | " +
        (w.joins ? ranged(against_before(us_of("join_p50_ns")), 3)
                 : std::string("–")) +
        " | " + ranged(storm, 3) + " | " + ranged(storm_cpu, 3) + " |\n";
    // Without trials of the earlier server storm.n is 0 and neither target is added. That is also
    // why these two calls pass no measured flag, unlike the ones below.
    if (w.clients == 10000 && w.streams == 1 && storm.n > 0) {
      ctx.results.add_target("W7", "10000-reader storm time, daemon / before",
                             "≤ 1.10", ranged(storm, 3), storm.median <= 1.10);
      ctx.results.add_target("W7", "10000-reader storm CPU, daemon / before",
                             "≤ 1.10", ranged(storm_cpu, 3),
                             storm_cpu.median <= 1.10);
    }
    ctx.results.add_target(
        "W7", "event latency p99, daemon / floor, " + v + " readers / commands",
        "≤ 1.20", ranged(p99, 3), p99.median <= 1.20, p99.n > 0);
    // 64 bytes for each of the 9,999 readers added after the base reading allow a growth of about
    // 625 kB in all.
    if (w.clients == 10000 && w.streams == 1) {
      spread rss = ctx.results.values("W7", v, "daemon", rss_per_client);
      ctx.results.add_target("W7", "daemon RSS per reader, 10000 readers",
                             "≤ 64 B", ranged(rss, 1) + " B", rss.median <= 64,
                             rss.n > 0);
    }
  }
  ctx.results.add_target("W7", "every reader byte-exact, daemon",
                         "in every trial",
                         exact ? "in " + std::to_string(exact_trials) + " of " +
                                     std::to_string(exact_trials)
                               : "readers short or wrong (see W7)",
                         exact, exact_trials > 0);

  // The limit both servers had (the trial's hard limit when lower).
  std::string nofile = "n/a";
  // The last sample with a value wins. Which one that is does not matter, since every W7 plan asks
  // for the same hard limit; the soft limit would not do, as one experiment lowers it.
  for (const sample& s : ctx.results.samples()) {
    if (s.workload == "W7" && s.m.count("server_nofile_hard") != 0)
      nofile = s.m.at("server_nofile_hard");
  }
  // The soft limit.
  std::string limit;
  // Each trial adds a line of its own. If there were none, limit stays empty and the section says
  // that it did not run.
  for (const sample* s : ctx.results.trials_of("W7", "soft limit", "daemon")) {
    limit +=
        "- started with soft " + fixed(field(s->m, "server_nofile_soft"), 0) +
        " / hard " + fixed(field(s->m, "server_nofile_hard"), 0) +
        ": soft limit " + fixed(field(s->m, "attached_nofile_soft"), 0) +
        " once the readers were attached; " + fixed(field(s->m, "served"), 0) +
        " of " + fixed(field(s->m, "clients"), 0) + " readers served, " +
        fixed(field(s->m, "complete"), 0) + " byte-exact to the end\n";
  }
  // The stalled requests.
  measure_fn join50 = us_of("join_p50_ns");
  measure_fn join99 = us_of("join_p99_ns");
  // The trial with 5,000 stalled requests is divided by the one without, so a result above 1 means
  // that the stalled requests slowed the joins.
  spread r50 =
      ctx.results.paired("W7", "stalled requests", "5000", "0", join50);
  spread r99 =
      ctx.results.paired("W7", "stalled requests", "5000", "0", join99);
  std::string stalled_table =
      "| stalled requests | join p50 µs | join p99 µs | joins | failures |\n"
      "|---|---|---|---|---|\n";
  for (const char* k : {"0", "5000"}) {
    stalled_table +=
        std::string("| ") + k + " | " +
        ranged(ctx.results.values("W7", "stalled requests", k, join50), 1) +
        " | " +
        ranged(ctx.results.values("W7", "stalled requests", k, join99), 1) +
        " | " +
        ranged(ctx.results.values(
                   "W7", "stalled requests", k,
                   [](const metrics& m) { return field(m, "joins"); }),
               0) +
        " | " +
        ranged(ctx.results.values(
                   "W7", "stalled requests", k,
                   [](const metrics& m) { return field(m, "failures"); }),
               0) +
        " |\n";
  }
  // The stopped readers, per reader: what is queued for it and what the
  // socket buffer caches grew by, from before the output began.
  auto per_stopped = [&](const char* stage, const char* what, double sign) {
    // stage, what and sign are copied because the function is used after this call has returned.
    // If the caches grow by 4,000 kB from the attached stage, each of the 20 stopped readers
    // accounts for 204,800 bytes.
    return [=](const metrics& m) {
      return sign *
             (field(m, std::string(stage) + "_" + what) -
              field(m, std::string("attached_") + what)) *
             1024 / static_cast<double>(stopped);
    };
  };
  auto queued = [&](const char* key) {
    return [=](const metrics& m) {
      return field(m, key) / static_cast<double>(stopped);
    };
  };
  auto stopped_val = [&](const measure_fn& f) {
    return ranged(ctx.results.values("W7", "stopped readers", "daemon", f), 0);
  };
  // The closed row has a written 0 for the queue, because a closed descriptor can no longer be
  // asked. Its cache growth is still measured, and shows what the kernel has not given back by
  // then.
  std::string stopped_table =
      "| stage | output queued per reader (FIONREAD), bytes | growth of the "
      "sk_buff and kmalloc caches per reader, bytes |\n|---|---|---|\n"
      "| filling, 0.5 s in, still subscribed | " +
      stopped_val(queued("stopped_queued_filling")) + " | " +
      stopped_val(per_stopped("filling", "skb_kb", 1)) +
      " |\n| dropped by the daemon, not yet closed | " +
      stopped_val(queued("stopped_queued_dropped")) + " | " +
      stopped_val(per_stopped("dropped", "skb_kb", 1)) +
      " |\n| closed by the reader | 0 | " +
      stopped_val(per_stopped("closed", "skb_kb", 1)) + " |\n";
  // Despite its name, kept holds how many stopped readers the daemon dropped, out of 20.
  spread kept = ctx.results.values(
      "W7", "stopped readers", "daemon",
      [](const metrics& m) { return field(m, "stopped_dropped"); });

  // Several figures in this text are written out rather than computed: the 5 ms between joins, the
  // 5000 stalled requests, the 10 readers that go on reading and their 2000 events a second. They
  // repeat values set in the plans above and must be changed along with them.
  ctx.results.add_section(
      table +
      "\nLatency runs from the command's write (the stamp in the event) to "
      "the reader's read, over every event of every reader. RSS per reader "
      "is the growth from one reader per command to all of them; CPU per "
      "delivered event is the server's CPU from then to its end over the "
      "events delivered; joins are a client joining command 0 every 5 ms "
      "while the readers read. The storm runs from one reader per command "
      "to every reader with its preamble, the readers connecting as fast as "
      "one thread can (the floor sends no preamble before the last has "
      "come); its CPU is the server's over that time. Both servers run with "
      "soft and hard RLIMIT_NOFILE " +
      nofile + ".\n\nRatios daemon / floor within each repetition:\n\n" +
      ratios +
      (ctx.run.before.empty()
           ? std::string()
           : "\nRatios daemon / before within each repetition:\n\n" +
                 before_ratios) +
      "\n#### The descriptor limit (10000 readers, " +
      std::to_string(events_of(limit_case) / 2) + " events)\n\n" +
      (limit.empty() ? std::string("- did not run\n") : limit) +
      "\n#### Joins among 5000 stalled requests (connections that send the "
      "start of a request and never end it), the daemon with and without "
      "them\n\n" +
      stalled_table + "\nWith / without, within each repetition: p50 " +
      ranged(r50, 3) + ", p99 " + ranged(r99, 3) +
      ".\n\n#### Readers that stop reading (" + std::to_string(stopped) +
      " beside 10 that read, on a command printing 2000 events of " +
      std::to_string(EVENT_SIZE) + " bytes a second)\n\n" + stopped_table +
      "\nStopped readers dropped: " + ranged(kept, 0) + " of " +
      std::to_string(stopped) +
      ". The daemon's close frees nothing: what it sent stays queued in the "
      "reader's socket, counted against the daemon's send buffer, until the "
      "reader reads or closes it.\n");
}

}  // namespace bench
