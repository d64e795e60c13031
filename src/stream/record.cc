// The start and end lines of each stream, and the escaping of command texts
// in log lines.
#include "stream/record.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sys/clock.h"
#include "sys/log.h"
#include "sys/plural.h"

bool record_streams = false;

namespace {

// The end line names this many uids, then how many more there were.
constexpr std::size_t UIDS_SHOWN = 8;
static_assert(CLIENT_UIDS_TEXT_SIZE >= UIDS_SHOWN * 12 + 32);
constexpr std::size_t UIDS_MIN_CAPACITY = 4;

char shown[SHOWN_COMMAND_SIZE];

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

}  // namespace

void escape_text(const char* text, char* out, std::size_t size) {
  constexpr char HEX[] = "0123456789abcdef";
  std::size_t used = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    char escape[4];
    std::size_t length = 2;
    escape[0] = '\\';
    if (byte >= 0x20 && byte <= 0x7E) {
      escape[0] = static_cast<char>(byte);
      length = 1;
    } else if (byte == '\t') {
      escape[1] = 't';
    } else if (byte == '\n') {
      escape[1] = 'n';
    } else if (byte == '\r') {
      escape[1] = 'r';
    } else {
      escape[1] = 'x';
      escape[2] = HEX[byte >> 4];
      escape[3] = HEX[byte & 0xF];
      length = 4;
    }
    if (used + length >= size) break;
    for (std::size_t i = 0; i < length; ++i) out[used++] = escape[i];
  }
  out[used] = '\0';
}

const char* shown_command(const char* command) {
  escape_text(command, shown, sizeof shown);
  return shown;
}

void record_start(command_stream* stream, const ucred& client) {
  stream->started_ms = monotonic_ms();
  if (!record_streams) return;
  log_message(LOG_INFO, "start: process %d for uid %u (pid %d): command `%s'",
              static_cast<int>(stream->shell_pid),
              static_cast<unsigned>(client.uid), static_cast<int>(client.pid),
              shown_command(stream->command));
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
    std::int64_t ran_ms = monotonic_ms() - stream->started_ms;
    char uids[CLIENT_UIDS_TEXT_SIZE];
    format_uids(stream, uids, sizeof uids);
    auto bytes = static_cast<unsigned long long>(stream->bytes_read);
    log_message(LOG_INFO,
                "end: %s after %lld.%03lld s, %zu client%s (%zu dropped), "
                "%llu byte%s, %s: command `%s'",
                reason_text(stream->end_reason),
                static_cast<long long>(ran_ms / 1000),
                static_cast<long long>(ran_ms % 1000), stream->clients_served,
                plural_s(stream->clients_served), stream->clients_dropped,
                bytes, plural_s(bytes), uids, shown_command(stream->command));
  }
  std::free(stream->uids);
  stream->uids = nullptr;
}

void client_uids_text(const command_stream* stream, char* out,
                      std::size_t size) {
  format_uids(stream, out, size);
}
