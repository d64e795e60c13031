// The non-blocking log writer, to the system log or the journal. The C
// library's syslog sends with a blocking call, so a log daemon that stops
// reading would stop the event loop with it; this one drops what the log
// cannot take at once.
#include "sys/log.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char LOG_PATH[] = "/dev/log";
constexpr char JOURNAL_PATH[] = "/run/systemd/journal/socket";
// Longer messages are cut; the longest the daemon writes names a command
// of at most 1023 bytes.
constexpr std::size_t MESSAGE_MAX = 4096;
// An entry: the message, a command of at most 1023 bytes and a few hundred
// uids. A datagram this large goes whole: the journal takes up to its
// socket's buffer size (hundreds of kilobytes) in one.
constexpr std::size_t ENTRY_MAX = 16384;

// Where messages go, decided when the log is opened.
enum log_sink : int { SINK_UNKNOWN = 0, SINK_SYSLOG = 1, SINK_JOURNAL = 2 };
log_sink sink = SINK_UNKNOWN;
// An unconnected datagram socket: each entry names the journal's address,
// so a journal that restarts (its socket stays in place) needs nothing.
int journal_fd = -1;

int log_fd = -1;
// SOCK_DGRAM or SOCK_STREAM: what /dev/log turned out to be at the last
// connection.
int log_type = SOCK_DGRAM;
unsigned long dropped = 0;

void disconnect_log() {
  (void)close(log_fd);
  log_fd = -1;
}

bool connect_as(int type) {
  log_fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (log_fd == -1) return false;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, LOG_PATH, sizeof LOG_PATH);
  // A Unix stream connect never waits for the accept: it succeeds at once
  // or, with the listener's backlog full, fails with EAGAIN.
  if (connect(log_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
      -1) {
    int error = errno;
    disconnect_log();
    errno = error;
    return false;
  }
  log_type = type;
  return true;
}

// A datagram socket first, as the C library does; a log daemon that offers
// /dev/log as a stream socket refuses it with EPROTOTYPE.
bool connect_log() {
  if (connect_as(SOCK_DGRAM)) return true;
  return errno == EPROTOTYPE && connect_as(SOCK_STREAM);
}

// Sends one message without waiting: a datagram, or on a stream the
// message and the NUL byte that ends it there, as the C library frames it.
// A full queue drops it. A refused or broken connection (the log daemon
// restarted) is made anew once. On a stream, a message that went out in
// part is dropped too, and so is the connection: the receiver sees the cut
// message end with the connection, and the next message starts a new one,
// so that no message is ever glued to the rest of another.
bool send_framed(char* data, std::size_t length) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (log_fd == -1 && !connect_log()) return false;
    std::size_t framed = length;
    if (log_type == SOCK_STREAM) data[framed++] = '\0';
    ssize_t sent;
    do {
      sent = send(log_fd, data, framed, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    if (sent >= 0 && static_cast<std::size_t>(sent) == framed) return true;
    if (sent > 0) {
      disconnect_log();
      return false;
    }
    if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK ||
        errno == ENOBUFS || errno == EMSGSIZE) {
      return false;
    }
    disconnect_log();
  }
  return false;
}

// The C library's header: priority with the user facility, the local time
// as "%h %e %T" and the program's short name.
std::size_t format_header(char* out, std::size_t size, int priority) {
  if ((priority & LOG_FACMASK) == 0) priority |= LOG_USER;
  time_t now = time(nullptr);
  tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    (void)strftime(stamp, sizeof stamp, "%h %e %T", &local);
  }
  int n = std::snprintf(out, size, "<%d>%s %s: ", priority, stamp,
                        program_invocation_short_name);
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n)
                                            : size - 1;
}

void choose_sink() {
  if (sink != SINK_UNKNOWN) return;
  sink = access(JOURNAL_PATH, F_OK) == 0 ? SINK_JOURNAL : SINK_SYSLOG;
  if (sink == SINK_JOURNAL) {
    journal_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
}

// Sends one encoded entry to the journal without waiting; a full queue, a
// journal that is not there, or an entry that does not fit drops it.
bool send_journal(const char* data, std::size_t length) {
  if (journal_fd == -1) {
    journal_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (journal_fd == -1) return false;
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  static_assert(sizeof JOURNAL_PATH <= sizeof address.sun_path);
  std::memcpy(address.sun_path, JOURNAL_PATH, sizeof JOURNAL_PATH);
  ssize_t sent;
  do {
    sent = sendto(journal_fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (sent == -1 && errno == EINTR);
  return sent >= 0 && static_cast<std::size_t>(sent) == length;
}

// The entry of `text` at `priority`: MESSAGE, PRIORITY (the severity
// alone), SYSLOG_IDENTIFIER, then the MESSAGE_ID and fields of `extra`.
bool send_entry(int priority, std::string_view text, const log_fields* extra) {
  char number[8];
  (void)std::snprintf(number, sizeof number, "%d", LOG_PRI(priority));
  journal_field fields[4 + LOG_FIELDS_MAX];
  std::size_t count = 0;
  fields[count++] = {"MESSAGE", text};
  fields[count++] = {"PRIORITY", number};
  fields[count++] = {"SYSLOG_IDENTIFIER", program_invocation_short_name};
  if (extra != nullptr) {
    if (extra->message_id != nullptr) {
      fields[count++] = {"MESSAGE_ID", extra->message_id};
    }
    for (std::size_t i = 0; i < extra->count; ++i) {
      fields[count++] = extra->fields[i];
    }
  }
  static char entry[ENTRY_MAX];
  std::size_t length = journal_encode(fields, count, entry, sizeof entry);
  return length != 0 && send_journal(entry, length);
}

bool send_formatted(int priority, const log_fields* extra, const char* format,
                    std::va_list arguments) {
  choose_sink();
  if (sink == SINK_JOURNAL) {
    char text[MESSAGE_MAX];
    int n = std::vsnprintf(text, sizeof text, format, arguments);
    std::size_t length = 0;
    if (n > 0) {
      length = static_cast<std::size_t>(n) < sizeof text
                   ? static_cast<std::size_t>(n)
                   : sizeof text - 1;
    }
    // The line feed that some formats end with is the syslog line's, not
    // the text's.
    if (length > 0 && text[length - 1] == '\n') --length;
    return send_entry(priority, std::string_view(text, length), extra);
  }
  // The text ends before the last byte, which is left for a stream's NUL.
  char message[MESSAGE_MAX];
  std::size_t length = format_header(message, sizeof message, priority);
  int n = std::vsnprintf(message + length, sizeof message - length, format,
                         arguments);
  if (n > 0) {
    length += static_cast<std::size_t>(n) < sizeof message - length
                  ? static_cast<std::size_t>(n)
                  : sizeof message - length - 1;
  }
  return send_framed(message, length);
}

bool send_message(int priority, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  bool sent = send_formatted(priority, nullptr, format, arguments);
  va_end(arguments);
  return sent;
}

}  // namespace

// Sends the count of dropped messages first, when there is one, then the
// message.
void log_ventry(int priority, const log_fields* extra, const char* format,
                std::va_list arguments) {
  if (dropped > 0 &&
      send_message(LOG_WARNING,
                   "%lu %s dropped while the system log was not reading",
                   dropped, dropped == 1 ? "message was" : "messages were")) {
    dropped = 0;
  }
  if (!send_formatted(priority, extra, format, arguments)) ++dropped;
}

void log_open() {
  choose_sink();
  if (sink == SINK_SYSLOG && log_fd == -1) (void)connect_log();
}

bool log_to_journal() {
  choose_sink();
  return sink == SINK_JOURNAL;
}

void log_vmessage(int priority, const char* format, std::va_list arguments) {
  log_ventry(priority, nullptr, format, arguments);
}

void log_field(log_fields* entry, const char* name, std::string_view value) {
  if (entry->count < LOG_FIELDS_MAX) {
    entry->fields[entry->count++] = {name, value};
  }
}

void log_field_number(log_fields* entry, const char* name, long long value) {
  if (entry->count >= LOG_FIELDS_MAX) return;
  char* text = entry->numbers[entry->count];
  int n = std::snprintf(text, sizeof entry->numbers[0], "%lld", value);
  log_field(entry, name,
            std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
}

void log_field_unsigned(log_fields* entry, const char* name,
                        unsigned long long value) {
  if (entry->count >= LOG_FIELDS_MAX) return;
  char* text = entry->numbers[entry->count];
  int n = std::snprintf(text, sizeof entry->numbers[0], "%llu", value);
  log_field(entry, name,
            std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
}

void log_entry(int priority, const log_fields* entry, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  log_ventry(priority, entry, format, arguments);
  va_end(arguments);
}

void log_message(int priority, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  log_vmessage(priority, format, arguments);
  va_end(arguments);
}

void log_close() {
  if (log_fd != -1) disconnect_log();
  if (journal_fd != -1) (void)close(journal_fd);
  journal_fd = -1;
  sink = SINK_UNKNOWN;
}
