// bench_boundary: the boundary search against the scans it must at least
// match, over the reads it meets: READ_CHUNK bytes with no line feed, with
// scattered ones, with short lines, with one every other byte, and reads
// that end at a boundary.
//
// The two yardsticks: memchr_scan, the plain memchr-driven search that
// steps one byte past each line feed (quickest over long lines), and
// bytewise_scan, the byte loop that tests each byte against the one before
// (quickest over short ones). find_boundary must match the better of the
// two on every read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "stream/boundary.h"
#include "stream/fanout.h"

namespace {

[[gnu::noinline]] std::size_t memchr_scan(char carry, const char* bytes,
                                          std::size_t n) {
  if (n == 0) return 0;
  if (carry == '\n' && bytes[0] == '\n') return 1;
  const char* end = bytes + n;
  for (const char* p = bytes; p < end;) {
    const char* lf = static_cast<const char*>(
        std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr || lf + 1 == end) return 0;
    if (lf[1] == '\n') return static_cast<std::size_t>(lf - bytes) + 2;
    p = lf + 1;
  }
  return 0;
}

[[gnu::noinline]] std::size_t bytewise_scan(char carry, const char* bytes,
                                            std::size_t n) {
  char previous = carry;
  for (std::size_t i = 0; i < n; ++i) {
    if (previous == '\n' && bytes[i] == '\n') return i + 1;
    previous = bytes[i];
  }
  return 0;
}

using search = std::size_t (*)(char, const char*, std::size_t);

// Letters, with a line feed after every `every` bytes (0: none) and, when
// `pair_at_end`, the read's last two bytes an empty line.
std::string make_read(std::size_t size, std::size_t every, bool pair_at_end) {
  std::string read(size, 'x');
  for (std::size_t i = 0; i < size; ++i) {
    read[i] = static_cast<char>('a' + i % 26);
    if (every != 0 && i % every == every - 1) read[i] = '\n';
  }
  if (pair_at_end) {
    if (size >= 3) read[size - 3] = 'z';
    read[size - 2] = '\n';
    read[size - 1] = '\n';
  }
  return read;
}

struct read_kind {
  const char* name;
  std::string bytes;
};

void run(benchmark::State& state, search find, const std::string* read) {
  const char* bytes = read->data();
  std::size_t n = read->size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    std::size_t k = find('x', bytes, n);
    benchmark::DoNotOptimize(k);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<read_kind> reads = {
      {"chunk_no_lf", make_read(READ_CHUNK, 0, false)},
      {"chunk_lf_every_64", make_read(READ_CHUNK, 64, false)},
      {"chunk_lf_every_8", make_read(READ_CHUNK, 8, false)},
      {"chunk_lf_every_2", make_read(READ_CHUNK, 2, false)},
      {"chunk_lf_every_160", make_read(READ_CHUNK, 160, false)},
      {"chunk_pair_at_end", make_read(READ_CHUNK, 64, true)},
      {"event_96_pair_at_end", make_read(96, 24, true)},
  };
  struct {
    const char* name;
    search find;
  } const searches[] = {
      {"find_boundary", find_boundary},
      {"memchr_scan", memchr_scan},
      {"bytewise_scan", bytewise_scan},
  };
  for (const read_kind& read : reads) {
    for (const auto& s : searches) {
      benchmark::RegisterBenchmark(
          (std::string(s.name) + "/" + read.name).c_str(), run, s.find,
          &read.bytes);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
