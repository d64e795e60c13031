// The record of the suite's trials and the writing of its report; see
// report.h.
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

// Reduces the recorded trials to medians with their extremes, and writes them out raw as a table
// and in summary as a Markdown report. The query methods pick trials by workload, variant and
// contender, leave out those with an error, and pass one number per trial or per repetition to the
// shared statistics; the formatters turn the resulting spread into report text. Target rows have
// to be added before the report is written, since writing only prints what the record holds by
// then.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A file that cannot be opened inserts nothing, which leaves the result empty.
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Returns what the command prints on standard output, without trailing newlines. A line longer
// than the buffer arrives in pieces that are joined again; a pipe that cannot be opened gives an
// empty string, and the exit status has no effect on the result.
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

}  // namespace

// Takes its argument by value because it sorts it. For an even count the median is the mean of the
// middle two: 9, 1, 4, 2 sorts to 1, 2, 4, 9 and gives (2 + 4) / 2 = 3. With no values only n is
// set here.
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

// The pointers lead into samples_, so they are for use before the record changes again.
std::vector<const sample*> record::trials_of(
    const std::string& workload, const std::string& variant,
    const std::string& contender) const {
  std::vector<const sample*> out;
  for (const sample& s : samples_) {
    if (s.workload == workload && s.variant == variant &&
        s.contender == contender && s.m.count("error") == 0) {
      out.push_back(&s);
    }
  }
  return out;
}

spread record::values(const std::string& workload, const std::string& variant,
                      const std::string& contender, const measure_fn& f) const {
  std::vector<double> v;
  for (const sample* s : trials_of(workload, variant, contender))
    v.push_back(f(s->m));
  return stats(v);
}

// Divides within each repetition first and takes the median of the ratios afterwards. With a at 10
// and 30 and b at 5 and 10, the ratios are 2 and 3 and the median 2.5. A repetition where b has no
// errorless trial or measures zero adds no ratio, so n can be below the number of trials.
spread record::paired(const std::string& workload, const std::string& variant,
                      const std::string& a, const std::string& b,
                      const measure_fn& f) const {
  std::vector<double> ratios;
  for (const sample* x : trials_of(workload, variant, a)) {
    for (const sample* y : trials_of(workload, variant, b)) {
      if (x->rep == y->rep && f(y->m) != 0) ratios.push_back(f(x->m) / f(y->m));
    }
  }
  return stats(ratios);
}

// Compares a with the smallest value among the others in the same repetition: 12 against 10 and 8
// gives 12 / 8 = 1.5.
spread record::paired_least(const std::string& workload,
                            const std::string& variant, const std::string& a,
                            const std::vector<std::string>& others,
                            const measure_fn& f) const {
  std::vector<double> ratios;
  for (const sample* x : trials_of(workload, variant, a)) {
    double least = INFINITY;
    std::size_t found = 0;
    for (const std::string& b : others) {
      for (const sample* y : trials_of(workload, variant, b)) {
        if (y->rep != x->rep) continue;
        least = std::min(least, f(y->m));
        ++found;
      }
    }
    // A repetition where one of the others failed is left out, since its minimum would come from
    // fewer contenders than in the rest.
    if (found == others.size() && least > 0) ratios.push_back(f(x->m) / least);
  }
  return stats(ratios);
}

// Goes through samples_ directly, because trials_of would hide the failed trials that this has to
// count. Three trials with 1, 1 and 3 attempts, one of them with an error, read "2 of 3 (5
// attempts)".
std::string record::attempts_of(const std::string& workload,
                                const std::string& variant,
                                const std::string& contender) const {
  std::size_t reps_run = 0;
  std::size_t whole = 0;
  double attempts = 0;
  for (const sample& s : samples_) {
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

void record::add_target(const std::string& workload, const std::string& measure,
                        const std::string& target, const std::string& result,
                        bool met, bool measured) {
  // Whether it was measured is tested first, so met has no effect on an unmeasured target.
  targets_.push_back({workload, measure, target, result,
                      !measured ? "not measured"
                      : met     ? "met"
                                : "**missed**"});
}

void record::write(const std::string& out, const std::string& daemon,
                   const std::string& reproduce, const std::string& load_before,
                   const std::string& load_after, double minutes) const {
  std::ofstream raw(out + "/raw.tsv");
  raw << "workload\tvariant\tcontender\trep\tmeasurements\n";
  // Failed trials are written here too, with their error among the measurements, which share one
  // column as key=value pairs separated by spaces.
  for (const sample& s : samples_) {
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
  // MemTotal is in KiB, so dividing by 1048576 gives GiB: 16777216 becomes 16.0.
  md << "- machine: " << sysconf(_SC_NPROCESSORS_ONLN) << " cores, "
     << command_output("uname -sr") << ", "
     << command_output(
            "awk '/MemTotal/ {printf \"%.1f GiB\", $2/1048576}' /proc/meminfo")
     << "\n";
  md << "- daemon: " << daemon << "\n";
  // The macro has to be a string literal, as it is joined to its neighbours at compile time. When
  // git fails its message is discarded and the field stays empty.
  md << "- commit: "
     << command_output("git -C " BENCH_SOURCE_DIR
                       " rev-parse --short HEAD 2>/dev/null")
     << "\n";
  md << "- load average before (1, 5, 15 min): " << load_before << "\n";
  md << "- load average after: " << load_after << "\n";
  md << "- duration: " << fixed(minutes, 1) << " min\n";
  md << "- reproduce: `" << reproduce << "`\n\n";
  md << "- load average as each workload began: ";
  for (std::size_t i = 0; i < workload_loads_.size(); ++i)
    md << (i == 0 ? "" : "; ") << workload_loads_[i];
  md << "\n\n";
  md << "Contenders: **daemon** is brindlecaster from the bench build; "
        "**floor** is bench_floor, which makes only the hot path's system "
        "calls (one epoll_wait for one event, one read of at most 1024 "
        "bytes, one write per client of that command; client sockets "
        "non-blocking with the daemon's CLIENT_SEND_BUFFER; for joins: "
        "accept, read the request to its end, write the held preamble, "
        "close); **floor64k** is the same floor reading at most 65536 bytes "
        "at a time; **socat** is `socat "
        "UNIX-LISTEN:/var/run/brindlecaster.sock,fork EXEC:<command>`, one "
        "command per client; **ncat** (where installed) is `<command> | ncat "
        "-l -k --send-only -U /var/run/brindlecaster.sock`, one command for "
        "every client, started once every client has connected; **before** "
        "(when given) is the daemon built from an earlier commit. Each trial "
        "runs in a mount namespace of its "
        "own with a tmpfs over /run. Server CPU is the server process and "
        "every descendant it waited for (for socat that includes its "
        "commands); commands CPU is every other descendant, reaped by "
        "the "
        "trial as a subreaper; readers (bench_load) are counted apart.\n\n";
  md << "Medians of the repetitions, with the smallest and largest in "
        "parentheses. Ratios are taken between contenders within the same "
        "repetition.\n\n";
  md << "## Targets\n\n| workload | measure | target | measured | verdict |\n"
        "|---|---|---|---|---|\n";
  for (const target_row& t : targets_) {
    md << "| " << t.workload << " | " << t.measure << " | " << t.target << " | "
       << t.result << " | " << t.verdict << " |\n";
  }
  md << "\n## Details\n\n";
  for (const std::string& s : sections_) md << s << "\n";
  md << "![W1 delivered MiB/s against N](w1_fanout.png)\n";
}

std::string fixed(double x, int digits) {
  if (std::isnan(x)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, x);
  return text;
}

// A median of 2 between 1 and 4 over three values, at one digit, reads "2.0 (1.0–4.0, n=3)".
std::string ranged(const spread& s, int digits) {
  return fixed(s.median, digits) + " (" + fixed(s.lo, digits) + "–" +
         fixed(s.hi, digits) + ", n=" + std::to_string(s.n) + ")";
}

// Shows ratios below one as fractions: 0.25 becomes "1/4.0". The ends keep their order, so 0.2 to
// 0.5 reads "1/5.0–1/2.0". Zero has no inverse and prints as n/a, like NaN.
std::string inverse(const spread& s) {
  auto one_over = [](double x) {
    return std::isnan(x) || x == 0 ? std::string("n/a")
                                   : "1/" + fixed(1 / x, 1);
  };
  return one_over(s.median) + " (" + one_over(s.lo) + "–" + one_over(s.hi) +
         ", n=" + std::to_string(s.n) + ")";
}

std::string loadavg() {
  // Only the first three words are averages that the report wants; the rest of the line is left
  // unread.
  std::istringstream words(read_file("/proc/loadavg"));
  std::string a, b, c;
  words >> a >> b >> c;
  return a + ", " + b + ", " + c;
}

}  // namespace bench
