// The log lines the daemon sends to /dev/log, as the sandbox's receiver
// got them: priority and exact message bytes. The receiver is a datagram
// socket, as most log daemons offer, or a stream socket, as some do.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/timing.h"

namespace harness {

// What /dev/log is: a datagram socket, or a listening stream socket on
// whose connections each message ends with a NUL byte.
enum class log_kind { DATAGRAM, STREAM };

// One message as received: a datagram, or a stream's bytes up to a NUL.
struct log_line {
  int priority = -1;    // facility | severity, as in "<PRI>"
  std::string tag;      // the program name before ": "
  std::string message;  // every byte after the header, exactly as sent
  std::string raw;      // the whole datagram
  // A stream's last bytes when its connection ended before their NUL: a
  // message that went out in part (never parsed).
  bool cut = false;
};

// Splits "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE" (the form syslog(3) sends
// when openlog was never called). None when the datagram has another form.
std::optional<log_line> parse_log_line(std::string_view datagram);

// What a test expects of a line: its priority (facility | severity, e.g.
// LOG_USER | LOG_ERR) and its message.
struct log_entry {
  int priority;
  std::string message;
  bool operator==(const log_entry&) const = default;
};
void PrintTo(const log_entry& entry, std::ostream* out);

// Every line received since the test began (or since forget_log), oldest
// first. Datagrams that do not parse show up with priority -1 and the
// whole datagram as their message.
std::vector<log_line> log_lines();
// The whole messages among them: lines that are not `cut`.
std::vector<log_entry> log_entries();
// How many received whole messages equal `entry`.
std::size_t count_log(const log_entry& entry);
// Waits until `count` lines equal to `entry` have arrived.
bool wait_for_log(const log_entry& entry, std::size_t count = 1,
                  deadline limit = deadline());
// Replaces the receiver at /dev/log with a new one of `kind`, as a log
// daemon that restarts does; what the old one held is kept, and the old
// one's connections are closed. False with `error` set when the new one
// cannot be made.
bool restart_log(std::string* error, log_kind kind = log_kind::DATAGRAM);

// Whether `entry` is the daemon's "N messages were dropped while the system
// log was not reading" warning ("1 message was" for one); N is stored in
// `*dropped` when it is.
bool is_dropped_count(const log_entry& entry, unsigned long* dropped);

// Drops what was received so far (the fixture does this at each test's
// start).
void forget_log();

}  // namespace harness
