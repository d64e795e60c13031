// bench_load: the load client. It opens connections to the socket, sends
// each a request, half-closes, reads, and prints one "result key=value ..."
// line with what it received and how long it took.
//
//   bench_load fanout --clients N --request TEXT [--threads T] [--gate FILE]
//              [--expect-bytes B --expect-hash H] [--stalled K] [--stages]
//              [--connected-gate FILE] [--sleep]
//     Attaches N readers (each has its preamble), opens the gate, and reads
//     every connection to its end. Complete means every byte, in order.
//     --stalled K adds K readers that never read past their preamble; with
//     --stages it stops at "stage attached" and "stage drained" until a line
//     arrives on standard input, so that the caller can take measurements.
//     --connected-gate FILE is held until every reader has connected, for
//     a server that sends its command's output, preamble and all, only to
//     the clients it has accepted by then. --sleep makes each reader
//     thread sleep in epoll_wait as soon as none of its sockets has data,
//     as a reader that does little else would.
//   bench_load joins --request TEXT [--threads T] [--seconds S]
//              [--max-joins M] [--stalled K]
//     One anchor reader keeps the stream alive; T threads join over and
//     over: connect, request, receive the preamble, close, and the latency
//     of each join is taken. --stalled K first opens K connections that
//     send the start of a request and never end it.
//   bench_load scale --clients N --request TEXT --events E [--streams S]
//              [--event-size B] [--threads T] [--gate FILE] [--stages]
//              [--stopped K --stopped-ms M] [--join-every-us U]
//     Attaches N readers of bench_gen rate commands, reader i to stream
//     i % S ("{s}" in TEXT is the stream), opens the gate and reads every
//     connection to its end with T epoll threads, checking each of the E
//     events of B bytes byte for byte and taking its latency from the stamp
//     the command wrote. K stopped readers on stream 0 never read past the
//     preamble; a joiner joins stream 0 every U microseconds meanwhile.
//     --stages stops at base (one reader per stream), attached, filling,
//     dropped and closed (the stopped readers) and delivered.
//   bench_load idle --request TEXT --counts C1,C2,...
//     Attaches readers that never read again until C1 are attached, stops
//     at "stage C1", and so on. "{i}" in TEXT is replaced by the reader's
//     index, so that each reader starts its own stream.
//   bench_load fair --clients N --request TEXT --events E [--event-size B]
//              --bulk-clients M --bulk-request TEXT [--threads T]
//              [--gate FILE]
//     N readers of a bench_gen rate command (as in scale, one thread that
//     sleeps in epoll_wait) beside M readers of a bulk command (as in
//     fanout, T threads that read as fast as they can), all attached
//     before the gate opens; the small stream's events are checked and
//     their latency taken, the bulk readers' bytes counted.
//     --attach-every-us A paces the readers' arrival: one every A us.
//     --first cgi: the preamble is a web source's headers (gen --cgi);
//     --first http: each reader speaks HTTP, to a web server: the request
//     is not half-closed, and an HTTP response head with status 200 comes
//     first.
//   common: --path P --deadline-ms D (default 60000)
#include "load.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace load {
namespace {

options parse(int argc, char** argv) {
  if (argc < 2)
    BENCH_DIE("usage: bench_load fanout|joins|idle|scale|fair [options]");
  options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--stages") {
      o.stages = true;
      continue;
    }
    if (name == "--sleep") {
      o.sleepy = true;
      continue;
    }
    if (i + 1 >= argc) BENCH_DIE("%s needs a value", argv[i]);
    const char* value = argv[++i];
    if (name == "--first") {
      o.first = value;
    } else if (name == "--path") {
      o.path = value;
    } else if (name == "--request") {
      o.request = value;
    } else if (name == "--gate") {
      o.gate = value;
    } else if (name == "--bulk-request") {
      o.bulk_request = value;
    } else if (name == "--bulk-clients") {
      o.bulk_clients = std::strtoull(value, nullptr, 10);
    } else if (name == "--connected-gate") {
      o.connected_gate = value;
    } else if (name == "--clients") {
      o.clients = std::strtoull(value, nullptr, 10);
    } else if (name == "--stalled") {
      o.stalled = std::strtoull(value, nullptr, 10);
    } else if (name == "--threads") {
      o.threads = std::strtoull(value, nullptr, 10);
    } else if (name == "--counts") {
      for (const char* p = value; *p != '\0';) {
        char* end;
        o.stage_counts.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') BENCH_DIE("bad stage list %s", value);
      }
    } else if (name == "--expect-bytes") {
      o.expect_bytes = std::strtoull(value, nullptr, 10);
    } else if (name == "--expect-hash") {
      o.expect_hash = std::strtoull(value, nullptr, 16);
      o.check_hash = true;
    } else if (name == "--seconds") {
      o.seconds = std::strtod(value, nullptr);
    } else if (name == "--max-joins") {
      o.max_joins = std::strtoull(value, nullptr, 10);
    } else if (name == "--events") {
      o.events = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (name == "--streams") {
      o.streams = std::strtoull(value, nullptr, 10);
    } else if (name == "--event-size") {
      o.event_size = std::strtoull(value, nullptr, 10);
    } else if (name == "--stopped") {
      o.stopped = std::strtoull(value, nullptr, 10);
    } else if (name == "--stopped-ms") {
      o.stopped_ms = std::atoi(value);
    } else if (name == "--attach-every-us") {
      o.attach_every_us = std::strtol(value, nullptr, 10);
    } else if (name == "--join-every-us") {
      o.join_every_us = std::strtol(value, nullptr, 10);
    } else if (name == "--deadline-ms") {
      o.deadline_ms = std::atoi(value);
    } else {
      BENCH_DIE("unknown option %s", name.c_str());
    }
  }
  return o;
}

}  // namespace

// Stops and waits for the caller: one line on standard input.
void stage(const std::string& name) {
  std::printf("stage %s\n", name.c_str());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
}

int attach(const options& o, const std::string& request) {
  int fd = bench::connect_unix(o.path.c_str(), o.deadline_ms);
  if (fd == -1) BENCH_DIE_ERRNO("connect %s", o.path.c_str());
  if (!bench::send_request(fd, request)) BENCH_DIE_ERRNO("send request");
  return fd;
}

}  // namespace load

int main(int argc, char** argv) {
  load::options o = load::parse(argc, argv);
  if (o.mode == "fanout") return load::run_fanout(o);
  if (o.mode == "joins") return load::run_joins(o);
  if (o.mode == "idle") return load::run_idle(o);
  if (o.mode == "scale") return load::run_scale(o);
  if (o.mode == "fair") return load::run_fair(o);
  BENCH_DIE("unknown mode %s", o.mode.c_str());
}
