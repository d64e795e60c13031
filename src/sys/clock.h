// The daemon's one clock: CLOCK_MONOTONIC in milliseconds, for request
// deadlines and the listener's pause, and in microseconds for the record.
#pragma once

#include <time.h>

#include <cstdint>

inline std::int64_t monotonic_ms() {
  timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// The same clock in microseconds, for the record's durations.
inline std::int64_t monotonic_us() {
  timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

// Milliseconds from `now_ms` to `at_ms` as a wait's timeout: 0 once due.
inline int ms_until(std::int64_t at_ms, std::int64_t now_ms) {
  return at_ms <= now_ms ? 0 : static_cast<int>(at_ms - now_ms);
}
