// What the soak and fault tests read about the daemon beyond the harness's
// verbs: its CPU time, its resident memory, and the processes still in its
// process group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

// User plus system CPU time of `pid` in clock ticks (utime + stime of
// /proc/PID/stat); none when the process is gone.
std::optional<std::uint64_t> cpu_ticks(pid_t pid);

// VmRSS of `pid` in KiB; none when the process is gone.
std::optional<std::uint64_t> resident_kib(pid_t pid);

// One process of a process group, as /proc/PID/stat shows it.
struct group_member {
  pid_t pid;
  pid_t parent;
  char state;
  std::string name;
};

// Every process whose process group is `pgid`, the group leader included.
// The daemon leads its own group and its commands stay in it, so this
// finds commands whose shell has gone as well.
std::vector<group_member> process_group(pid_t pgid);

// The group's members other than `leader` that still run, and the zombies
// whose parent is `leader`: what a daemon that ignores SIGCHLD and whose
// commands have all ended must not have.
std::vector<group_member> leftovers(pid_t leader);

// "pid name state" for each member, for failure messages.
std::string describe(const std::vector<group_member>& members);

}  // namespace soak

namespace soak {

// Names each case of a table by its `name` field, for
// INSTANTIATE_TEST_SUITE_P.
struct case_name {
  template <class Info>
  std::string operator()(const Info& param_info) const {
    return param_info.param.name;
  }
};

}  // namespace soak
