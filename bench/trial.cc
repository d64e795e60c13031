// Runs one trial; see trial.h.
//
// The trial is a child of the suite. It takes a mount namespace of its own
// with a tmpfs over /run, so that the contender's socket at the daemon's
// fixed path meets neither a real daemon nor another run. It is a child
// subreaper: whatever the contender leaves behind is reparented to it and
// reaped with wait4, which is how a command is counted whose parent ignores
// SIGCHLD and would otherwise leave no trace of its CPU.
#include "trial.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common.h"

namespace bench {
namespace {

std::int64_t cpu_ns(const rusage& usage) {
  auto ns = [](const timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(tv.tv_usec) * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with the given standard descriptors (-1: /dev/null). With
// `own_group`, the process leads a new process group, which its
// descendants inherit, so that they can be found and ended together.
// In a child run as root: becomes SERVICE_UID with CAP_SETUID and
// CAP_SETGID effective, permitted, inheritable and ambient, and no other.
void become_service() {
  (void)prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
  if (setgroups(0, nullptr) != 0 ||
      setresgid(SERVICE_UID, SERVICE_UID, SERVICE_UID) != 0 ||
      setresuid(SERVICE_UID, SERVICE_UID, SERVICE_UID) != 0) {
    BENCH_DIE_ERRNO("become uid %u", SERVICE_UID);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  std::uint32_t two = (1U << CAP_SETUID) | (1U << CAP_SETGID);
  data[0].effective = data[0].permitted = data[0].inheritable = two;
  if (syscall(SYS_capset, &header, data) != 0) BENCH_DIE_ERRNO("capset");
  for (int cap : {CAP_SETUID, CAP_SETGID}) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      BENCH_DIE_ERRNO("PR_CAP_AMBIENT_RAISE");
    }
  }
}

// The trial's /run and /etc/group as the service needs them: /run the
// server's own, so that it can bind its socket there, and the commands'
// group known.
void prepare_service() {
  if (chown("/run", SERVICE_UID, SERVICE_UID) != 0)
    BENCH_DIE_ERRNO("chown /run");
  std::ifstream in("/etc/group");
  std::stringstream text;
  text << in.rdbuf();
  std::string groups = text.str();
  if (!groups.empty() && groups.back() != '\n') groups += '\n';
  groups +=
      "brindlecaster-streams:x:" + std::to_string(COMMAND_GROUP_GID) + ":\n";
  const char* copy = "/run/bench/group";
  std::ofstream(copy) << groups;
  if (mount(copy, "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    BENCH_DIE_ERRNO("bind %s over /etc/group", copy);
  }
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            bool own_group, const std::vector<int>& cpus,
            const rlimit* nofile = nullptr, bool as_service = false) {
  std::vector<char*> args = c_argv(argv);
  pid_t pid = fork();
  if (pid == -1) BENCH_DIE_ERRNO("fork");
  if (pid == 0) {
    if (own_group) (void)setpgid(0, 0);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    (void)dup2(in == -1 ? null : in, STDIN_FILENO);
    (void)dup2(out == -1 ? null : out, STDOUT_FILENO);
    (void)dup2(err == -1 ? null : err, STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    if (nofile != nullptr) (void)setrlimit(RLIMIT_NOFILE, nofile);
    if (!cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : cpus) CPU_SET(cpu, &set);
      (void)sched_setaffinity(0, sizeof set, &set);
    }
    if (as_service) become_service();
    execv(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  if (own_group) (void)setpgid(pid, pid);
  return pid;
}

// Waits for `pid` for at most `ms`; true when it was reaped.
bool wait_for(pid_t pid, int ms, rusage* usage, int* status) {
  for (int waited = 0;; ++waited) {
    pid_t got = wait4(pid, status, WNOHANG, usage);
    if (got == pid) return true;
    if (got == -1 && errno != EINTR) return false;
    if (waited >= ms) return false;
    (void)poll(nullptr, 0, 1);
  }
}

std::string tail_of(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (s.size() > 400) s = s.substr(s.size() - 400);
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return s;
}

// Reads "Name:   value kB" lines.
long kb_field(const char* path, const char* name) {
  std::ifstream in(path);
  std::string line;
  std::size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, len, name) == 0 && line.size() > len &&
        line[len] == ':') {
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
  }
  return -1;
}

// Bytes in use in the caches that socket buffers come from: the sk_buff
// heads and the kmalloc caches that hold their data. Narrower than the
// whole slab, whose dentry and inode caches move with any build running on
// the machine.
long skb_cache_kb() {
  std::ifstream in("/proc/slabinfo");
  std::string line;
  long bytes = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "skbuff") != 0 && line.compare(0, 7, "kmalloc") != 0)
      continue;
    std::istringstream fields(line);
    std::string name;
    long active = 0;
    long total = 0;
    long size = 0;
    fields >> name >> active >> total >> size;
    bytes += active * size;
  }
  return bytes / 1024;
}

// Every process of process group `group`, summed by name (the name in
// /proc/PID/stat, at most 15 bytes): how many, their RSS, and their Pss,
// which shares each page among the processes that map it, as the memory of
// many processes of one program must be counted.
void measure_group(metrics& m, const std::string& stage, pid_t group) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  std::map<std::string, long> procs, rss, pss;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::ifstream stat_file(dir + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    procs[name] += 1;
    rss[name] += std::max(0L, kb_field((dir + "/status").c_str(), "VmRSS"));
    pss[name] += std::max(0L, kb_field((dir + "/smaps_rollup").c_str(), "Pss"));
  }
  (void)closedir(proc);
  for (const auto& [name, n] : procs) {
    m[stage + "_procs_" + name] = std::to_string(n);
    m[stage + "_rss_kb_" + name] = std::to_string(rss[name]);
    m[stage + "_pss_kb_" + name] = std::to_string(pss[name]);
  }
}

void measure(metrics& m, const std::string& stage, pid_t server) {
  m[stage + "_t_ns"] = std::to_string(now_ns());
  std::string status = "/proc/" + std::to_string(server) + "/status";
  m[stage + "_rss_kb"] = std::to_string(kb_field(status.c_str(), "VmRSS"));
  m[stage + "_anon_kb"] = std::to_string(kb_field(status.c_str(), "RssAnon"));
  m[stage + "_avail_kb"] =
      std::to_string(kb_field("/proc/meminfo", "MemAvailable"));
  m[stage + "_slab_kb"] = std::to_string(kb_field("/proc/meminfo", "Slab"));
  m[stage + "_skb_kb"] = std::to_string(skb_cache_kb());
  // The server's own CPU so far (its one thread): /proc/PID/schedstat.
  std::ifstream sched("/proc/" + std::to_string(server) + "/schedstat");
  long long run_ns = 0;
  if (sched >> run_ns) m[stage + "_cpu_ns"] = std::to_string(run_ns);
  // "Max open files            1024                 65536                files"
  std::ifstream limits("/proc/" + std::to_string(server) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.compare(0, 14, "Max open files") == 0) {
      m[stage + "_nofile_soft"] =
          std::to_string(std::strtol(line.c_str() + 14, nullptr, 10));
    }
  }
}

// Parses "result k=v k=v ..." into `m`.
void take_result(metrics& m, const std::string& line) {
  std::istringstream words(line.substr(7));
  std::string word;
  while (words >> word) {
    std::size_t eq = word.find('=');
    if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
  }
}

void report(int fd, const metrics& m) {
  std::string text;
  for (const auto& [key, value] : m) text += key + "=" + value + "\n";
  (void)write_fully(fd, text.data(), text.size());
}

[[noreturn]] void run_child(const trial_plan& plan, int out) {
  metrics m;
  auto fail = [&](const std::string& why) {
    m["error"] = why;
    report(out, m);
    _exit(1);
  };

  if (unshare(CLONE_NEWNS) == -1)
    fail("unshare: " + std::string(strerror(errno)));
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
    fail("mount private: " + std::string(strerror(errno)));
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755,size=64m") == -1)
    fail("mount /run: " + std::string(strerror(errno)));
  (void)mkdir("/run/bench", 0755);
  if (plan.server_as_service) prepare_service();
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1) fail("PR_SET_CHILD_SUBREAPER");
  {
    // Without CAP_SYS_RESOURCE the hard limit stays; the soft one can reach it.
    rlimit limit{NOFILE_HIGH, NOFILE_HIGH};
    if (setrlimit(RLIMIT_NOFILE, &limit) == -1) {
      if (getrlimit(RLIMIT_NOFILE, &limit) == -1) fail("getrlimit NOFILE");
      limit.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &limit) == -1) fail("setrlimit NOFILE");
    }
    m["nofile"] = std::to_string(limit.rlim_cur);
  }
  // The server's limits, within what the trial was granted: without
  // CAP_SYS_RESOURCE no process here can go above the trial's hard limit.
  rlimit server_nofile{};
  (void)getrlimit(RLIMIT_NOFILE, &server_nofile);
  server_nofile.rlim_max =
      std::min<rlim_t>(plan.server_nofile_hard, server_nofile.rlim_max);
  server_nofile.rlim_cur =
      std::min<rlim_t>(plan.server_nofile_soft, server_nofile.rlim_max);
  if (plan.server_nofile_soft != 0) {
    m["server_nofile_soft"] = std::to_string(server_nofile.rlim_cur);
    m["server_nofile_hard"] = std::to_string(server_nofile.rlim_max);
  }
  int hold = gate_close_exclusive(HOLD);
  int quiet = gate_close_exclusive(QUIET);

  std::vector<pid_t> hogs;
  for (int i = 0; i < plan.hogs; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(static_cast<unsigned>(plan.deadline_s));
      for (std::uint64_t spin = 0;; ++spin) asm volatile("" : "+r"(spin));
    }
    hogs.push_back(pid);
  }

  int log = open("/run/bench/server.log",
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t server = spawn(plan.server, -1, log, log, true, plan.server_cpus,
                       plan.server_nofile_soft != 0 ? &server_nofile : nullptr,
                       plan.server_as_service);
  std::string pgid = "server_pgid=" + std::to_string(server) + "\n";
  (void)write_fully(out, pgid.data(), pgid.size());

  // The contender is ready once its socket file exists.
  for (int waited = 0;; ++waited) {
    struct stat st;
    if (stat(SOCKET_PATH, &st) == 0 && S_ISSOCK(st.st_mode)) break;
    int status;
    if (waited > 5000 || waitpid(server, &status, WNOHANG) == server)
      fail("server did not start: " + tail_of("/run/bench/server.log"));
    (void)poll(nullptr, 0, 1);
  }

  int to_load[2];
  int from_load[2];
  if (pipe2(to_load, O_CLOEXEC) == -1 || pipe2(from_load, O_CLOEXEC) == -1)
    fail("pipe2");
  int load_log = open("/run/bench/load.log",
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t load = spawn(plan.load, to_load[0], from_load[1], load_log, false,
                     plan.load_cpus);
  (void)close(to_load[0]);
  (void)close(from_load[1]);
  FILE* lines = fdopen(from_load[0], "r");
  char* line = nullptr;
  std::size_t cap = 0;
  while (getline(&line, &cap, lines) > 0) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.compare(0, 6, "stage ") == 0) {
      measure(m, text.substr(6), server);
      if (plan.group_memory) measure_group(m, text.substr(6), server);
      (void)write_fully(to_load[1], "\n", 1);
    } else if (text.compare(0, 7, "result ") == 0) {
      take_result(m, text);
    }
  }
  std::free(line);
  std::fclose(lines);
  (void)close(to_load[1]);

  rusage usage{};
  int status = 0;
  if (wait4(load, &status, 0, &usage) == load) {
    m["reader_cpu_ns"] = std::to_string(cpu_ns(usage));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      m.count("clients") + m.count("joins") + m.count("attached") +
              m.count("served") ==
          0) {
    m["error"] = "load client failed: " + tail_of("/run/bench/load.log") +
                 " | server: " + tail_of("/run/bench/server.log");
  }
  for (pid_t pid : hogs) {
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
  }

  if (!plan.server_exits || !wait_for(server, 5000, &usage, &status)) {
    (void)kill(server, SIGTERM);
    if (!wait_for(server, 5000, &usage, &status)) {
      (void)kill(server, SIGKILL);
      (void)wait4(server, &status, 0, &usage);
      m["server_killed"] = "1";
    }
  }
  m["server_cpu_ns"] = std::to_string(cpu_ns(usage));
  m["server_status"] = std::to_string(
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));

  // The server has gone: every command it left is now ours. Let them go and
  // count them; whatever is still there after a while is ended.
  gate_open(hold);
  gate_open(quiet);
  std::int64_t commands = 0;
  int orphans = 0;
  bool killed = false;
  std::int64_t give_up = now_ns() + 5'000'000'000;
  for (;;) {
    pid_t got = wait4(-1, &status, WNOHANG, &usage);
    if (got > 0) {
      commands += cpu_ns(usage);
      ++orphans;
      continue;
    }
    if (got == -1 && errno == ECHILD) break;
    if (!killed && now_ns() > give_up) {
      (void)kill(-server, SIGKILL);
      killed = true;
    }
    (void)poll(nullptr, 0, 1);
  }
  m["command_cpu_ns"] = std::to_string(commands);
  m["orphans"] = std::to_string(orphans);
  if (killed) m["orphans_killed"] = "1";
  report(out, m);
  _exit(0);
}

}  // namespace

double field(const metrics& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
}

metrics run_trial(const trial_plan& plan) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) BENCH_DIE_ERRNO("pipe2");
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == -1) BENCH_DIE_ERRNO("fork");
  if (child == 0) {
    (void)setpgid(0, 0);
    (void)close(ends[0]);
    run_child(plan, ends[1]);
  }
  (void)setpgid(child, child);
  (void)close(ends[1]);

  std::string text;
  char buffer[4096];
  std::int64_t give_up =
      now_ns() + std::int64_t{plan.deadline_s} * 1'000'000'000;
  bool timed_out = false;
  for (;;) {
    int left = static_cast<int>((give_up - now_ns()) / 1'000'000);
    pollfd p{ends[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) == 0) {
      timed_out = true;
      break;
    }
    ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  (void)close(ends[0]);

  metrics m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (timed_out) {
    // Both groups are ours: the trial with its load client and hogs, and the
    // contender with its commands.
    (void)kill(-child, SIGKILL);
    if (m.count("server_pgid") != 0) {
      (void)kill(-static_cast<pid_t>(field(m, "server_pgid")), SIGKILL);
    }
    m["error"] = "timed out after " + std::to_string(plan.deadline_s) + " s";
  }
  int status;
  (void)waitpid(child, &status, 0);
  return m;
}

}  // namespace bench
