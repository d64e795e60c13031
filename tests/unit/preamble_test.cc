// Growth of the preamble buffer and its overflow guard.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream/budget.h"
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
  preambles_counted += SIZE_MAX - f.stream()->preamble_cap;  // kept true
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
  preambles_counted += SIZE_MAX / 2 + 1 - f.stream()->preamble_cap;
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
  const std::size_t base = preambles_counted;
  stream_fixture broadcasting;
  std::size_t reader = broadcasting.attach();
  broadcasting.feed(std::string(1000, 'h') + "\n\n");
  EXPECT_EQ(preambles_counted, base) << "a complete preamble is not counted";

  stream_fixture collecting;
  std::size_t waiting = collecting.attach();
  collecting.feed(std::string(100, 'p'));
  EXPECT_EQ(preambles_counted, base + PREAMBLE_MIN_CAPACITY);
  const std::size_t elsewhere = PREAMBLE_BUDGET - 100 - preambles_counted;
  preambles_counted += elsewhere;  // growing to 256 would pass it
  collecting.feed(std::string(100, 'q'));
  preambles_counted -= elsewhere;

  EXPECT_EQ(collecting.stream(), nullptr);
  EXPECT_TRUE(collecting.closed(waiting));
  EXPECT_EQ(collecting.received(waiting),
            std::string(100, 'p') + std::string(28, 'q'));
  EXPECT_EQ(preambles_counted, base);
  broadcasting.feed("event\n\n");
  EXPECT_EQ(broadcasting.received(reader),
            std::string(1000, 'h') + "\n\nevent\n\n");
}

// A complete preamble is its clients' memory, and counts against the
// budget again while the stream lives on without any.
TEST(Preamble, ACompletePreambleCountsOnlyWhileNoClientReadsIt) {
  const std::size_t base = preambles_counted;
  stream_fixture f;
  std::size_t first = f.attach();
  f.feed("head\n\n");
  EXPECT_EQ(preambles_counted, base);
  f.depart(first);
  f.hangups();
  ASSERT_NE(f.stream(), nullptr);
  EXPECT_EQ(preambles_counted, base + PREAMBLE_MIN_CAPACITY);
  std::size_t back = f.attach();
  EXPECT_EQ(f.received(back), "head\n\n");
  EXPECT_EQ(preambles_counted, base);
  f.depart(back);
  f.hangups();
  EXPECT_EQ(preambles_counted, base + PREAMBLE_MIN_CAPACITY);
  f.feed("event\n\n");  // nobody reads it: the stream ends
  EXPECT_EQ(f.stream(), nullptr);
  EXPECT_EQ(preambles_counted, base);
}

namespace {

// A stream whose preamble is complete and whose one client has left.
void leave_unread(stream_fixture& f) {
  std::size_t client = f.attach();
  f.feed("head\n\n");
  f.depart(client);
  f.hangups();
}

}  // namespace

// A preamble that must grow past the budget ends the streams that nobody
// reads first, oldest first, and only as many as it needs; a stream with a
// client is never ended for it, and when ending them all is not enough,
// the growing stream ends as before.
TEST(Preamble, GrowthEndsStreamsNobodyReadsOldestFirst) {
  const std::size_t base = preambles_counted;
  stream_fixture oldest;
  leave_unread(oldest);
  stream_fixture read;
  std::size_t reader = read.attach();
  read.feed("head\n\n");
  stream_fixture newer;
  leave_unread(newer);
  stream_fixture growing;
  std::size_t waiting = growing.attach();
  growing.feed(std::string(100, 'p'));
  ASSERT_EQ(preambles_counted, base + 3 * PREAMBLE_MIN_CAPACITY);

  // Doubling to 256 needs 128 more, one short of what is left.
  const std::size_t elsewhere =
      PREAMBLE_BUDGET - preambles_counted - (PREAMBLE_MIN_CAPACITY - 1);
  preambles_counted += elsewhere;
  growing.feed(std::string(100, 'q'));
  EXPECT_EQ(oldest.stream(), nullptr);
  EXPECT_NE(newer.stream(), nullptr);
  EXPECT_NE(read.stream(), nullptr);
  ASSERT_NE(growing.stream(), nullptr);
  EXPECT_EQ(growing.stream()->preamble_len, 200u);

  // Doubling to 512 needs 256: the last unread stream gives 128 of them,
  // and the stream with a client nothing.
  growing.feed(std::string(100, 'r'));
  preambles_counted -= elsewhere;
  EXPECT_EQ(newer.stream(), nullptr);
  EXPECT_EQ(growing.stream(), nullptr);
  EXPECT_TRUE(growing.closed(waiting));
  ASSERT_NE(read.stream(), nullptr);
  read.feed("event\n\n");
  EXPECT_EQ(read.received(reader), "head\n\nevent\n\n");
  EXPECT_EQ(preambles_counted, base);
}

// Clients that leave may take the count past the budget, with no preamble
// growing: the oldest streams left without a client end at once, until it
// fits again.
TEST(Preamble, DeparturesPastTheBudgetEndTheOldestUnreadStreams) {
  const std::size_t base = preambles_counted;
  stream_fixture older;
  std::size_t a = older.attach();
  older.feed("head\n\n");
  stream_fixture newer;
  std::size_t b = newer.attach();
  newer.feed("head\n\n");
  const std::size_t elsewhere =
      PREAMBLE_BUDGET - preambles_counted - PREAMBLE_MIN_CAPACITY;
  preambles_counted += elsewhere;  // room for one of them
  older.depart(a);
  newer.depart(b);
  newer.hangups();
  preambles_counted -= elsewhere;
  EXPECT_EQ(older.stream(), nullptr);
  EXPECT_NE(newer.stream(), nullptr);
  EXPECT_EQ(preambles_counted, base + PREAMBLE_MIN_CAPACITY);
}
