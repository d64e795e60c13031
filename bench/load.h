// The load client's roles, one file each (load_fanout.cc, load_joins.cc,
// load_scale.cc, load_idle.cc), and what they share: the options, the
// stages at which the caller takes measurements, attaching a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

namespace load {

struct options {
  std::string mode;
  std::string path = SOCKET_PATH;
  std::string request;
  std::string gate;
  std::string connected_gate;
  std::size_t clients = 1;
  std::size_t stalled = 0;
  std::size_t threads = 0;
  bool stages = false;
  std::vector<std::size_t> stage_counts;
  std::uint64_t expect_bytes = 0;
  std::uint64_t expect_hash = 0;
  bool check_hash = false;
  double seconds = 1.0;
  std::uint64_t max_joins = 1'000'000;
  int deadline_ms = 60'000;
  // scale
  std::size_t streams = 1;
  std::uint32_t events = 0;
  std::size_t event_size = 64;
  std::size_t stopped = 0;
  int stopped_ms = 1000;
  long join_every_us = 0;
};

// Stops and waits for the caller: one line on standard input.
void stage(const std::string& name);

// Connects and sends the request; dies when that fails, since a contender
// that cannot even be reached has no result to report.
int attach(const options& o, const std::string& request);

int run_fanout(const options& o);
int run_joins(const options& o);
int run_scale(const options& o);
int run_idle(const options& o);

}  // namespace load
