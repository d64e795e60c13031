// The entries an administrator asks for: one per running stream on
// SIGUSR1, and the build's version at start-up. Each is a journal entry
// with a MESSAGE_ID of its kind where the log goes to the journal.
#include "daemon/listing.h"

#include <cstdint>
#include <cstdio>

#include "message_ids.h"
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

// One stream's entry: the fields of its end entry so far (DURATION_USEC
// its age), and CLIENTS_NOW, the clients attached at this moment.
void log_stream(const command_stream* stream, std::int64_t now_us) {
  std::int64_t age_ms = (now_us - stream->started_us) / 1000;
  std::size_t clients = attached(stream);
  char totals[CLIENT_UIDS_TEXT_SIZE + 96];
  format_totals(stream, totals, sizeof totals);
  stream_entry entry{};
  // Off the record no client is counted or its uid kept, so CLIENTS and
  // CLIENT_UIDS would say none: only what is known goes in.
  stream_entry_fill(&entry, stream, MESSAGE_ID_STREAM_LISTED, record_streams);
  if (!record_streams) {
    log_field_number(&entry.fields, "DURATION_USEC",
                     now_us - stream->started_us);
    log_field_unsigned(&entry.fields, "DROPPED", stream->clients_dropped);
    log_field_unsigned(&entry.fields, "BYTES", stream->bytes_read);
  }
  log_field_unsigned(&entry.fields, "CLIENTS_NOW", clients);
  log_entry(LOG_INFO, &entry.fields,
            "running: process %d as uid %u for %lld.%03lld s, %zu client%s "
            "now, %s: command %s",
            static_cast<int>(stream->shell_pid),
            static_cast<unsigned>(stream->command_uid),
            static_cast<long long>(age_ms / 1000),
            static_cast<long long>(age_ms % 1000), clients, plural_s(clients),
            totals, quoted_command(stream->command));
}

}  // namespace

void on_listing_signal(int) { listing_requested = 1; }

void listing_log() {
  listing_requested = 0;
  std::int64_t now = monotonic_us();
  for (const command_stream* s = streams; s != nullptr; s = s->next) {
    log_stream(s, now);
  }
}

void log_startup() {
  log_fields fields{};
  fields.message_id = MESSAGE_ID_DAEMON_STARTED;
  log_field(&fields, "VERSION", BRINDLECASTER_VERSION);
  log_field(&fields, "REVISION", BRINDLECASTER_REVISION);
  log_entry(LOG_INFO, &fields, "brindlecaster %s (revision %s) serving",
            BRINDLECASTER_VERSION, BRINDLECASTER_REVISION);
}
