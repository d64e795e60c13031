// One trial: one contender serving one load, in a mount namespace of its
// own, with the CPU of every process it started counted.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bench {

// Gates inside the trial's private /run. The load client owns GATE (its
// readers are attached before it lets the output begin); the trial owns HOLD
// and QUIET and lets both go only after the server has been reaped, so that
// commands outlive it and are reaped, and counted, by the trial.
inline constexpr char GATE[] = "/run/bench/gate";
inline constexpr char HOLD[] = "/run/bench/hold";
inline constexpr char QUIET[] = "/run/bench/quiet";
// Held by the load client until every reader has connected (see served).
inline constexpr char CONNECTED[] = "/run/bench/connected";

inline constexpr unsigned long NOFILE_HIGH = 1 << 17;

struct trial_plan {
  std::vector<std::string> server;  // the contender's argv
  std::vector<std::string> load;    // the load client's argv
  bool server_exits = false;        // ends by itself once its work is done
  // The trial and the load client run with RLIMIT_NOFILE at NOFILE_HIGH,
  // soft and hard, or at the hard limit they were given when that is lower;
  // so does the server unless these are set, within the same bounds (a
  // server that raises its own soft limit shows it at each stage).
  unsigned long server_nofile_soft = 0;
  unsigned long server_nofile_hard = 0;
  int hogs = 0;  // busy processes to start alongside
  // CPUs to pin the server to and the load client to; empty: anywhere.
  std::vector<int> server_cpus;
  std::vector<int> load_cpus;
  int deadline_s = 120;
  // Runs the server as SERVICE_UID holding CAP_SETUID and CAP_SETGID, as
  // the packaged unit does, with the commands' group made known: the
  // daemon then gives each stream's command a uid of its own.
  bool server_as_service = false;
  // At each stage, also every process in the server's process group, by
  // name: <stage>_procs_NAME, _rss_kb_NAME and _pss_kb_NAME (a server that
  // starts helpers, such as a web server and a gateway, in front of it).
  bool group_memory = false;
};

// The uid and gid of a server run as the service, and the gid its
// commands' group gets in the trial.
inline constexpr unsigned SERVICE_UID = 61040;
inline constexpr unsigned COMMAND_GROUP_GID = 81919;

// What a trial measured, as text: the load client's result fields, and
//   server_cpu_ns   the server process and every descendant it waited for
//   command_cpu_ns  every other descendant (commands that outlived it)
//   reader_cpu_ns   the load client
//   <stage>_rss_kb, _anon_kb, _avail_kb, _slab_kb, _skb_kb   at each stage
//   <stage>_t_ns, _cpu_ns   when the stage was reached, the server's CPU
//   <stage>_nofile_soft   the server's soft RLIMIT_NOFILE at each stage
// or "error" with what went wrong.
using metrics = std::map<std::string, std::string>;

metrics run_trial(const trial_plan& plan);

// A field as a number; 0 when it is absent.
double field(const metrics& m, const std::string& key);

}  // namespace bench
