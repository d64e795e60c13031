// What the tests learn about processes from outside: exit statuses, and
// /proc (descriptors, children, signal masks, states, CPU time, memory,
// process groups).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/timing.h"

namespace harness {

// How a process ended, or that it has not (yet).
struct exit_status {
  enum kind_t { RUNNING, EXITED, SIGNALED };
  kind_t kind = RUNNING;
  int value = 0;  // the exit code or the signal number

  static exit_status code(int value) { return {EXITED, value}; }
  static exit_status signal(int number) { return {SIGNALED, number}; }
  static exit_status from_wait(int wait_status);

  bool operator==(const exit_status&) const = default;
};
std::string describe(const exit_status& status);
// For GoogleTest's messages.
void PrintTo(const exit_status& status, std::ostream* out);

// Descriptor numbers open in `pid`, ascending.
std::vector<int> open_fds(pid_t pid);
// Processes whose parent is `pid`, and all processes below it.
std::vector<pid_t> children_of(pid_t pid);
std::vector<pid_t> descendants_of(pid_t pid);

// One field of /proc/PID/status ("SigBlk", "PPid", ...), without the name.
std::optional<std::string> status_field(pid_t pid, std::string_view name);
// A signal-set field of /proc/PID/status ("SigBlk", "SigIgn", "SigCgt") as
// a bit set where bit (n - 1) stands for signal n.
std::optional<std::uint64_t> signal_field(pid_t pid, std::string_view name);
// The bit set of a list of signals, as signal_field gives it.
std::uint64_t signal_bits(std::initializer_list<int> signals);
// Names the signals of a bit set, for messages: "HUP USR1".
std::string signal_names(std::uint64_t bits);

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), none when the
// process is gone.
std::optional<char> process_state(pid_t pid);
// True while `pid` exists and is not a zombie.
bool process_alive(pid_t pid);
// Waits until `pid` no longer runs (gone, or a zombie).
bool wait_process_ended(pid_t pid, deadline limit = deadline());

// Waits for a process that is or will become this process's child (the
// harness is a child subreaper, so orphaned descendants of a daemon come to
// it) and reaps it. RUNNING when the deadline passed first.
exit_status reap_child(pid_t pid, deadline limit = deadline());

// Kills every remaining child of this process, and what is reparented to
// it in turn, and reaps them.
void kill_descendants();

// What the daemon's soak and fault tests read beside that: CPU time and
// resident memory, and the processes still in its process group.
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

// Raises this process's own soft descriptor limit to its hard one, for
// tests that hold thousands of clients; false when the hard limit is below
// `needed` or the limit cannot be set.
bool raise_own_fd_limit(std::size_t needed);

// "pid name state" for each member, for failure messages.
std::string describe(const std::vector<group_member>& members);

// A byte string made printable for a failure message, where it stands
// between double quotes: escapes (the quote too), and at most `limit`
// bytes shown. The one way the tests show bytes.
std::string printable(std::string_view bytes, std::size_t limit = 400);
// Where two byte strings first differ, with their sizes and a little of
// each from there; empty when they are equal. For outputs too large to
// show whole.
std::string first_difference(std::string_view got, std::string_view want);

}  // namespace harness
