// bench_load idle: readers that never read again after their preamble,
// attached in stages; see load.cc.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "load.h"

namespace load {

// Grows one set of open connections to each stage count in turn and closes them only after the
// last stage, so every stage is announced with all earlier connections still held.
int run_idle(const options& o) {
  std::int64_t give_up =
      bench::now_ns() + std::int64_t{o.deadline_ms} * 1'000'000;
  std::vector<int> fds;
  std::size_t failed = 0;
  for (std::size_t count : o.stage_counts) {
    // Counts are totals: 10 then 50 attaches 40 more.
    while (fds.size() < count) {
      std::string request = o.request;
      std::size_t at = request.find("{i}");
      if (at != std::string::npos)
        request.replace(at, 3, std::to_string(fds.size()));
      int fd = attach(o, request);
      if (bench::read_preamble(fd, give_up).empty()) ++failed;
      // Kept even without a preamble, so the loop still advances and the attached figure includes
      // the failed ones.
      fds.push_back(fd);
    }
    stage(std::to_string(count));
  }
  for (int fd : fds) (void)close(fd);
  std::printf("result attached=%zu failed=%zu\n", fds.size(), failed);
  return 0;
}

}  // namespace load
