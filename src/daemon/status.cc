// The status line for the service manager and its one-shot timeout.
#include "daemon/status.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "stream/stream.h"
#include "sys/clock.h"
#include "sys/notify.h"
#include "sys/plural.h"

namespace {

// What the line says: counted when it is due, not kept up to date.
struct status_counts {
  std::size_t streams;
  std::size_t clients;
  std::uint64_t bytes_per_second;
};

bool armed = false;
std::int64_t due_ms = 0;
// When the last line was made, and the bytes read by then.
std::int64_t counted_ms = 0;
std::uint64_t counted_bytes = 0;
char last_line[128] = "";

std::uint64_t bytes_read_so_far() {
  std::uint64_t total = bytes_read_ended;
  for (const command_stream* s = streams; s != nullptr; s = s->next) {
    total += s->bytes_read;
  }
  return total;
}

// Counts the streams and their clients, and the rate of the bytes read
// since the last count.
status_counts count(std::int64_t now_ms) {
  status_counts counts{};
  for (const command_stream* s = streams; s != nullptr; s = s->next) {
    ++counts.streams;
    for (const subscriber* sub = s->subscribers; sub != nullptr;
         sub = sub->next) {
      ++counts.clients;
    }
  }
  std::uint64_t bytes = bytes_read_so_far();
  std::int64_t elapsed = now_ms - counted_ms;
  if (elapsed > 0) {
    counts.bytes_per_second =
        (bytes - counted_bytes) * 1000 / static_cast<std::uint64_t>(elapsed);
  }
  counted_ms = now_ms;
  counted_bytes = bytes;
  return counts;
}

// "STATUS=2 streams, 5 clients, 1834 B/s"; returns its length, or -1 when
// it did not fit.
int format_line(const status_counts& counts, char* out, std::size_t size) {
  int n = std::snprintf(
      out, size, "STATUS=%zu stream%s, %zu client%s, %llu B/s", counts.streams,
      plural_s(counts.streams), counts.clients, plural_s(counts.clients),
      static_cast<unsigned long long>(counts.bytes_per_second));
  return n >= 0 && static_cast<std::size_t>(n) < size ? n : -1;
}

}  // namespace

void status_ready() {
  if (!notify_enabled()) return;
  counted_ms = monotonic_ms();
  counted_bytes = bytes_read_so_far();
  // One datagram: READY=1, and the first line.
  constexpr char READY[] = "READY=1\n";
  constexpr std::size_t READY_LENGTH = sizeof READY - 1;
  char message[READY_LENGTH + sizeof last_line];
  std::memcpy(message, READY, READY_LENGTH);
  int n = format_line(status_counts{}, last_line, sizeof last_line);
  if (n <= 0) return;
  auto length = static_cast<std::size_t>(n);
  std::memcpy(message + READY_LENGTH, last_line, length);
  notify_send(message, READY_LENGTH + length);
}

void status_touch() {
  if (armed || !notify_enabled()) return;
  armed = true;
  // At most once a second from the last line; a timeout already past is
  // due at once.
  due_ms = counted_ms + STATUS_INTERVAL_MS;
}

bool status_armed() { return armed; }

int status_timeout(std::int64_t now_ms) {
  return armed ? ms_until(due_ms, now_ms) : -1;
}

void status_send_if_due(std::int64_t now_ms) {
  if (!armed || now_ms < due_ms) return;
  armed = false;
  status_counts counts = count(now_ms);
  char line[sizeof last_line];
  int n = format_line(counts, line, sizeof line);
  if (n > 0 && std::strcmp(line, last_line) != 0) {
    std::memcpy(last_line, line, sizeof line);
    notify_send(line, static_cast<std::size_t>(n));
  }
  // While bytes flow the rate changes by itself: one more look a second
  // later, which shows it fall to 0 once they stop.
  if (counts.bytes_per_second > 0) {
    armed = true;
    due_ms = now_ms + STATUS_INTERVAL_MS;
  }
}

void status_stopping() {
  constexpr char STOPPING[] = "STOPPING=1";
  notify_send(STOPPING, sizeof STOPPING - 1);
}
