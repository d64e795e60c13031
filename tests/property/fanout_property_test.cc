// Seeded random scenarios against the daemon's fan-out: output with event
// boundaries at every density and split across reads in every way,
// subscribers attaching at any point, leaving, and stalling on full
// sockets. Every subscriber's bytes must match the model.
//
// BRINDLECASTER_PROPERTY_SEED (default 1) picks the first seed and
// BRINDLECASTER_PROPERTY_RUNS (default 500) how many follow, to explore
// beyond the fixed set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "harness/test_stream.h"
#include "scenario.h"

namespace {

using fanout_scenario::client;
using fanout_scenario::step;
using fanout_scenario::step_kind;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10)
                                          : fallback;
}

std::vector<step> generate(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // Each run has its own flavour: how often a byte is a line feed (none at
  // all: the preamble grows to the end), and how large writes get (above
  // READ_CHUNK, reads are full and a pair can straddle them).
  const unsigned lf_percent[] = {0, 5, 20, 45, 80};
  const std::size_t write_sizes[] = {3, 40, 600, 2500, 70000, 140000};
  const unsigned lf = lf_percent[below(5)];
  const std::size_t max_write = write_sizes[below(6)];
  const char other[] = {'a', 'b', '\0', '\r', '\xff'};

  auto any_client = [&below] {
    const client kinds[] = {client::roomy, client::tight, client::stalled};
    return kinds[below(3)];
  };

  std::vector<step> steps;
  step first;
  first.kind = step_kind::attach;
  first.who = any_client();
  steps.push_back(first);
  // Some runs open with a preamble larger than a tight socket takes at
  // once, so that late joiners get it in part and must be dropped.
  if (below(4) == 0) {
    step header;
    header.kind = step_kind::write;
    header.bytes.assign(3000 + below(9000), 'h');
    header.bytes += "\n\n";
    steps.push_back(std::move(header));
  }
  const std::size_t count = 1 + below(90);
  std::size_t made = 0;
  for (std::size_t i = 0; i < count; ++i) {
    step s;
    const std::size_t roll = below(100);
    if (roll < 35) {
      s.kind = step_kind::write;
      // Output past MAX_OUTPUT is never written: none is made.
      const std::size_t length =
          std::min(1 + below(max_write), fanout_scenario::MAX_OUTPUT - made);
      made += length;
      for (std::size_t j = 0; j < length; ++j) {
        // One draw per byte: whether it is a line feed, and which other.
        const std::size_t r = below(100 * sizeof other);
        s.bytes += r / sizeof other < lf ? '\n' : other[r % sizeof other];
      }
    } else if (roll < 68) {
      s.kind = step_kind::read;
    } else if (roll < 80) {
      s.kind = step_kind::attach;
      s.who = any_client();
      s.gone = below(12) == 0;
    } else if (roll < 86) {
      s.kind = step_kind::leave;
      s.index = below(64);
    } else if (roll < 90) {
      s.kind = step_kind::hangup;
    } else {
      s.kind = step_kind::drain;
      s.index = below(64);
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

TEST(fanout_property, every_subscriber_matches_the_model) {
  ASSERT_TRUE(harness::prepare_stream_process());
  const std::uint64_t first = env_number("BRINDLECASTER_PROPERTY_SEED", 1);
  const std::uint64_t runs = env_number("BRINDLECASTER_PROPERTY_RUNS", 500);
  for (std::uint64_t seed = first; seed < first + runs; ++seed) {
    const std::vector<step> steps = generate(seed);
    const std::string failure = fanout_scenario::play(steps);
    if (!failure.empty()) {
      ADD_FAILURE() << "seed " << seed << ": " << failure << "\nsteps:\n"
                    << fanout_scenario::describe(steps);
      break;
    }
  }
}

}  // namespace
