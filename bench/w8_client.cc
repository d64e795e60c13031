// bench_w8_client: W8's load. It first grows the server's memory with
// streams that each hold a large preamble, attached one after another and
// kept attached, then starts new commands one at a time and times each
// start: connect, request a command text never sent before, receive its
// whole preamble.
//
//   bench_w8_client --streams N --preamble-bytes B --starts M --hold FILE
//
// Between the two phases it prints "stage inflated" and waits for a line
// on standard input, so that the trial measures the server's memory there.
// Prints "result served=M streams=N start_p50_ns=... start_p99_ns=...
// start_max_ns=... failures=F".
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"

namespace {

struct options {
  std::size_t streams = 0;
  std::uint64_t preamble_bytes = 3 << 20;
  std::size_t starts = 200;
  std::string hold;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--streams") {
      o.streams = std::strtoull(value, nullptr, 10);
    } else if (name == "--preamble-bytes") {
      o.preamble_bytes = std::strtoull(value, nullptr, 10);
    } else if (name == "--starts") {
      o.starts = std::strtoull(value, nullptr, 10);
    } else if (name == "--hold") {
      o.hold = value;
    } else {
      BENCH_DIE("unknown option %s", argv[i]);
    }
  }
  // The large streams' commands wait at this gate, which the trial lets go
  // once the server has gone, so that none outlives the trial.
  if (o.hold.empty()) BENCH_DIE("--hold is needed");
  return o;
}

// Reads until `bytes` have arrived; false on end of file or error first.
bool receive(int fd, std::uint64_t bytes) {
  static char buffer[bench::READ_BUFFER];
  while (bytes > 0) {
    std::size_t want = std::min<std::uint64_t>(bytes, sizeof buffer);
    ssize_t n = read(fd, buffer, want);
    if (n <= 0) return false;
    bytes -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// A stream whose preamble is `bytes` zero bytes and an empty line, and whose
// command then waits, writing nothing, until the trial lets HOLD go.
int attach_large_preamble(const options& o, std::size_t id) {
  int fd = bench::connect_unix(SOCKET_PATH, 5000);
  if (fd == -1) BENCH_DIE_ERRNO("connect");
  std::string command = "head -c " + std::to_string(o.preamble_bytes) +
                        " /dev/zero; printf '\\n\\n'; : " + std::to_string(id);
  if (!o.hold.empty())
    command += "; exec flock -s " + o.hold + " true";
  else
    command += "; exec sleep 3600";
  if (!bench::send_request(fd, command)) BENCH_DIE_ERRNO("request");
  if (!receive(fd, o.preamble_bytes + 2)) {
    BENCH_DIE("stream %zu ended before its preamble", id);
  }
  return fd;
}

// One start, timed from the connect to the last byte of the preamble; -1
// when it failed.
std::int64_t time_start(std::size_t id) {
  std::int64_t begin = bench::now_ns();
  int fd = bench::connect_unix(SOCKET_PATH, 5000);
  if (fd == -1) return -1;
  std::string preamble = "start " + std::to_string(id) + "\n\n";
  std::string command = "printf 'start " + std::to_string(id) + "\\n\\n'";
  bool ok = bench::send_request(fd, command) && receive(fd, preamble.size());
  std::int64_t end = bench::now_ns();
  (void)close(fd);
  return ok ? end - begin : -1;
}

std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size()));
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  options o = parse(argc, argv);
  std::vector<int> held;
  for (std::size_t i = 0; i < o.streams; ++i) {
    held.push_back(attach_large_preamble(o, i));
  }
  std::printf("stage inflated\n");
  std::fflush(stdout);
  char line[8];
  if (fgets(line, sizeof line, stdin) == nullptr) BENCH_DIE("no stage reply");

  std::vector<std::int64_t> latencies;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < o.starts; ++i) {
    std::int64_t ns = time_start(i);
    if (ns < 0) {
      ++failures;
    } else {
      latencies.push_back(ns);
    }
  }
  for (int fd : held) (void)close(fd);
  std::printf(
      "result served=%zu streams=%zu start_p50_ns=%lld start_p99_ns=%lld "
      "start_max_ns=%lld failures=%zu\n",
      latencies.size(), o.streams,
      static_cast<long long>(percentile(latencies, 0.50)),
      static_cast<long long>(percentile(latencies, 0.99)),
      static_cast<long long>(percentile(latencies, 1.0)), failures);
  return 0;
}
