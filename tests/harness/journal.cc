// The test's journal: its two receivers and the parsing of native entries.
#include "harness/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "harness/process.h"
#include "harness/sandbox.h"
#include "internal.h"

namespace harness {

namespace {

constexpr char JOURNAL_DIR[] = "/run/systemd/journal";
constexpr char NATIVE_PATH[] = "/run/systemd/journal/socket";
constexpr char STREAM_PATH[] = "/run/systemd/journal/stdout";
constexpr std::size_t HEADER_LINES = 7;

int native_fd = -1;
int stream_fd = -1;
std::vector<journal_entry> entries;

struct connection {
  int fd;
  std::string bytes;
  bool ended;
};
std::vector<connection> connections;

int bind_socket(const char* path, int type, std::string* error) {
  int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  if (fd == -1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    *error = internal::errno_text(std::string("journal receiver ") + path);
    if (fd != -1) close(fd);
    return -1;
  }
  // Daemons under other uids reach it too.
  (void)chmod(path, 0666);
  return fd;
}

void drain() {
  static char buffer[1 << 17];
  for (;;) {
    ssize_t got = native_fd == -1
                      ? -1
                      : recv(native_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    auto entry = parse_journal_entry(
        std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!entry) {
      entry = journal_entry{
          {{"UNPARSED", std::string(buffer, static_cast<std::size_t>(got))}}};
    }
    entries.push_back(*entry);
  }
  for (;;) {
    int fd = stream_fd == -1
                 ? -1
                 : accept4(stream_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    connections.push_back({fd, "", false});
  }
  for (connection& c : connections) {
    while (!c.ended) {
      ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      if (got == 0) {
        c.ended = true;
        close(c.fd);
        break;
      }
      c.bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace

std::optional<std::string> journal_entry::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string journal_entry::operator[](std::string_view name) const {
  return field(name).value_or("");
}

void PrintTo(const journal_entry& entry, std::ostream* out) {
  *out << "{";
  for (const auto& [key, value] : entry.fields) {
    *out << " " << key << "=\"" << printable(value) << "\"";
  }
  *out << " }";
}

std::optional<journal_entry> parse_journal_entry(std::string_view datagram) {
  journal_entry entry;
  while (!datagram.empty()) {
    std::size_t end = datagram.find_first_of("=\n");
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    std::string name(datagram.substr(0, end));
    if (datagram[end] == '=') {
      std::size_t line = datagram.find('\n', end);
      if (line == std::string_view::npos) return std::nullopt;
      entry.fields.emplace_back(
          name, std::string(datagram.substr(end + 1, line - end - 1)));
      datagram.remove_prefix(line + 1);
      continue;
    }
    datagram.remove_prefix(end + 1);
    if (datagram.size() < 8) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) {
      length = (length << 8) | static_cast<unsigned char>(
                                   datagram[static_cast<std::size_t>(i)]);
    }
    datagram.remove_prefix(8);
    if (length >= datagram.size() || datagram[length] != '\n') {
      return std::nullopt;
    }
    entry.fields.emplace_back(name, std::string(datagram.substr(0, length)));
    datagram.remove_prefix(length + 1);
  }
  return entry;
}

bool open_journal(std::string* error) {
  if (socket_directory() != "/run") {
    *error = "the socket directory is " + socket_directory() +
             ", not /run: no journal of the test's own can be made";
    return false;
  }
  if (mkdir("/run/systemd", 0755) != 0 || mkdir(JOURNAL_DIR, 0755) != 0) {
    *error = internal::errno_text(std::string("mkdir ") + JOURNAL_DIR);
    return false;
  }
  native_fd = bind_socket(NATIVE_PATH, SOCK_DGRAM, error);
  if (native_fd == -1) return false;
  int size = 1 << 20;
  (void)setsockopt(native_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  stream_fd = bind_socket(STREAM_PATH, SOCK_STREAM, error);
  return stream_fd != -1;
}

std::vector<journal_entry> journal_entries() {
  drain();
  return entries;
}

std::vector<journal_entry> journal_entries_where(std::string_view name,
                                                 std::string_view value) {
  std::vector<journal_entry> found;
  for (const journal_entry& entry : journal_entries()) {
    if (entry.field(name) == value) found.push_back(entry);
  }
  return found;
}

std::vector<journal_stream> journal_streams() {
  drain();
  std::vector<journal_stream> streams;
  for (const connection& c : connections) {
    journal_stream stream;
    stream.ended = c.ended;
    std::size_t at = 0;
    while (stream.header.size() < HEADER_LINES) {
      std::size_t end = c.bytes.find('\n', at);
      if (end == std::string::npos) break;
      stream.header.push_back(c.bytes.substr(at, end - at));
      at = end + 1;
    }
    stream.text = c.bytes.substr(at);
    streams.push_back(stream);
  }
  return streams;
}

void close_journal() {
  for (const connection& c : connections) {
    if (!c.ended) close(c.fd);
  }
  connections.clear();
  entries.clear();
  if (native_fd != -1) close(native_fd);
  if (stream_fd != -1) close(stream_fd);
  native_fd = stream_fd = -1;
}

}  // namespace harness
