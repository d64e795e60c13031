// W9, frames (a camera's case): a command writing frames of 64 KiB and of
// 256 KiB, each ending with an empty line, at a fixed rate, to N readers
// that read as fast as they can. For each server, the rate is raised step
// by step until a step is not held; the highest held one is reported, in
// MB/s per reader and in total, beside what a memcpy of the same bytes
// takes on this machine.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

namespace {

// How long the frames of one step last, at its rate.
constexpr double W9_STEP_SECONDS = 0.5;
// A step is held when every reader received every frame, byte for byte,
// and the last one arrived within this share of the frames' duration (plus
// W9_LATE_MS): a server that falls behind makes the command's writes block
// and its frames late.
constexpr double W9_LATE_SHARE = 1.10;
constexpr double W9_LATE_MS = 20;
// The steps, in MB/s per reader: doubling from the first; then one step of
// the square root of 2 above the highest held, to halve the uncertainty.
constexpr double W9_FIRST_MBPS = 0.25;
constexpr int W9_STEPS = 14;

// MB/s of copying `size` bytes (cache-hot, as a server's read buffer is)
// to successive places of a region larger than any cache, `total` bytes in
// all: what the machine's memory can take of one copy of the frames.
double memcpy_mbps(std::size_t size, std::uint64_t total) {
  const std::size_t region = 256u << 20;
  void* map = mmap(nullptr, region, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (map == MAP_FAILED) return NAN;
  char* to = static_cast<char*>(map);
  std::vector<char> from(size);
  frame(from.data(), size, 0);
  std::size_t at = 0;
  std::int64_t start = now_ns();
  for (std::uint64_t copied = 0; copied < total; copied += size) {
    if (at + size > region) at = 0;
    std::memcpy(to + at, from.data(), size);
    at += size;
  }
  std::int64_t took = now_ns() - start;
  // Read back one byte, so that the copies cannot be left out.
  volatile char sink = to[at - 1];
  (void)sink;
  (void)munmap(map, region);
  return static_cast<double>(total) / 1e6 / (static_cast<double>(took) / 1e9);
}

struct w9_case {
  std::size_t size;
  std::size_t clients;
};

std::string variant_of(const w9_case& w) {
  return std::to_string(w.size >> 10) + "KiB N=" + std::to_string(w.clients);
}

}  // namespace

void w9_frames(context& ctx) {
  std::fprintf(stderr, "W9 frames at a fixed rate\n");
  const w9_case cases[] = {{64 << 10, 1},    {64 << 10, 10},   {64 << 10, 100},
                           {64 << 10, 1000}, {256 << 10, 1},   {256 << 10, 10},
                           {256 << 10, 100}, {256 << 10, 1000}};
  std::vector<who> contenders = {who::daemon, who::floor, who::floor64k};
  if (!ctx.run.before.empty()) contenders.push_back(who::before);

  // variant -> contender -> the highest held MB/s per reader (0: none).
  std::map<std::string, std::map<std::string, double>> held;
  std::map<std::string, double> copy_mbps;
  for (const w9_case& w : cases) {
    std::string v = variant_of(w);
    // The copy of what the best step could deliver in all, measured before
    // this case's trials.
    copy_mbps[v] = memcpy_mbps(w.size, 2ull << 30);
    metrics copy;
    copy["memcpy_mbps"] = fixed(copy_mbps[v], 1);
    ctx.results.add({"W9", v, "memcpy", 0, copy});

    // One step: `frames` frames at `mbps` per reader; held or not.
    auto try_step = [&](who c, double mbps, const std::string& label) {
      double fps = mbps * 1e6 / static_cast<double>(w.size);
      auto frames = static_cast<std::uint32_t>(
          std::max(3.0, std::ceil(fps * W9_STEP_SECONDS)));
      double duration_ms = (frames - 1) / fps * 1e3;
      stream_digest digest = frames_stream_digest(
          static_cast<unsigned>(w.clients), w.size, frames);
      std::string command =
          ctx.run.gen + " frames --id " + std::to_string(w.clients) +
          " --size " + std::to_string(w.size) + " --rate " + fixed(fps, 3) +
          " --events " + std::to_string(frames) + " --gate " + GATE;
      served s = serve(ctx, c, "fanout", w.clients, [&](bool hold) {
        return command + (hold ? std::string(" --hold ") + HOLD : "");
      });
      trial_plan plan;
      plan.server = s.server;
      plan.server_exits = s.exits;
      plan.load = load_args(ctx, "fanout")
                      .clients(w.clients)
                      .request(s.request)
                      .gate()
                      .expect(digest)
                      .argv();
      // A step missed once may be the machine's noise: once more.
      for (int attempt = 0; attempt < 2; ++attempt) {
        // The sample is taken from the results, not from run's return: a
        // reference returned from a call with temporary arguments looks
        // dangling to GCC 14 (-Wdangling-reference).
        run(ctx, "W9", v + " " + label, name_of(c), attempt, plan);
        const sample& t = ctx.results.last();
        if (t.m.count("error") == 0 &&
            field(t.m, "complete") == static_cast<double>(w.clients) &&
            field(t.m, "wall_ns") / 1e6 <=
                duration_ms * W9_LATE_SHARE + W9_LATE_MS) {
          return true;
        }
      }
      return false;
    };
    // Beyond what memory can take of one copy, nobody holds a step.
    auto possible = [&](double mbps) {
      return mbps * static_cast<double>(w.clients) <= copy_mbps[v];
    };

    std::vector<who> climbing = contenders;
    for (const who c : contenders) held[v][name_of(c)] = 0;
    for (int step = 0; step < W9_STEPS && !climbing.empty(); ++step) {
      double mbps = W9_FIRST_MBPS * std::pow(2.0, step);
      if (!possible(mbps)) break;
      std::vector<who> still;
      for (who c : rotated(climbing, step)) {
        if (try_step(c, mbps, fixed(mbps, 2) + " MB/s")) {
          held[v][name_of(c)] = mbps;
          still.push_back(c);
        }
      }
      climbing = still;
    }
    for (who c : contenders) {
      double mbps = held[v][name_of(c)] * std::sqrt(2.0);
      if (mbps > 0 && possible(mbps) &&
          try_step(c, mbps, fixed(mbps, 2) + " MB/s")) {
        held[v][name_of(c)] = mbps;
      }
    }
  }

  std::string table =
      "### W9 frames at a fixed rate: the highest rate held, every reader "
      "byte-exact and none dropped\n\n"
      "| frame | N | contender | MB/s per reader | MB/s in all | in all / "
      "memcpy | / floor64k |\n|---|---|---|---|---|---|---|\n";
  for (const w9_case& w : cases) {
    std::string v = variant_of(w);
    for (who c : contenders) {
      double mbps = held[v][name_of(c)];
      double all = mbps * static_cast<double>(w.clients);
      double floor64k = held[v]["floor64k"];
      table += "| " + std::to_string(w.size >> 10) + " KiB | " +
               std::to_string(w.clients) + " | " + name_of(c) + " | " +
               (mbps > 0 ? fixed(mbps, mbps < 10 ? 2 : 0)
                         : "< " + fixed(W9_FIRST_MBPS, 2)) +
               " | " + fixed(all, 0) + " | " + fixed(all / copy_mbps[v], 3) +
               " | " + (floor64k > 0 ? fixed(mbps / floor64k, 2) : "n/a") +
               " |\n";
    }
    table += "| " + std::to_string(w.size >> 10) + " KiB | " +
             std::to_string(w.clients) + " | memcpy | | " +
             fixed(copy_mbps[v], 0) + " | 1 | |\n";
  }
  ctx.results.add_section(
      table + "\nThe steps double from " + fixed(W9_FIRST_MBPS, 2) +
      " MB/s per reader (MB = 10^6 bytes), each " + fixed(W9_STEP_SECONDS, 1) +
      " s of frames; a step is held when every reader received every frame "
      "byte for byte and the last arrived within " +
      fixed((W9_LATE_SHARE - 1) * 100, 0) + " % (+" + fixed(W9_LATE_MS, 0) +
      " ms) of the frames' duration; a step missed is tried once more, and "
      "the first one missed twice ends that server's climb; then one step "
      "of the square root of 2 above the highest held is tried (so a figure "
      "is within a factor of 1.41 of the true limit). No step is tried beyond "
      "what the memcpy takes. memcpy is one "
      "copy of a frame-sized, cache-hot buffer to successive places of a "
      "256 MiB region, measured just before each case's trials.\n");
}

}  // namespace bench
