// The daemon's one clock: CLOCK_MONOTONIC in milliseconds, for request
// deadlines and the listener's pause.
#pragma once

#include <time.h>

#include <cstdint>

inline std::int64_t monotonic_ms() {
  timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}
