// Deadlines for every wait in the tests, scaled by the build's time scale so
// that slower builds (the sanitizers) wait longer without any test changing.
#pragma once

#include <chrono>
#include <functional>

namespace harness {

using std::chrono::milliseconds;

// The multiplier of every deadline: BRINDLECASTER_TEST_TIME_SCALE from the
// environment when set there, else the value the harness was built with.
double time_scale();

// `base` multiplied by the time scale.
milliseconds scaled(milliseconds base);

// What a healthy daemon does at once gets this long before a wait gives up.
inline constexpr milliseconds WAIT_DEFAULT{5000};

// A point in time a wait must not pass, `base` (scaled) from its creation.
class deadline {
 public:
  explicit deadline(milliseconds base = WAIT_DEFAULT);

  bool passed() const;
  // Milliseconds left, for poll(2): never negative, never above `cap`.
  int poll_timeout(int cap = 1000) const;
  // The scaled length of the whole wait, for messages.
  milliseconds budget() const { return budget_; }

 private:
  std::chrono::steady_clock::time_point end_;
  milliseconds budget_;
};

// Checks `condition` every `interval` until it holds or `limit` passes;
// returns whether it held.
bool wait_until(const std::function<bool()>& condition,
                deadline limit = deadline(),
                milliseconds interval = milliseconds(2));

}  // namespace harness
