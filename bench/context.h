// What every workload of the suite is given: the programs it runs, the
// scale of its repetitions, where it writes, and the record it adds to;
// with the helpers that run trials and build the load client's arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "report.h"
#include "trial.h"

namespace bench {

struct programs {
  std::string daemon = BENCH_DAEMON;  // --daemon replaces it
  std::string before;                 // --before: an earlier daemon, or ""
  std::string floor = BENCH_FLOOR;
  std::string gen = BENCH_GEN;
  std::string load = BENCH_LOAD;
  std::string boundary = BENCH_BOUNDARY;
  std::string fanout = BENCH_FANOUT;
  std::string socat = "/usr/bin/socat";
  std::string ncat = "/usr/bin/ncat";  // a peer only where it is installed
};

struct context {
  programs run;
  double reps_scale = 1.0;
  std::string out_dir;
  record results;

  // `base` repetitions scaled by --reps-scale, at least one.
  int reps(int base) const;
};

// floor64k is the floor reading up to 65536 bytes at a time; ncat is
// `ncat -l -k --send-only -U` fed by one command, which sends each read to
// every connected client.
enum class who { daemon, before, floor, floor64k, socat, ncat };
const char* name_of(who c);
// Whether ncat is installed (the peers that are not are left out).
bool have_ncat(const context& ctx);

// Runs one trial and records it as a sample.
const sample& run(context& ctx, const std::string& workload,
                  const std::string& variant, const std::string& contender,
                  int rep, const trial_plan& plan);

// A fan-out trial whose wall time counts only when every reader received
// everything. A reader descheduled for a few milliseconds while a fast
// server fills its socket is dropped (W6 measures how often); such a trial
// is run again, up to three times, and the attempts are reported.
void run_complete(context& ctx, const std::string& workload,
                  const std::string& variant, const std::string& contender,
                  int rep, const trial_plan& plan);

// How a contender is set up to serve one command. The daemon and the floor
// run the request through /bin/sh; socat runs its one fixed command per
// client; ncat runs one command from the start and sends its output to
// whoever is connected. Commands of the daemon and of the floor wait at
// HOLD before they exit, so that they are reaped by the trial and counted
// (ncat's too, which the shell that runs its pipe leaves to the trial);
// socat reaps its own.
struct served {
  std::vector<std::string> server;
  std::string request;
  bool exits;
  // For ncat: a gate the load client holds until every reader is connected
  // (--connected-gate), at which the command waits before its preamble,
  // since ncat sends what it reads only to the clients it has by then.
  std::string connected_gate;
};
using command_fn = std::function<std::string(bool hold)>;
served serve(const context& ctx, who c, const std::string& floor_mode,
             std::size_t clients, const command_fn& command);

// The fast generator's command line.
std::string fast_command(const context& ctx, unsigned id, std::uint64_t bytes,
                         const char* gate, bool hold);

// The order of the contenders in repetition `rep`: rotated one further each
// time, so that drift in the machine's state spreads evenly.
std::vector<who> rotated(std::vector<who> order, int rep);

// The load client's command line, one option at a time.
class load_args {
 public:
  load_args(const context& ctx, const char* mode);
  load_args& request(const std::string& text);
  load_args& clients(std::size_t n);
  load_args& threads(std::size_t n);
  load_args& gate(const char* path = GATE);
  // The whole stream each reader must receive.
  load_args& expect(const stream_digest& digest);
  load_args& expect_bytes(std::uint64_t bytes);
  load_args& stages();
  load_args& flag(const std::string& name);
  load_args& option(const std::string& name, const std::string& value);
  load_args& option(const std::string& name, std::uint64_t value);
  std::vector<std::string> argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
};

// Measures in milliseconds.
double cpu_ms(const metrics& m, const char* key);
measure_fn cpu_of(const char* key);
double wall_ms(const metrics& m);
double total_cpu_ms(const metrics& m);

}  // namespace bench
