// The suite's record and report: every trial's sample, the statistics
// taken over them, the targets and the markdown sections, and the writing
// of results.md and raw.tsv.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "trial.h"

namespace bench {

struct sample {
  std::string workload;
  std::string variant;
  std::string contender;
  int rep;
  metrics m;
};

// The median with the smallest and largest value.
struct spread {
  double median = NAN;
  double lo = NAN;
  double hi = NAN;
  std::size_t n = 0;
};
spread stats(std::vector<double> v);

using measure_fn = std::function<double(const metrics&)>;

struct target_row {
  std::string workload;
  std::string measure;
  std::string target;
  std::string result;
  std::string verdict;
};

// Everything the workloads measured and will say about it.
class record {
 public:
  void add(sample s) { samples_.push_back(std::move(s)); }
  const sample& last() const { return samples_.back(); }
  const std::vector<sample>& samples() const { return samples_; }

  // The samples of one contender that completed without error.
  std::vector<const sample*> trials_of(const std::string& workload,
                                       const std::string& variant,
                                       const std::string& contender) const;
  spread values(const std::string& workload, const std::string& variant,
                const std::string& contender, const measure_fn& f) const;
  // a / b within each repetition that both completed.
  spread paired(const std::string& workload, const std::string& variant,
                const std::string& a, const std::string& b,
                const measure_fn& f) const;
  // a / the least of `others` within each repetition that all completed.
  spread paired_least(const std::string& workload, const std::string& variant,
                      const std::string& a,
                      const std::vector<std::string>& others,
                      const measure_fn& f) const;
  // "R of R (A attempts)": every sample, failed ones too.
  std::string attempts_of(const std::string& workload,
                          const std::string& variant,
                          const std::string& contender) const;

  void add_target(const std::string& workload, const std::string& measure,
                  const std::string& target, const std::string& result,
                  bool met, bool measured = true);
  void add_target_row(target_row row) { targets_.push_back(std::move(row)); }
  void add_section(std::string markdown) {
    sections_.push_back(std::move(markdown));
  }
  void note_load(const std::string& workload, const std::string& load) {
    workload_loads_.push_back(workload + " " + load);
  }

  // Writes `out`/raw.tsv and `out`/results.md.
  void write(const std::string& out, const std::string& daemon,
             const std::string& reproduce, const std::string& load_before,
             const std::string& load_after, double minutes) const;

 private:
  std::vector<sample> samples_;
  std::vector<target_row> targets_;
  std::vector<std::string> sections_;
  std::vector<std::string> workload_loads_;
};

// Formatting: a fixed number of digits ("n/a" for NaN), a spread as
// "median (lo–hi, n=N)", and a spread far below one as "1/x (...)".
std::string fixed(double x, int digits);
std::string ranged(const spread& s, int digits);
std::string inverse(const spread& s);

// The machine's load average, "1, 5, 15".
std::string loadavg();

}  // namespace bench
