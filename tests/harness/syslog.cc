// The /dev/log receiver and the parsing of what it receives.
#include "harness/syslog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "harness/process.h"
#include "internal.h"

namespace harness {

namespace {

// Receives what programs send to /dev/log and keeps it in memory for tests to query. Nothing reads
// in the background: datagrams wait in the socket until a query, a restart or a forget calls
// `drain`, which parses them and appends them to `received`. The queries then work on that
// accumulated history, which lasts until `forget_log` clears it. The descriptor and the history
// are file-wide state with no locking, so calls must not overlap.
constexpr char LOG_PATH[] = "/dev/log";

int receiver_fd = -1;
std::vector<log_line> received;

// Takes every datagram waiting in the receiver.
void drain() {
  if (receiver_fd == -1) return;
  static char buffer[65536];
  for (;;) {
    // MSG_DONTWAIT ends the loop once the queue is empty, where a blocking receive would hang the
    // test.
    ssize_t got = recv(receiver_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::string_view datagram(buffer, static_cast<std::size_t>(got));
    auto line = parse_log_line(datagram);
    if (!line) {
      // Text that does not parse is kept whole under priority -1, which no parsed line can have,
      // so it still shows up in the history.
      line = log_line{-1, "", std::string(datagram), std::string(datagram)};
    }
    received.push_back(*line);
  }
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // The cast matters because `isdigit` is undefined for negative char values.
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

bool internal::open_log_receiver(std::string* error) {
  receiver_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (receiver_fd == -1) {
    *error = errno_text("socket for /dev/log");
    return false;
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, LOG_PATH, sizeof LOG_PATH);
  if (bind(receiver_fd, reinterpret_cast<sockaddr*>(&address),
           sizeof address) != 0) {
    *error = errno_text("bind /dev/log");
    return false;
  }
  // Daemons started under another uid log here too.
  (void)chmod(LOG_PATH, 0666);
  int size = 1 << 20;
  (void)setsockopt(receiver_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return true;
}

bool restart_log(std::string* error) {
  // Closing the socket discards what is still queued, so that is collected first; earlier lines
  // stay in `received`.
  drain();
  if (receiver_fd != -1) close(receiver_fd);
  receiver_fd = -1;
  (void)unlink(LOG_PATH);
  // Binding fails while the path exists, hence the unlink before this.
  return internal::open_log_receiver(error);
}

std::optional<log_line> parse_log_line(std::string_view datagram) {
  log_line line;
  line.raw = std::string(datagram);
  if (datagram.empty() || datagram[0] != '<') return std::nullopt;
  auto close = datagram.find('>');
  // At most three digits fit, so `stoi` cannot overflow: "<30>" has `close` 3 and yields 30, while
  // "<>" fails as empty.
  if (close == std::string_view::npos || close > 4 ||
      !all_digits(datagram.substr(1, close - 1))) {
    return std::nullopt;
  }
  line.priority = std::stoi(std::string(datagram.substr(1, close - 1)));
  // "Mmm dd hh:mm:ss " is 16 bytes; its colons are not the tag's.
  std::string_view rest = datagram.substr(close + 1);
  constexpr std::size_t stamp = 16;
  if (rest.size() < stamp || rest[3] != ' ' || rest[6] != ' ' ||
      rest[9] != ':' || rest[12] != ':' || rest[15] != ' ') {
    return std::nullopt;
  }
  rest.remove_prefix(stamp);
  // The first ": " ends the tag, so later ones stay in the message.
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
    entries.push_back({line.priority, line.message});
  }
  return entries;
}

std::size_t count_log(const log_entry& entry) {
  std::size_t count = 0;
  for (const auto& line : log_lines()) {
    // The tag is not compared, and both other fields must match exactly.
    if (line.priority == entry.priority && line.message == entry.message) {
      ++count;
    }
  }
  return count;
}

// Lines received before the call count too, and more than `count` matches also succeed.
bool wait_for_log(const log_entry& entry, std::size_t count, deadline limit) {
  return wait_until([&] { return count_log(entry) >= count; }, limit,
                    milliseconds(1));
}

void forget_log() {
  // Without this, datagrams still queued would reappear in the next query.
  drain();
  received.clear();
}

}  // namespace harness
