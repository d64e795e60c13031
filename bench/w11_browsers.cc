// W11, browsers: 100, 1,000 and 10,000 event-stream clients of one source
// of small events, by three paths side by side in each repetition: nginx in
// front of the gateway, lighttpd running one CGI program per browser, and
// daemon clients with nothing in front (the floor). Per path: memory and
// processes per browser above idle, and event latency.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {
namespace {

constexpr std::size_t WANTED = 10000;
constexpr const char* PATHS[] = {"gateway", "cgi", "direct"};
// Small events at a steady rate: 10 a second for 4 s, to every browser.
constexpr double RATE = 10;
constexpr std::uint32_t EVENTS = 40;
constexpr std::size_t EVENT_SIZE = 64;
constexpr unsigned long NOFILE = 65536;
// Browsers arrive 5,000 a second, on every path. All at once (as fast as
// one thread connects, 20,000 a second) the gateway's backlog of 4096
// overflows before 10,000 are in, and nginx answers the rest 502 at once.
constexpr long ARRIVAL_US = 200;

// 100, 1,000 and 10,000 browsers; the last as many as one gateway process
// can hold where the hard descriptor limit is lower than 10,000 browsers
// need (two descriptors each, and a few of its own) and cannot be raised.
std::vector<std::size_t> counts() {
  rlimit limit{};
  std::size_t top = WANTED;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max < NOFILE) {
    rlimit raised{NOFILE, NOFILE};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      top =
          std::min<std::size_t>(WANTED, (limit.rlim_max - 200) / 2 / 100 * 100);
    } else {
      (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  return {100, 1000, top};
}

std::string source_command(const context& ctx) {
  return ctx.run.gen + " rate --cgi --id 0 --rate " + fixed(RATE, 0) +
         " --events " + std::to_string(EVENTS) + " --size " +
         std::to_string(EVENT_SIZE) + " --gate " + GATE + " --hold " + HOLD +
         " --max-seconds 240";
}

trial_plan path_plan(const context& ctx, const std::string& path,
                     std::size_t browsers, long arrival_us) {
  trial_plan plan;
  plan.server = {BENCH_W11_PATH, path,         ctx.run.daemon,
                 BENCH_GATEWAY,  BENCH_CLIENT, source_command(ctx)};
  plan.server_nofile_soft = NOFILE;
  plan.server_nofile_hard = NOFILE;
  plan.group_memory = true;
  load_args load(ctx, "scale");
  load.clients(browsers)
      .option("--events", EVENTS)
      .option("--event-size", EVENT_SIZE)
      .option("--attach-every-us", std::to_string(arrival_us))
      .gate()
      .stages();
  if (path == "direct") {
    load.request("exec '/etc/brindlecaster/sources/bench'")
        .option("--first", "cgi");
  } else {
    // HTTP/1.0, so that the body comes as it is, not in chunks.
    load.request(std::string("GET ") +
                 (path == "gateway" ? "/events/bench" : "/events.cgi") +
                 " HTTP/1.0\r\nHost: localhost\r\n\r\n")
        .option("--path", "/run/w11/front.sock")
        .option("--first", "http");
  }
  plan.load = load.argv();
  plan.deadline_s = 240;
  return plan;
}

// Sums a group field over the names that match `want` (all when empty).
double group_sum(const metrics& m, const std::string& stage,
                 const std::string& kind,
                 const std::vector<std::string>& want) {
  const std::string prefix = stage + "_" + kind + "_";
  double total = 0;
  for (const auto& [key, value] : m) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string name = key.substr(prefix.size());
    bool wanted = want.empty();
    for (const std::string& w : want) wanted = wanted || name == w;
    if (wanted) total += std::strtod(value.c_str(), nullptr);
  }
  return total;
}

// Per browser above idle: from one browser (base) to all (attached).
measure_fn per_browser(const std::string& kind,
                       const std::vector<std::string>& want, double scale) {
  return [=](const metrics& m) {
    const double added = field(m, "clients") - 1;
    return (group_sum(m, "attached", kind, want) -
            group_sum(m, "base", kind, want)) *
           scale / added;
  };
}

// "fewest complete of N, in K of R trials all": every repetition counts.
struct served_count {
  std::string text = "–";
  bool all = false;
};
served_count served_of(const record& results, const std::string& v,
                       const char* path) {
  served_count out;
  double fewest = -1;
  double clients = 0;
  int trials = 0;
  int whole = 0;
  for (const sample* s : results.trials_of("W11", v, path)) {
    const double complete = field(s->m, "complete");
    clients = field(s->m, "clients");
    fewest = fewest < 0 ? complete : std::min(fewest, complete);
    ++trials;
    whole += complete == clients;
  }
  if (trials == 0) return out;
  out.all = whole == trials;
  out.text = "at least " + fixed(fewest, 0) + " of " + fixed(clients, 0) +
             "; all in " + std::to_string(whole) + " of " +
             std::to_string(trials) + " trials";
  return out;
}

double us(const metrics& m, const char* key) { return field(m, key) / 1e3; }
measure_fn us_of(const char* key) {
  return [key](const metrics& m) { return us(m, key); };
}

}  // namespace

void w11_browsers(context& ctx) {
  std::fprintf(stderr, "W11 browsers: gateway, CGI and direct clients\n");
  const std::vector<std::size_t> sizes = counts();
  const int n = ctx.reps(3);
  for (int rep = 0; rep < n; ++rep) {
    for (std::size_t browsers : sizes) {
      // Rotated one further each repetition, as the suite's contenders.
      for (std::size_t i = 0; i < std::size(PATHS); ++i) {
        const std::string path =
            PATHS[(i + static_cast<std::size_t>(rep)) % std::size(PATHS)];
        run(ctx, "W11", std::to_string(browsers), path, rep,
            path_plan(ctx, path, browsers, ARRIVAL_US));
      }
    }
    // The largest crowd all at once, as fast as one thread connects: what
    // a reconnect storm after a restart looks like to the gateway.
    run(ctx, "W11", std::to_string(sizes.back()) + " at once", "gateway", rep,
        path_plan(ctx, "gateway", sizes.back(), 0));
  }

  // The gateway and the daemon by RSS, as the target counts them; every
  // process of the path by Pss, since a thousand copies of one program share
  // most of their pages.
  const std::vector<std::string> core = {"brindlecaster", "brindlecaster-h"};
  const measure_fn core_rss = per_browser("rss_kb", core, 1024);
  const measure_fn all_pss = per_browser("pss_kb", {}, 1024);
  const measure_fn procs = per_browser("procs", {}, 1);
  std::string table =
      "### W11 browsers: event-stream clients of one source of " +
      std::to_string(EVENT_SIZE) + "-byte events, " + fixed(RATE, 0) +
      " a second for " + std::to_string(EVENTS) +
      " events, by three paths: nginx to the gateway, lighttpd's CGI "
      "program (one brindlecaster-client per browser), daemon clients "
      "(direct); browsers arriving one every " +
      std::to_string(ARRIVAL_US) +
      " µs\n\n"
      "| browsers | path | served whole | gateway + daemon RSS per browser B "
      "| every process's Pss per browser B | processes per browser | "
      "latency p50 µs | p99 µs | max µs |\n"
      "|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t browsers : sizes) {
    const std::string v = std::to_string(browsers);
    for (const char* path : PATHS) {
      const std::string served = served_of(ctx.results, v, path).text;
      auto val = [&](const measure_fn& f, int digits) {
        return ranged(ctx.results.values("W11", v, path, f), digits);
      };
      table += "| " + v + " | " + path + " | " + served + " | " +
               val(core_rss, 0) + " | " + val(all_pss, 0) + " | " +
               val(procs, 3) + " | " + val(us_of("lat_p50_ns"), 0) + " | " +
               val(us_of("lat_p99_ns"), 0) + " | " +
               val(us_of("lat_max_ns"), 0) + " |\n";
    }
  }
  table +=
      "\nA failed trial shows as \"–\" (its error is in raw.tsv). Idle is "
      "one browser attached; the source runs in both.\n";
  const std::string storm = std::to_string(sizes.back()) + " at once";
  table +=
      "\nThe same " + std::to_string(sizes.back()) +
      " browsers through the gateway arriving at once (as fast as one "
      "thread connects): served whole " +
      served_of(ctx.results, storm, "gateway").text + "; latency p99 " +
      ranged(ctx.results.values("W11", storm, "gateway", us_of("lat_p99_ns")),
             0) +
      " µs. Those not served got 502 from nginx: the gateway's listen "
      "backlog was full.\n";
  if (sizes.back() < WANTED) {
    table += "\nThe largest crowd is " + std::to_string(sizes.back()) +
             ", not 10000: the hard descriptor limit here (" +
             std::to_string(2 * sizes.back() + 200) +
             " or a little more) cannot be raised, and the gateway holds two "
             "descriptors per browser.\n";
  }
  ctx.results.add_section(table);

  const std::string big = std::to_string(sizes.back());
  const served_count served = served_of(ctx.results, big, "gateway");
  ctx.results.add_target(
      "W11", big + " browsers through the gateway, every whole event",
      "all, in every trial", served.text, served.all, served.text != "–");
  for (const std::string& v : {std::string("1000"), big}) {
    spread rss = ctx.results.values("W11", v, "gateway", core_rss);
    ctx.results.add_target(
        "W11", "gateway + daemon RSS per browser, " + v + " browsers",
        "≤ 16 KiB", ranged(rss, 0) + " B", rss.median <= 16384, rss.n > 0);
    spread p = ctx.results.values("W11", v, "gateway", procs);
    ctx.results.add_target("W11", "processes per browser, gateway, " + v,
                           "none", ranged(p, 3), p.median<0.01, p.n> 0);
  }
  spread p99 = ctx.results.paired("W11", "1000", "gateway", "direct",
                                  us_of("lat_p99_ns"));
  ctx.results.add_target("W11",
                         "event latency p99 at 1000, gateway / direct client",
                         "≤ 2", ranged(p99, 3), p99.median <= 2, p99.n > 0);
}

}  // namespace bench
