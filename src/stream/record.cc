// The start and end entries of each stream, the fields of every entry
// about a stream, and the escaping of command texts in log lines.
#include "stream/record.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/clock.h"
#include "sys/journal_stream.h"
#include "sys/plural.h"

bool record_streams = false;

namespace {

// The end line names this many uids, then how many more there were.
constexpr std::size_t UIDS_SHOWN = 8;
static_assert(CLIENT_UIDS_TEXT_SIZE >= UIDS_SHOWN * 12 + 32);
constexpr std::size_t UIDS_MIN_CAPACITY = 4;

// The quotes, the mark of a cut text and the NUL around the shown text.
constexpr char CUT_MARK[] = "\u2026' (cut)";
char shown[1 + SHOWN_TEXT_MAX + sizeof CUT_MARK];

// The daemon's half of every STREAM_ID, and how many streams it has given
// one.
std::uint64_t id_prefix = 0;
std::uint64_t ids_given = 0;

// The END_REASON of an end entry: one word.
const char* reason_word(stream_end reason) {
  switch (reason) {
    case END_OUTPUT:
      return "output";
    case END_LAST_CLIENT_LEFT:
      return "left";
    case END_PREAMBLE_LIMIT:
      return "preamble";
    case END_NO_MEMORY:
      return "memory";
    case END_UNREAD:
      return "unread";
    case END_NONE:
      break;
  }
  return "stopped";
}

const char* reason_text(stream_end reason) {
  switch (reason) {
    case END_OUTPUT:
      return "output ended";
    case END_LAST_CLIENT_LEFT:
      return "last client left";
    case END_PREAMBLE_LIMIT:
      return "preamble limit";
    case END_NO_MEMORY:
      return "out of memory";
    case END_UNREAD:
      return "unread preamble";
    case END_NONE:
      break;
  }
  return "daemon stopped";
}

bool knows_uid(const command_stream* stream, uid_t uid) {
  for (std::size_t i = 0; i < stream->uid_count; ++i) {
    if (stream->uids[i] == uid) return true;
  }
  return false;
}

// "uid 1000", "uids 1000 1001", or "uids 1000 ... 1007 and 3 more";
// "uids none" for a stream that never had a client.
void format_uids(const command_stream* stream, char* out, std::size_t size) {
  std::size_t total = stream->uid_count + stream->uids_lost;
  if (total == 0) {
    std::snprintf(out, size, "uids none");
    return;
  }
  int label = std::snprintf(out, size, "uid%s ", plural_s(total));
  std::size_t used = label > 0 ? static_cast<std::size_t>(label) : 0;
  std::size_t listed =
      stream->uid_count < UIDS_SHOWN ? stream->uid_count : UIDS_SHOWN;
  for (std::size_t i = 0; i < listed && used < size; ++i) {
    int n = std::snprintf(out + used, size - used, "%s%u", i == 0 ? "" : " ",
                          static_cast<unsigned>(stream->uids[i]));
    if (n > 0) used += static_cast<std::size_t>(n);
  }
  if (total > listed && used < size) {
    std::snprintf(out + used, size - used, "%sand %zu more",
                  listed == 0 ? "" : " ", total - listed);
  }
}

// The length of the valid UTF-8 sequence at `p` (2 to 4 bytes) and its
// code point, or 0 when the bytes there are not one: overlong forms,
// surrogates and points past U+10FFFF are not valid.
std::size_t utf8_sequence(const unsigned char* p, std::uint32_t* point) {
  std::size_t length;
  std::uint32_t min;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
    min = 0x80;
    *point = p[0] & 0x1Fu;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    min = 0x800;
    *point = p[0] & 0x0Fu;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    min = 0x10000;
    *point = p[0] & 0x07u;
  } else {
    return 0;
  }
  // A NUL ends the text, and is no continuation byte: never read past it.
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    *point = (*point << 6) | (p[i] & 0x3Fu);
  }
  if (*point < min || *point > 0x10FFFF ||
      (*point >= 0xD800 && *point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Characters that are valid but move or break text where it is shown: the
// C1 controls, the line and paragraph separators, and the bidirectional
// marks, embeddings, overrides and isolates.
bool moves_text(std::uint32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x061C ||
         point == 0x200E || point == 0x200F ||
         (point >= 0x2028 && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

std::size_t hex_escape(unsigned char byte, char* out) {
  constexpr char HEX[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = HEX[byte >> 4];
  out[3] = HEX[byte & 0xF];
  return 4;
}

// The shown form of the character or byte at `p` in `out`: returns its
// length and stores in `*taken` how many bytes of the text it shows.
std::size_t escape_piece(const unsigned char* p, char* out,
                         std::size_t* taken) {
  *taken = 1;
  unsigned char byte = *p;
  if (byte == '\\' || byte == '\t' || byte == '\n' || byte == '\r') {
    out[0] = '\\';
    out[1] = byte == '\t'   ? 't'
             : byte == '\n' ? 'n'
             : byte == '\r' ? 'r'
                            : '\\';
    return 2;
  }
  if (byte >= 0x20 && byte <= 0x7E) {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  std::uint32_t point = 0;
  std::size_t length = byte >= 0x80 ? utf8_sequence(p, &point) : 0;
  if (length == 0) return hex_escape(byte, out);
  *taken = length;
  if (!moves_text(point)) {
    std::memcpy(out, p, length);
    return length;
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) used += hex_escape(p[i], out + used);
  return used;
}

}  // namespace

bool escape_text(const char* text, char* out, std::size_t size) {
  std::size_t used = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0') {
    char piece[16];
    std::size_t taken = 0;
    std::size_t length = escape_piece(p, piece, &taken);
    if (used + length >= size) {
      out[used] = '\0';
      return false;
    }
    std::memcpy(out + used, piece, length);
    used += length;
    p += taken;
  }
  out[used] = '\0';
  return true;
}

const char* quoted_command(const char* command) {
  shown[0] = '`';
  // One byte more than the text may take, for its NUL.
  bool whole = escape_text(command, shown + 1, SHOWN_TEXT_MAX + 1);
  std::size_t used = 1 + std::strlen(shown + 1);
  if (whole) {
    shown[used++] = '\'';
    shown[used] = '\0';
  } else {
    std::memcpy(shown + used, CUT_MARK, sizeof CUT_MARK);
  }
  return shown;
}

void record_assign_id(command_stream* stream) {
  if (id_prefix == 0) {
    // Random, so that no two daemons of one boot share it; should the
    // kernel have none to give yet, the time and pid differ enough.
    if (getrandom(&id_prefix, sizeof id_prefix, GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof id_prefix)) {
      timespec now;
      (void)clock_gettime(CLOCK_REALTIME, &now);
      id_prefix = (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                  static_cast<std::uint64_t>(now.tv_nsec) ^
                  (static_cast<std::uint64_t>(getpid()) << 40);
    }
    id_prefix |= 1;  // never 0 again
  }
  (void)std::snprintf(stream->stream_id, sizeof stream->stream_id,
                      "%016llx%016llx",
                      static_cast<unsigned long long>(id_prefix),
                      static_cast<unsigned long long>(++ids_given));
}

int record_open_stderr(const command_stream* stream) {
  if (!log_to_journal()) return -1;
  char first_line[64];
  int n = std::snprintf(first_line, sizeof first_line,
                        "standard error of stream %s", stream->stream_id);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof first_line) return -1;
  return journal_stream_open(
      "brindlecaster-command",
      std::string_view(first_line, static_cast<std::size_t>(n)));
}

void stream_entry_fill(stream_entry* entry, const command_stream* stream,
                       const char* message_id, bool totals) {
  log_fields* fields = &entry->fields;
  fields->message_id = message_id;
  log_field(fields, "STREAM_ID", stream->stream_id);
  log_field(fields, "COMMAND", stream->command);
  log_field_number(fields, "COMMAND_PID", stream->shell_pid);
  log_field_unsigned(fields, "COMMAND_UID", stream->command_uid);
  if (!totals) return;
  log_field_number(fields, "DURATION_USEC",
                   monotonic_us() - stream->started_us);
  log_field_unsigned(fields, "CLIENTS", stream->clients_served);
  log_field_unsigned(fields, "DROPPED", stream->clients_dropped);
  log_field_unsigned(fields, "BYTES", stream->bytes_read);
  std::size_t used = 0;
  entry->uids[0] = '\0';
  for (std::size_t i = 0; i < stream->uid_count; ++i) {
    int n = std::snprintf(entry->uids + used, sizeof entry->uids - used, "%s%u",
                          i == 0 ? "" : " ",
                          static_cast<unsigned>(stream->uids[i]));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof entry->uids - used) {
      entry->uids[used] = '\0';
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  log_field(fields, "CLIENT_UIDS", std::string_view(entry->uids, used));
}

void log_stream_entry(int priority, const command_stream* stream,
                      const char* message_id, const char* format, ...) {
  stream_entry entry{};
  stream_entry_fill(&entry, stream, message_id, false);
  std::va_list arguments;
  va_start(arguments, format);
  log_ventry(priority, &entry.fields, format, arguments);
  va_end(arguments);
}

void record_unable_to_run(const char* command, const char* failed, int error) {
  log_fields fields{};
  fields.message_id = MESSAGE_ID_UNABLE_TO_RUN;
  log_field(&fields, "COMMAND", command);
  if (failed == nullptr) {
    log_entry(LOG_WARNING, &fields, "unable to run command %s",
              quoted_command(command));
  } else if (error == 0) {
    log_entry(LOG_WARNING, &fields, "unable to run command %s: %s",
              quoted_command(command), failed);
  } else {
    log_entry(LOG_WARNING, &fields, "unable to run command %s: %s: %s",
              quoted_command(command), failed, std::strerror(error));
  }
}

void record_start(command_stream* stream, const ucred& client) {
  stream->started_us = monotonic_us();
  if (!record_streams) return;
  stream_entry entry{};
  stream_entry_fill(&entry, stream, MESSAGE_ID_STREAM_START, false);
  log_field_unsigned(&entry.fields, "CLIENT_UID", client.uid);
  log_field_number(&entry.fields, "CLIENT_PID", client.pid);
  log_entry(LOG_INFO, &entry.fields,
            "start: process %d as uid %u for uid %u (pid %d): command %s",
            static_cast<int>(stream->shell_pid),
            static_cast<unsigned>(stream->command_uid),
            static_cast<unsigned>(client.uid), static_cast<int>(client.pid),
            quoted_command(stream->command));
}

void record_join(command_stream* stream, uid_t uid) {
  // Off the record, nothing of a client is kept.
  if (!record_streams) return;
  ++stream->clients_served;
  if (knows_uid(stream, uid)) return;
  if (stream->uid_count == stream->uid_cap) {
    std::size_t cap =
        stream->uid_cap == 0 ? UIDS_MIN_CAPACITY : 2 * stream->uid_cap;
    void* grown = std::realloc(stream->uids, cap * sizeof *stream->uids);
    if (grown == nullptr) {
      // Counted as if distinct: the line may say a few more than there
      // were, never fewer.
      ++stream->uids_lost;
      return;
    }
    stream->uids = static_cast<uid_t*>(grown);
    stream->uid_cap = cap;
  }
  stream->uids[stream->uid_count++] = uid;
}

void record_failed_write(command_stream* stream) {
  if (errno == EAGAIN || errno == EWOULDBLOCK) ++stream->clients_dropped;
}

void record_end(command_stream* stream) {
  if (record_streams) {
    std::int64_t ran_ms = (monotonic_us() - stream->started_us) / 1000;
    char uids[CLIENT_UIDS_TEXT_SIZE];
    format_uids(stream, uids, sizeof uids);
    auto bytes = static_cast<unsigned long long>(stream->bytes_read);
    stream_entry entry{};
    stream_entry_fill(&entry, stream, MESSAGE_ID_STREAM_END, true);
    log_field(&entry.fields, "END_REASON", reason_word(stream->end_reason));
    log_entry(LOG_INFO, &entry.fields,
              "end: %s after %lld.%03lld s, %zu client%s (%zu dropped), "
              "%llu byte%s, %s: command %s",
              reason_text(stream->end_reason),
              static_cast<long long>(ran_ms / 1000),
              static_cast<long long>(ran_ms % 1000), stream->clients_served,
              plural_s(stream->clients_served), stream->clients_dropped, bytes,
              plural_s(bytes), uids, quoted_command(stream->command));
  }
  std::free(stream->uids);
  stream->uids = nullptr;
}

void client_uids_text(const command_stream* stream, char* out,
                      std::size_t size) {
  format_uids(stream, out, size);
}
