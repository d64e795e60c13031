// The entries an administrator asks for: one per running stream on
// SIGUSR1, and the build's version at start-up.
#include "daemon/listing.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "stream/record.h"
#include "stream/stream.h"
#include "sys/clock.h"
#include "sys/log.h"
#include "sys/plural.h"
#include "version.h"

volatile std::sig_atomic_t listing_requested = 0;

namespace {

std::size_t attached(const command_stream* stream) {
  std::size_t count = 0;
  for (const subscriber* sub = stream->subscribers; sub != nullptr;
       sub = sub->next) {
    ++count;
  }
  return count;
}

// "3 clients in all (1 dropped), 18234 bytes, uids 1000 1001" on the
// record; off it, where no client's uid is asked for, "18234 bytes (1
// dropped)".
void format_totals(const command_stream* stream, char* out, std::size_t size) {
  auto bytes = static_cast<unsigned long long>(stream->bytes_read);
  if (!record_streams) {
    std::snprintf(out, size, "%llu byte%s (%zu dropped)", bytes,
                  plural_s(bytes), stream->clients_dropped);
    return;
  }
  char uids[CLIENT_UIDS_TEXT_SIZE];
  client_uids_text(stream, uids, sizeof uids);
  std::snprintf(out, size, "%zu client%s in all (%zu dropped), %llu byte%s, %s",
                stream->clients_served, plural_s(stream->clients_served),
                stream->clients_dropped, bytes, plural_s(bytes), uids);
}

// The one way the listing's entries are written: for now a line of the
// system log, at INFO.
void log_stream(const command_stream* stream, std::int64_t now_ms) {
  std::int64_t age_ms = now_ms - stream->started_ms;
  std::size_t clients = attached(stream);
  char totals[CLIENT_UIDS_TEXT_SIZE + 96];
  format_totals(stream, totals, sizeof totals);
  log_message(LOG_INFO,
              "running: process %d as uid %u for %lld.%03lld s, %zu client%s "
              "now, %s: command `%s'",
              static_cast<int>(stream->shell_pid),
              static_cast<unsigned>(geteuid()),
              static_cast<long long>(age_ms / 1000),
              static_cast<long long>(age_ms % 1000), clients, plural_s(clients),
              totals, shown_command(stream->command));
}

}  // namespace

void on_listing_signal(int) { listing_requested = 1; }

void listing_log() {
  listing_requested = 0;
  std::int64_t now = monotonic_ms();
  for (const command_stream* s = streams; s != nullptr; s = s->next) {
    log_stream(s, now);
  }
}

void log_startup() {
  log_message(LOG_INFO, "brindlecaster %s (revision %s) serving",
              BRINDLECASTER_VERSION, BRINDLECASTER_REVISION);
}
