// Exit statuses and what /proc tells about a process.
#include "harness/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace harness {

namespace {

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Every numeric entry of a /proc directory.
std::vector<long> numeric_entries(const std::string& path) {
  std::vector<long> numbers;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return numbers;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(entry->d_name, &end, 10);
    // strtol accepts a numeric prefix, so both ends are checked: "self" and ".." move `end`
    // nowhere, a name such as "12a" leaves it short of the terminator, and only "12" passes.
    if (end != entry->d_name && *end == '\0') numbers.push_back(value);
  }
  closedir(dir);
  // readdir promises no order; open_fds relies on this sort for its ascending result.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The parent of every process on the system, from /proc/PID/stat.
std::map<pid_t, pid_t> parents() {
  // Keyed by child, since a process has one parent but a parent may have many children. The
  // entries are read one after another, so the map is no atomic snapshot.
  std::map<pid_t, pid_t> result;
  for (long pid : numeric_entries("/proc")) {
    std::ifstream in(proc_path(static_cast<pid_t>(pid), "stat"));
    std::string line;
    // A process may exit between the listing and this read; it is then left out.
    if (!std::getline(in, line)) continue;
    // "PID (COMM) STATE PPID ...": COMM may hold anything, so look after
    // its last parenthesis.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "7 (a) b) S 1 7" the rest is " S 1 7", which gives state 'S' and parent 1.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) result[static_cast<pid_t>(pid)] = parent;
  }
  return result;
}

// The fields of /proc/PID/stat after the command name, which may itself
// hold spaces and parentheses, with the name.
std::optional<std::vector<std::string>> stat_fields(pid_t pid,
                                                    std::string* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) {
    return std::nullopt;
  }
  // First opening to last closing parenthesis: "7 (a) b) S 1 7" gives the name "a) b".
  if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  // Indexes count from the state: 0 is the state, 1 the parent, 2 the process group. Callers must
  // check the size before indexing.
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The abbreviation carries no "SIG" prefix ("KILL"), so describe adds it while signal_names prints
// it bare. Numbers without an abbreviation give "?".
const char* signal_name(int number) {
  const char* name = sigabbrev_np(number);
  return name != nullptr ? name : "?";
}

}  // namespace

// A wait status that is neither an exit nor a death by signal, such as a stop, falls through to
// the default, RUNNING.
exit_status exit_status::from_wait(int wait_status) {
  if (WIFEXITED(wait_status)) return code(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return signal(WTERMSIG(wait_status));
  return {};
}

std::string describe(const exit_status& status) {
  switch (status.kind) {
    case exit_status::RUNNING:
      return "still running";
    case exit_status::EXITED:
      return "exited with status " + std::to_string(status.value);
    case exit_status::SIGNALED:
      return std::string("killed by SIG") + signal_name(status.value);
  }
  return "?";
}

void PrintTo(const exit_status& status, std::ostream* out) {
  *out << describe(status);
}

// Empty also when the directory cannot be opened, as for a process that is gone. Asked about the
// calling process, it includes the descriptor that the scan itself holds open.
std::vector<int> open_fds(pid_t pid) {
  std::vector<int> fds;
  for (long fd : numeric_entries(proc_path(pid, "fd"))) {
    fds.push_back(static_cast<int>(fd));
  }
  return fds;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> result;
  for (auto [child, parent] : parents()) {
    if (parent == pid) result.push_back(child);
  }
  return result;
}

std::vector<pid_t> descendants_of(pid_t pid) {
  // One table serves the whole walk, so a process forked after this point is not found. `pid`
  // itself is never added as the starting point, only what lies below it.
  auto all = parents();
  std::vector<pid_t> result;
  std::vector<pid_t> frontier{pid};
  while (!frontier.empty()) {
    pid_t next = frontier.back();
    frontier.pop_back();
    for (auto [child, parent] : all) {
      if (parent == next) {
        result.push_back(child);
        frontier.push_back(child);
      }
    }
  }
  // The frontier is a stack, so the walk finds processes depth first rather than in pid order.
  std::sort(result.begin(), result.end());
  return result;
}

std::optional<std::string> status_field(pid_t pid, std::string_view name) {
  std::ifstream in(proc_path(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so that asking for "Sig" does not match "SigBlk:".
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      auto start = line.find_first_not_of(" \t", name.size() + 1);
      // A field that is present but blank gives an empty string, which stays distinct from none
      // for a missing field.
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> signal_field(pid_t pid, std::string_view name) {
  auto text = status_field(pid, name);
  if (!text) return std::nullopt;
  // The kernel prints these sets in hexadecimal without a prefix: "0000000000000201" has bits 0
  // and 9 set, signals 1 and 10.
  return std::strtoull(text->c_str(), nullptr, 16);
}

std::uint64_t signal_bits(std::initializer_list<int> signals) {
  std::uint64_t bits = 0;
  // Signal numbers must lie in 1 to 64, as any other would shift out of range. Signals 1 and 10
  // give 0x1 | 0x200 = 0x201.
  for (int number : signals) bits |= std::uint64_t{1} << (number - 1);
  return bits;
}

std::string signal_names(std::uint64_t bits) {
  std::string names;
  for (int number = 1; number <= 64; ++number) {
    if ((bits & (std::uint64_t{1} << (number - 1))) == 0) continue;
    if (!names.empty()) names += ' ';
    names +=
        number < SIGRTMIN ? signal_name(number) : "RT" + std::to_string(number);
  }
  return names.empty() ? "(none)" : names;
}

std::optional<char> process_state(pid_t pid) {
  std::ifstream in(proc_path(pid, "stat"));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  // The state stands two past the parenthesis, after a space; a line too short to hold it counts
  // as no state.
  if (close == std::string::npos || close + 2 >= line.size()) {
    return std::nullopt;
  }
  return line[close + 2];
}

bool process_alive(pid_t pid) {
  auto state = process_state(pid);
  // A zombie keeps its /proc entry until it is reaped, so existence alone would not show that it
  // has ended.
  return state && *state != 'Z' && *state != 'X';
}

bool wait_process_ended(pid_t pid, deadline limit) {
  // This only watches and reaps nothing; a child of this process still needs reap_child
  // afterwards.
  return wait_until([pid] { return !process_alive(pid); }, limit);
}

exit_status reap_child(pid_t pid, deadline limit) {
  for (;;) {
    int status = 0;
    // Tried before the deadline is looked at, so a child that has already ended is reaped even
    // when `limit` has passed. A result of 0 (still running) and an error both lead to another
    // try.
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return exit_status::from_wait(status);
    // ECHILD: not reparented to this process yet (its parent still runs).
    if (limit.passed()) return {};
    std::this_thread::sleep_for(milliseconds(2));
  }
}

void kill_descendants() {
  // Killing a process reparents its children here in turn, so go on until
  // a pass finds none; bounded, as a process could fork faster than this.
  deadline limit(milliseconds(10000));
  while (!limit.passed()) {
    // Zombies are listed in /proc too, so children that ended earlier are also found and reaped
    // here.
    auto children = children_of(getpid());
    if (children.empty()) break;
    // All are signalled before any is waited for, so that no sibling keeps running while another
    // is reaped.
    for (pid_t child : children) (void)kill(child, SIGKILL);
    for (pid_t child : children)
      (void)reap_child(child, deadline(WAIT_DEFAULT));
  }
  // Whatever exited on its own meanwhile.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::optional<std::uint64_t> cpu_ticks(pid_t pid) {
  auto fields = stat_fields(pid, nullptr);
  // After the name: state(0) ppid(1) pgrp(2) ... utime(11) stime(12).
  if (!fields || fields->size() < 13) return std::nullopt;
  // Index 12 is the highest read, hence the 13 fields required above. Times of "250" and "50" give
  // 300 ticks.
  return std::strtoull((*fields)[11].c_str(), nullptr, 10) +
         std::strtoull((*fields)[12].c_str(), nullptr, 10);
}

std::optional<std::uint64_t> resident_kib(pid_t pid) {
  // A zombie has no memory left and no such line, so it gives none as well.
  auto text = status_field(pid, "VmRSS");
  if (!text) return std::nullopt;
  // The text reads like "1234 kB"; the conversion stops at the space.
  return std::strtoull(text->c_str(), nullptr, 10);
}

std::vector<group_member> process_group(pid_t pgid) {
  std::vector<group_member> members;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return members;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::string name;
    // Name, state, parent and group come from a single read of the file, so they describe the same
    // moment for each process.
    auto fields = stat_fields(static_cast<pid_t>(pid), &name);
    if (!fields || fields->size() < 3) continue;
    if (std::atol((*fields)[2].c_str()) != pgid) continue;
    members.push_back({static_cast<pid_t>(pid),
                       static_cast<pid_t>(std::atol((*fields)[1].c_str())),
                       (*fields)[0][0], name});
  }
  closedir(dir);
  return members;
}

std::vector<group_member> leftovers(pid_t leader) {
  std::vector<group_member> left;
  for (const auto& member : process_group(leader)) {
    // The leader is skipped whatever its state, even as a zombie.
    if (member.pid == leader) continue;
    bool zombie = member.state == 'Z' || member.state == 'X';
    // A zombie whose parent is not the daemon is an orphan that came to
    // the test (a child subreaper) and waits to be reaped there.
    if (!zombie || member.parent == leader) left.push_back(member);
  }
  return left;
}

std::string describe(const std::vector<group_member>& members) {
  std::string text;
  for (const auto& member : members) {
    // Two members read like "42 sh S (parent 7), 43 cat Z (parent 7)".
    if (!text.empty()) text += ", ";
    text += std::to_string(member.pid) + " " + member.name + " " +
            member.state + " (parent " + std::to_string(member.parent) + ")";
  }
  return text.empty() ? "none" : text;
}

std::string printable(std::string_view bytes, std::size_t limit) {
  std::string out;
  // The limit counts input bytes; the text can be longer, as one byte may become four characters.
  std::size_t shown = std::min(bytes.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    // Without the unsigned type, a byte such as 0xff could be negative and print as more than two
    // hex digits.
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Backslash, 'x', two digits and the terminator.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  if (shown < bytes.size()) {
    // The size given is the total, not what was cut: "abcdef" with a limit of 3 becomes "abc... (6
    // bytes)".
    out += "... (" + std::to_string(bytes.size()) + " bytes)";
  }
  return out;
}

std::string first_difference(std::string_view got, std::string_view want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // When one string is a prefix of the other, `at` stops at the shorter one's end: "abc" against
  // "abcd" differs at byte 3, counted from 0, and shows "" against "d".
  if (at == got.size() && at == want.size()) return "";
  return "got " + std::to_string(got.size()) + " bytes, want " +
         std::to_string(want.size()) + "; first difference at byte " +
         std::to_string(at) + ": got \"" + printable(got.substr(at), 24) +
         "\", want \"" + printable(want.substr(at), 24) + "\"";
}

bool raise_own_fd_limit(std::size_t needed) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed) {
    return false;
  }
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace harness
