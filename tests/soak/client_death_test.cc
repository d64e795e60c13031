// Thousands of clients over a few dozen streams, each leaving in one of the
// ways a client can: reading to the end, closing early, half-closing and
// never reading, being killed mid-stream, or never sending a request. What
// the daemon holds afterwards must be what it held before.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/intake.h"
#include "harness/harness.h"

namespace {

using harness::client;
using harness::deadline;
using harness::milliseconds;
using harness::request;

constexpr int TEXTS = 32;
// The last texts write more than a client socket holds, so a client that
// never reads is dropped when its socket is full rather than at the end.
constexpr int BIG_TEXTS = 2;
constexpr int WORKERS = 6;
constexpr int WARM_UP_REQUESTS = 300;
constexpr int SOAK_REQUESTS = 3000;
constexpr int IDLE_CLIENTS = 4;
// Clients a worker keeps half-closed and unread before it closes the
// oldest.
constexpr std::size_t PARKED_PER_WORKER = 8;
// VmRSS may grow this much over its level after the warm-up. A sanitizer
// build keeps freed memory in its quarantine, which looks like growth, so
// there the exit check of its leak detector stands in for this one.
constexpr std::uint64_t RSS_SLACK_KIB = 512;
constexpr bool SANITIZED = SOAK_SANITIZED != 0;
// Requests are no longer started after this, whatever is left of the count.
constexpr std::chrono::seconds REQUEST_BUDGET{90};

int event_count(int text) { return 400 + 100 * (text % 5); }

// Small texts print "soak K" as their preamble and then events "K.1" to
// "K.N", each ending with an empty line, in two bursts with a pause between
// so that clients join, leave and die while the stream is quiet as well as
// while it writes.
std::string command_text(int text) {
  static const char* const pauses[] = {"0", "0.03", "0.1", "0.25"};
  char command[256];
  if (text >= TEXTS - BIG_TEXTS) {
    std::snprintf(command, sizeof command,
                  "printf 'soak %d\\n\\n'; yes 'big %d event' | sed G | "
                  "head -c 3000000",
                  text, text);
  } else {
    int n = event_count(text);
    std::snprintf(command, sizeof command,
                  "printf 'soak %d\\n\\n'; seq -f '%d.%%g' 1 %d | sed G; "
                  "sleep %s; seq -f '%d.%%g' %d %d | sed G",
                  text, text, n / 2, pauses[text % 4], text, n / 2 + 1, n);
  }
  return command;
}

// What a client that read a small text's stream to the end must have: the
// preamble, then whole events in order without a gap, running to the last
// one (or none, when it joined after the last). Returns what is wrong, or
// an empty text.
std::string check_stream(int text, const std::string& got) {
  std::string preamble = "soak " + std::to_string(text) + "\n\n";
  if (got.compare(0, preamble.size(), preamble) != 0) {
    return "no preamble";
  }
  std::size_t at = preamble.size();
  long previous = -1;
  std::string prefix = std::to_string(text) + ".";
  while (at < got.size()) {
    auto end = got.find("\n\n", at);
    if (end == std::string::npos) return "a partial event at the end";
    std::string event = got.substr(at, end - at);
    if (event.compare(0, prefix.size(), prefix) != 0) {
      return "a foreign event \"" + event + "\"";
    }
    long number = std::atol(event.c_str() + prefix.size());
    if (previous != -1 && number != previous + 1) {
      return "event " + std::to_string(number) + " after " +
             std::to_string(previous);
    }
    previous = number;
    at = end + 2;
  }
  if (previous != -1 && previous != event_count(text)) {
    return "ends at event " + std::to_string(previous);
  }
  return "";
}

// Reads up to `n` bytes, stopping early at the end of the connection or at
// `limit`. Returns how many arrived.
std::size_t read_upto(int fd, std::size_t n, const deadline& limit) {
  std::size_t got = 0;
  char buffer[4096];
  while (got < n && !limit.passed()) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, limit.poll_timeout(100)) <= 0) continue;
    ssize_t r = recv(fd, buffer, std::min(sizeof buffer, n - got), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// A client in a process of its own: it sends `text`, reads `want` bytes (or
// to the end, if that comes first), tells the test through `notify` and
// then waits to be killed with its socket unread. Only system calls run in
// the child, as the test has other threads.
pid_t fork_doomed_client(const std::string& text, std::size_t want,
                         int notify) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, harness::DAEMON_SOCKET_PATH,
              sizeof harness::DAEMON_SOCKET_PATH);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Copies of the other workers' sockets would keep those connections open
  // past the moment their workers close them.
  if (dup2(notify, 3) != 3) _exit(1);
  (void)close_range(4, ~0u, 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd != -1 &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)!write(fd, text.data(), text.size());
    (void)shutdown(fd, SHUT_WR);
    char buffer[4096];
    std::size_t got = 0;
    while (got < want) {
      ssize_t r = read(fd, buffer, sizeof buffer);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
  }
  (void)!write(3, "k", 1);
  for (;;) pause();
}

enum action { READ_TO_END, CLOSE_EARLY, NEVER_READ, KILLED, ACTIONS };

const char* const action_names[ACTIONS] = {"read to the end", "closed early",
                                           "never read", "killed"};

struct tally {
  std::atomic<int> done[ACTIONS] = {};
  int total() const {
    int sum = 0;
    for (const auto& count : done) sum += count.load();
    return sum;
  }
  std::string describe() const {
    std::string text;
    for (int a = 0; a < ACTIONS; ++a) {
      if (!text.empty()) text += ", ";
      text += std::to_string(done[a].load()) + " " + action_names[a];
    }
    return text;
  }
};

// One worker's share of the requests, each with a text and an action drawn
// from `seed`.
void run_worker(unsigned seed, int requests, const deadline& budget,
                tally& counts) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pick_text(0, TEXTS - 1);
  std::discrete_distribution<int> pick_action({35, 25, 20, 20});
  std::uniform_int_distribution<std::size_t> pick_bytes(1, 4096);
  std::deque<client> parked;
  for (int i = 0; i < requests && !budget.passed(); ++i) {
    int text = pick_text(random);
    bool big = text >= TEXTS - BIG_TEXTS;
    auto chosen = static_cast<action>(pick_action(random));
    // A reader of a big text may fall behind by more than its socket
    // holds and be dropped, as the design allows: its output proves nothing.
    if (big && chosen == READ_TO_END) chosen = NEVER_READ;
    std::string command = command_text(text);
    switch (chosen) {
      case READ_TO_END: {
        std::string got =
            request(command).read_to_eof(deadline(milliseconds(30000)));
        std::string wrong = check_stream(text, got);
        EXPECT_EQ(wrong, "") << "text " << text << ": \""
                             << harness::printable(got, 200) << "\"";
        break;
      }
      case CLOSE_EARLY: {
        client c = request(command);
        (void)read_upto(c.fd(), pick_bytes(random), deadline());
        break;
      }
      case NEVER_READ:
        parked.push_back(request(command));
        if (parked.size() > PARKED_PER_WORKER) parked.pop_front();
        break;
      case KILLED: {
        int notify[2];
        ASSERT_EQ(pipe2(notify, O_CLOEXEC), 0);
        pid_t pid = fork_doomed_client(command, pick_bytes(random), notify[1]);
        ASSERT_GT(pid, 0);
        (void)close(notify[1]);
        pollfd ready{notify[0], POLLIN, 0};
        int wait_ms =
            static_cast<int>(harness::scaled(harness::WAIT_DEFAULT).count());
        EXPECT_EQ(poll(&ready, 1, wait_ms), 1)
            << "a doomed client never got its bytes";
        (void)close(notify[0]);
        (void)kill(pid, SIGKILL);
        EXPECT_EQ(harness::reap_child(pid),
                  harness::exit_status::signal(SIGKILL));
        break;
      }
      case ACTIONS:
        break;
    }
    ++counts.done[chosen];
  }
}

// Runs `requests` requests spread over the workers and waits for them.
void run_workers(unsigned seed, int requests, tally& counts) {
  deadline budget(std::chrono::duration_cast<milliseconds>(REQUEST_BUDGET));
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w) {
    int share = requests / WORKERS + (w < requests % WORKERS ? 1 : 0);
    workers.emplace_back(run_worker, seed + static_cast<unsigned>(w), share,
                         std::cref(budget), std::ref(counts));
  }
  for (auto& worker : workers) worker.join();
}

class ClientDeath : public harness::daemon_test {
 protected:
  // Waits until every command has ended, so every stream is gone.
  void wait_quiet(harness::daemon_process& daemon) {
    EXPECT_TRUE(harness::wait_until(
        [&] { return harness::leftovers(daemon.pid()).empty(); },
        deadline(milliseconds(20000)), milliseconds(20)))
        << "left: " << harness::describe(harness::leftovers(daemon.pid()));
  }
};

TEST_F(ClientDeath, DaemonEndsAsItStartedAndStillServes) {
  auto& daemon = start_daemon();
  const unsigned seed = 20241218;

  tally warm_up;
  run_workers(seed, WARM_UP_REQUESTS, warm_up);
  wait_quiet(daemon);
  const std::vector<int> baseline_fds = daemon.fds();
  const auto baseline_rss = harness::resident_kib(daemon.pid());
  ASSERT_TRUE(baseline_rss);

  // Clients that never send a request: each is dropped when its request
  // times out, while the soak goes on.
  std::vector<client> idle;
  for (int i = 0; i < IDLE_CLIENTS; ++i) idle.push_back(client::connect());

  auto start = std::chrono::steady_clock::now();
  tally soak;
  run_workers(seed + WORKERS, SOAK_REQUESTS, soak);
  auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  for (auto& c : idle) {
    EXPECT_EQ(c.read_to_eof(deadline(milliseconds(REQUEST_TIMEOUT_MS + 5000))),
              "");
  }
  wait_quiet(daemon);

  EXPECT_TRUE(harness::wait_until([&] { return daemon.fds() == baseline_fds; }))
      << daemon.fd_count() << " descriptors, " << baseline_fds.size()
      << " after the warm-up";
  EXPECT_EQ(harness::log_lines().size(), 0u);
  const auto final_rss = harness::resident_kib(daemon.pid());
  ASSERT_TRUE(final_rss);
  if (!SANITIZED) {
    EXPECT_LE(*final_rss, *baseline_rss + RSS_SLACK_KIB)
        << "VmRSS " << *final_rss << " KiB after the soak, " << *baseline_rss
        << " KiB after the warm-up";
  }
  EXPECT_EQ(request("echo still serving").read_to_eof(), "still serving\n");
  // A sanitizer build reports leaks and errors at exit, and fails it.
  const std::size_t final_fds = daemon.fd_count();
  EXPECT_EQ(daemon.stop(), harness::exit_status::code(0));

  std::cout << "soak: " << soak.total() << " requests (" << soak.describe()
            << ", " << IDLE_CLIENTS << " idle) in " << seconds << " s; "
            << final_fds << " descriptors; VmRSS " << *baseline_rss
            << " KiB after the warm-up, " << *final_rss << " KiB after"
            << (SANITIZED ? " (not compared in a sanitizer build)" : "")
            << "\n";
}

}  // namespace
