// The load client's roles, one file each (load_fanout.cc, load_joins.cc,
// load_scale.cc, load_idle.cc, load_fair.cc), and what they share: the options,
// the stages at which the caller takes measurements, attaching a reader.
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
  bool sleepy = false;
  // fair: the bulk stream beside the small one
  std::string bulk_request;
  std::size_t bulk_clients = 0;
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
  // scale: what comes first. "" the generator's own preamble, "cgi" the
  // preamble of a web source (gen --cgi), "http" an HTTP response head with
  // status 200 (the request is then not half-closed, as a browser's is not).
  std::string first;
  // scale: readers connect at most one every this many microseconds (0: as
  // fast as one thread can), as browsers arrive rather than all at once.
  long attach_every_us = 0;
};

// Stops and waits for the caller: one line on standard input.
void stage(const std::string& name);

// Connects and sends the request; dies when that fails, since a contender
// that cannot even be reached has no result to report.
int attach(const options& o, const std::string& request);

// A reader of the fan-out: its whole stream hashed.
struct reader {
  int fd = -1;
  bench::stream_hash hash;
  bool ended = false;
};

// Reads its share of the connections to their ends, as fast as it can, or
// (`sleepy`) sleeping in epoll_wait whenever none has data; returns the
// time of the last end.
std::int64_t drain(std::vector<reader*> mine, std::int64_t give_up_ns,
                   bool sleepy);

// A reader of numbered, time-stamped events, each checked.
struct scale_reader {
  int fd = -1;
  unsigned stream = 0;
  std::string preamble;  // what it must receive first
  std::string buffer;    // received and not yet checked
  bool has_preamble = false;
  bool bad = false;  // a byte differed from what the command wrote
  bool ended = false;
  std::uint32_t next_seq = 0;
};

struct scale_share {
  std::vector<scale_reader*> readers;
  std::vector<std::int64_t> latencies;
  std::uint64_t events = 0;
};

// Reads every reader's preamble, all at once, until `give_up_ns`.
void read_preambles(std::vector<scale_reader*> readers,
                    std::int64_t give_up_ns);
// Reads its share of the connections to their ends, with one epoll
// instance for all of them, taking each event's latency.
void read_share(const options& o, scale_share& share, std::int64_t give_up_ns);

int run_fanout(const options& o);
int run_joins(const options& o);
int run_scale(const options& o);
int run_idle(const options& o);
int run_fair(const options& o);

}  // namespace load
