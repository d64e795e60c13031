// The /dev/log receiver and the parsing of what it receives.
#include "harness/syslog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "harness/process.h"
#include "internal.h"

namespace harness {

namespace {

constexpr char LOG_PATH[] = "/dev/log";

// Is -1 while no receiver is open, and drain() then does nothing.
int receiver_fd = -1;
log_kind receiver_kind = log_kind::DATAGRAM;
// Messages in the order they were taken. The list outlives restart_log; only forget_log empties
// it.
std::vector<log_line> received;

// A stream receiver's accepted connection and the bytes of its message in
// progress.
struct log_connection {
  int fd;
  std::string partial;
};
// Kept between drains, because a message may arrive over several reads. An entry leaves once
// drain_connection has closed its descriptor.
std::vector<log_connection> connections;

// Stores a message even if it does not parse: priority -1, no tag, and the whole text as both
// message and raw.
void take(std::string_view message) {
  auto line = parse_log_line(message);
  if (!line) {
    line = log_line{-1, "", std::string(message), std::string(message)};
  }
  received.push_back(*line);
}

void drain_datagrams() {
  static char buffer[65536];
  for (;;) {
    ssize_t got = recv(receiver_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    take(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

// Reads what one connection holds; false once it has ended, its bytes
// after the last NUL kept as a cut line.
bool drain_connection(log_connection& connection) {
  static char buffer[65536];
  for (;;) {
    ssize_t got = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // Nothing more for now: the connection stays, and `partial` waits for the next drain to
    // complete it.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) break;
    connection.partial.append(buffer, static_cast<std::size_t>(got));
    // Each NUL ends one message. With "<13>a", NUL, "<13>b" in `partial`, the first is taken and
    // "<13>b" stays until its own NUL or the end of the connection.
    std::size_t start = 0;
    for (std::size_t end;
         (end = connection.partial.find('\0', start)) != std::string::npos;
         start = end + 1) {
      take(std::string_view(connection.partial).substr(start, end - start));
    }
    connection.partial.erase(0, start);
  }
  if (!connection.partial.empty()) {
    // Not parsed, as even its header may be incomplete. The `cut` mark makes log_entries and
    // count_log pass over it.
    log_line line;
    line.message = line.raw = connection.partial;
    line.cut = true;
    received.push_back(line);
  }
  close(connection.fd);
  return false;
}

// Accepts every waiting connection before reading, so that a message sent on a new one is found in
// the same drain.
void drain_streams() {
  for (;;) {
    int fd = accept4(receiver_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    connections.push_back({fd, ""});
  }
  std::erase_if(connections, [](log_connection& connection) {
    return !drain_connection(connection);
  });
}

// Takes every message waiting in the receiver.
void drain() {
  if (receiver_fd == -1) return;
  if (receiver_kind == log_kind::DATAGRAM) {
    drain_datagrams();
  } else {
    drain_streams();
  }
}

// False for empty text, so "<>" is no priority. The cast keeps bytes above 127 from reaching
// isdigit as negative values.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

bool internal::open_log_receiver(std::string* error, log_kind kind) {
  receiver_kind = kind;
  // Non-blocking, so that a stream receiver's accept returns when no
  // connection waits; the reads say MSG_DONTWAIT themselves.
  receiver_fd = socket(AF_UNIX,
                       (kind == log_kind::DATAGRAM ? SOCK_DGRAM : SOCK_STREAM) |
                           SOCK_NONBLOCK | SOCK_CLOEXEC,
                       0);
  if (receiver_fd == -1) {
    *error = errno_text("socket for /dev/log");
    return false;
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The size of LOG_PATH includes its terminating NUL.
  std::memcpy(address.sun_path, LOG_PATH, sizeof LOG_PATH);
  if (bind(receiver_fd, reinterpret_cast<sockaddr*>(&address),
           sizeof address) != 0) {
    *error = errno_text("bind /dev/log");
    return false;
  }
  // Daemons started under another uid log here too.
  (void)chmod(LOG_PATH, 0666);
  if (kind == log_kind::STREAM) {
    if (listen(receiver_fd, 16) != 0) {
      *error = errno_text("listen /dev/log");
      return false;
    }
    return true;
  }
  // Asks for 1 MiB, so that more datagrams can queue between drains. The kernel may grant less,
  // and the result is not checked.
  int size = 1 << 20;
  (void)setsockopt(receiver_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return true;
}

bool restart_log(std::string* error, log_kind kind) {
  // Must come before the closes, which discard whatever is still queued in the sockets. Complete
  // messages stay in `received`; an unfinished one on an open connection goes with it.
  drain();
  for (const log_connection& connection : connections) close(connection.fd);
  connections.clear();
  if (receiver_fd != -1) close(receiver_fd);
  receiver_fd = -1;
  (void)unlink(LOG_PATH);
  // The old socket's path has to be gone by now, since bind fails on a name that exists.
  return internal::open_log_receiver(error, kind);
}

std::optional<log_line> parse_log_line(std::string_view datagram) {
  log_line line;
  line.raw = std::string(datagram);
  if (datagram.empty() || datagram[0] != '<') return std::nullopt;
  auto close = datagram.find('>');
  // Allows one to three digits: "<13>" has its '>' at 3 and yields "13", while "<1234>" has it at
  // 5 and is refused. This also keeps std::stoi below from throwing.
  if (close == std::string_view::npos || close > 4 ||
      !all_digits(datagram.substr(1, close - 1))) {
    return std::nullopt;
  }
  line.priority = std::stoi(std::string(datagram.substr(1, close - 1)));
  // "Mmm dd hh:mm:ss " is 16 bytes; its colons are not the tag's.
  std::string_view rest = datagram.substr(close + 1);
  constexpr std::size_t stamp = 16;
  // The size test comes first, as it makes the indexing valid. In "Jan  5 10:20:30 " the spaces
  // are at 3, 6 and 15 and the colons at 9 and 12; the other characters are not checked.
  if (rest.size() < stamp || rest[3] != ' ' || rest[6] != ' ' ||
      rest[9] != ':' || rest[12] != ':' || rest[15] != ' ') {
    return std::nullopt;
  }
  rest.remove_prefix(stamp);
  // The first ": " divides the rest, so "app[7]: a: b" gives the tag "app[7]" and the message "a:
  // b".
  auto colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  line.tag = std::string(rest.substr(0, colon));
  line.message = std::string(rest.substr(colon + 2));
  return line;
}

void PrintTo(const log_entry& entry, std::ostream* out) {
  *out << "{priority " << entry.priority << ", \"" << printable(entry.message)
       << "\"}";
}

std::vector<log_line> log_lines() {
  drain();
  return received;
}

std::vector<log_entry> log_entries() {
  std::vector<log_entry> entries;
  for (const auto& line : log_lines()) {
    if (!line.cut) entries.push_back({line.priority, line.message});
  }
  return entries;
}

std::size_t count_log(const log_entry& entry) {
  std::size_t count = 0;
  for (const auto& line : log_lines()) {
    if (!line.cut && line.priority == entry.priority &&
        line.message == entry.message) {
      ++count;
    }
  }
  return count;
}

// Each check drains the receiver again through count_log. Matching lines from before the call
// count too, unless forget_log removed them.
bool wait_for_log(const log_entry& entry, std::size_t count, deadline limit) {
  return wait_until([&] { return count_log(entry) >= count; }, limit,
                    milliseconds(1));
}

// Drains first, so that messages already waiting in the socket are forgotten too and do not turn
// up in a later log_lines.
void forget_log() {
  drain();
  received.clear();
}

// `*dropped` is written as soon as a number is read, even if the text after it then fails to
// match.
bool is_dropped_count(const log_entry& entry, unsigned long* dropped) {
  int end = 0;
  if (entry.priority != (LOG_USER | LOG_WARNING) ||
      std::sscanf(entry.message.c_str(), "%lu %n", dropped, &end) != 1) {
    return false;
  }
  // %n is not counted in sscanf's result and gives the offset after the number and its space: for
  // "3 messages were ..." `end` is 2 and the rest starts at "messages".
  const std::string rest = entry.message.substr(static_cast<std::size_t>(end));
  return rest == std::string(*dropped == 1 ? "message was" : "messages were") +
                     " dropped while the system log was not reading";
}

}  // namespace harness
