// Growth of the preamble buffer and its overflow guard.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream/fanout.h"
#include "stream_fixture.h"

namespace {

TEST(Preamble, CapacityStartsAt128AndDoubles) {
  struct step {
    std::size_t append;
    std::size_t cap;
  };
  const step steps[] = {
      {1, 128}, {127, 128}, {1, 256}, {300, 512}, {1000, 2048}};
  stream_fixture f;
  std::string all;
  for (const auto& s : steps) {
    std::string bytes(s.append, 'a');
    collect_preamble(f.stream(), bytes.data(), bytes.size());
    all += bytes;
    EXPECT_EQ(f.stream()->preamble_cap, s.cap) << all.size();
  }
  EXPECT_EQ(std::string(f.stream()->preamble, f.stream()->preamble_len), all);
}

TEST(Preamble, LengthOverflowDiscardsThePreamble) {
  stream_fixture f;
  collect_preamble(f.stream(), "abc", 3);
  // Pretend a huge preamble so that the next append overflows the counter,
  // without the memory: the bytes are never read past what is held.
  f.stream()->preamble_len = SIZE_MAX - 1;
  preambles_collecting += SIZE_MAX - f.stream()->preamble_cap;  // kept true
  f.stream()->preamble_cap = SIZE_MAX;
  collect_preamble(f.stream(), "xy", 2);
  EXPECT_EQ(f.stream()->preamble, nullptr);
  EXPECT_EQ(f.stream()->preamble_len, 0u);
  EXPECT_EQ(f.stream()->preamble_cap, 0u);
}

TEST(Preamble, CapacityOverflowDiscardsThePreamble) {
  stream_fixture f;
  collect_preamble(f.stream(), "abc", 3);
  // Capacities are powers of two from 128 on: the next doubling overflows.
  f.stream()->preamble_len = SIZE_MAX / 2;
  preambles_collecting += SIZE_MAX / 2 + 1 - f.stream()->preamble_cap;
  f.stream()->preamble_cap = SIZE_MAX / 2 + 1;
  collect_preamble(f.stream(), "xy", 2);
  EXPECT_EQ(f.stream()->preamble, nullptr);
  EXPECT_EQ(f.stream()->preamble_len, 0u);
}

TEST(Preamble, BoundaryInstallsBroadcast) {
  stream_fixture f;
  f.stream()->at_boundary = false;
  collect_preamble(f.stream(), "a\n", 2);
  EXPECT_EQ(f.stream()->handler, &collect_preamble);
  f.stream()->at_boundary = true;
  collect_preamble(f.stream(), "\n", 1);
  EXPECT_EQ(f.stream()->handler, &broadcast);
  EXPECT_EQ(f.stream()->preamble_len, 3u);
}

}  // namespace

// The budget of all preambles being collected, with the rest of it taken
// by streams that are not there: a collecting stream whose growth would
// pass it ends with what its storage held, while one that broadcasts goes
// on, and each preamble leaves the total as its stream completes or ends.
TEST(Preamble, GrowthPastTheBudgetEndsThatStreamAlone) {
  const std::size_t base = preambles_collecting;
  stream_fixture broadcasting;
  std::size_t reader = broadcasting.attach();
  broadcasting.feed(std::string(1000, 'h') + "\n\n");
  EXPECT_EQ(preambles_collecting, base) << "a complete preamble is not counted";

  stream_fixture collecting;
  std::size_t waiting = collecting.attach();
  collecting.feed(std::string(100, 'p'));
  EXPECT_EQ(preambles_collecting, base + PREAMBLE_MIN_CAPACITY);
  const std::size_t elsewhere = PREAMBLE_BUDGET - 100 - preambles_collecting;
  preambles_collecting += elsewhere;  // growing to 256 would pass it
  collecting.feed(std::string(100, 'q'));
  preambles_collecting -= elsewhere;

  EXPECT_EQ(collecting.stream(), nullptr);
  EXPECT_TRUE(collecting.closed(waiting));
  EXPECT_EQ(collecting.received(waiting),
            std::string(100, 'p') + std::string(28, 'q'));
  EXPECT_EQ(preambles_collecting, base);
  broadcasting.feed("event\n\n");
  EXPECT_EQ(broadcasting.received(reader),
            std::string(1000, 'h') + "\n\nevent\n\n");
}
