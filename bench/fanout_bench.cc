// bench_fanout: the cost of one readiness report of a stream, from the read
// of the pipe to the last subscriber's write, over the real fan-out code and
// real sockets. It guards the hot path's shape: a read of READ_CHUNK bytes
// should cost one write per live subscriber whether or not an event
// boundary falls inside it. A read that is handed on as two chunks costs
// twice the writes, and shows here as mid_boundary costing about twice
// no_boundary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream/fanout.h"
#include "stream/stream.h"

namespace {

// A broadcasting stream whose subscribers are all live, fed by a pipe that
// the benchmark fills with one chunk before each report.
class live_stream {
 public:
  explicit live_stream(std::size_t subscribers) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == -1) std::abort();
    pipe_write_ = ends[1];
    stream_.fd = ends[0];
    stream_.handler = broadcast;
    stream_.at_boundary = true;
    for (std::size_t i = 0; i < subscribers; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1)
        std::abort();
      (void)fcntl(pair[0], F_SETFL, O_NONBLOCK);
      subs_.push_back(
          subscriber{nullptr, nullptr, &stream_, pair[0], SUB_LIVE, nullptr});
      readers_.push_back(pair[1]);
    }
    for (std::size_t i = 0; i < subs_.size(); ++i)
      subs_[i].next = i + 1 < subs_.size() ? &subs_[i + 1] : nullptr;
    stream_.subscribers = subs_.empty() ? nullptr : &subs_[0];
  }
  ~live_stream() {
    for (const subscriber& s : subs_) (void)close(s.fd);
    for (int fd : readers_) (void)close(fd);
    (void)close(stream_.fd);
    (void)close(pipe_write_);
  }
  live_stream(const live_stream&) = delete;
  live_stream& operator=(const live_stream&) = delete;

  void fill(const std::string& chunk) {
    if (write(pipe_write_, chunk.data(), chunk.size()) !=
        static_cast<ssize_t>(chunk.size()))
      std::abort();
  }
  // Empties every subscriber's socket, so that no write ever falls short.
  void drain() {
    char buffer[64 * 1024];
    for (int fd : readers_) {
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
  }
  command_stream* stream() { return &stream_; }
  bool all_live() const {
    for (const subscriber& s : subs_) {
      if (s.state != SUB_LIVE) return false;
    }
    return true;
  }

 private:
  command_stream stream_{};
  std::vector<subscriber> subs_;
  std::vector<int> readers_;
  int pipe_write_ = -1;
};

std::string make_chunk(std::size_t pair_at) {
  std::string chunk(READ_CHUNK, 'x');
  for (std::size_t i = 63; i < chunk.size(); i += 64) chunk[i] = '\n';
  if (pair_at != 0) {
    chunk[pair_at - 2] = '\n';
    chunk[pair_at - 1] = '\n';
    chunk[pair_at - 3] = 'y';
    if (pair_at < chunk.size()) chunk[pair_at] = 'y';
  }
  return chunk;
}

void run(benchmark::State& state, std::size_t pair_at) {
  live_stream live(static_cast<std::size_t>(state.range(0)));
  const std::string chunk = make_chunk(pair_at);
  for (auto _ : state) {
    state.PauseTiming();
    // A client socket holds only a few chunks of READ_CHUNK: emptied before
    // every report, none falls short and is dropped.
    live.drain();
    live.fill(chunk);
    state.ResumeTiming();
    stream_on_readable(live.stream());
  }
  if (!live.all_live()) state.SkipWithError("a subscriber was dropped");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(READ_CHUNK) *
                          state.range(0));
}

}  // namespace

// No boundary in the read; one in its middle; one at its very end.
BENCHMARK_CAPTURE(run, no_boundary, 0)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(run, mid_boundary, 300)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(run, end_boundary, READ_CHUNK)->Arg(1)->Arg(10);

BENCHMARK_MAIN();
