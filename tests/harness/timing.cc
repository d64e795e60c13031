// Deadlines and the time scale.
#include "harness/timing.h"

#include <cstdlib>
#include <thread>

#ifndef BRINDLECASTER_TEST_TIME_SCALE
#define BRINDLECASTER_TEST_TIME_SCALE 1
#endif

namespace harness {

double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("BRINDLECASTER_TEST_TIME_SCALE");
    double value = text != nullptr ? std::atof(text) : 0.0;
    return value > 0.0 ? value : double{BRINDLECASTER_TEST_TIME_SCALE};
  }();
  return scale;
}

milliseconds scaled(milliseconds base) {
  return milliseconds(static_cast<milliseconds::rep>(
      static_cast<double>(base.count()) * time_scale()));
}

deadline::deadline(milliseconds base)
    : end_(std::chrono::steady_clock::now() + scaled(base)),
      budget_(scaled(base)) {}

bool deadline::passed() const {
  return std::chrono::steady_clock::now() >= end_;
}

int deadline::poll_timeout(int cap) const {
  auto left = std::chrono::duration_cast<milliseconds>(
                  end_ - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return 0;
  // One more than what is left, so that a poll never wakes just before the
  // deadline and then has to poll again for nothing.
  return left >= cap ? cap : static_cast<int>(left) + 1;
}

bool wait_until(const std::function<bool()>& condition, deadline limit,
                milliseconds interval) {
  for (;;) {
    if (condition()) return true;
    if (limit.passed()) return condition();
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace harness
