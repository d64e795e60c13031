// The fan-out driven read by read: what each subscriber receives, and when
// streams and subscribers end.
#include "stream/fanout.h"

#include <gtest/gtest.h>

#include <string>

#include "stream_fixture.h"

namespace {

// The stream's own view after a sequence of reads.
struct framing_case {
  const char* name;
  std::vector<std::string> reads;
  std::string preamble;
  bool at_boundary;
};

const framing_case framing_cases[] = {
    {"x LF LF y LF LF z in one read", {"x\n\ny\n\nz"}, "x\n\n", false},
    {"boundary across two reads (k = 1)", {"x\n", "\ny"}, "x\n\n", false},
    {"three line feeds, the third ending the read", {"x\n\n\n"}, "x\n\n", true},
    {"read ending at the boundary", {"head\n\n"}, "head\n\n", true},
    {"no empty line yet", {"a\n", "b\n"}, "a\nb\n", false},
};

TEST(Framing, PreambleAndBoundaryFlag) {
  for (const auto& c : framing_cases) {
    SCOPED_TRACE(c.name);
    stream_fixture f;
    f.attach();
    for (const auto& r : c.reads) f.feed(r);
    ASSERT_NE(f.stream(), nullptr);
    EXPECT_EQ(std::string(f.stream()->preamble, f.stream()->preamble_len),
              c.preamble);
    EXPECT_EQ(f.stream()->at_boundary, c.at_boundary);
  }
}

// An early subscriber receives the whole output, however it was chunked.
TEST(Delivery, EarlySubscriberReceivesEverything) {
  const std::vector<std::vector<std::string>> chunkings = {
      {"x\n\ny\n\nz"},
      {"x\n", "\ny\n", "\nz"},
      {"x", "\n", "\n", "y\n\n", "z"},
      {"\n\n\n", "\n", "a\n\n"},
  };
  for (const auto& reads : chunkings) {
    stream_fixture f;
    std::size_t a = f.attach();
    std::string all;
    for (const auto& r : reads) {
      f.feed(r);
      all += r;
    }
    f.end_output();
    EXPECT_EQ(f.received(a), all);
    EXPECT_TRUE(f.closed(a));
    EXPECT_EQ(f.stream(), nullptr);
  }
}

TEST(Delivery, LateJoinerStartsAtTheNextEvent) {
  stream_fixture f;
  std::size_t early = f.attach();
  f.feed("head\n\n");
  f.feed("event one begins\n");
  std::size_t late = f.attach();
  EXPECT_EQ(f.received(late), "head\n\n");  // the preamble at once
  f.feed("event one ends\n\n");
  f.feed("event two\n\n");
  f.end_output();
  EXPECT_EQ(f.received(late), "head\n\nevent two\n\n");
  EXPECT_EQ(f.received(early),
            "head\n\nevent one begins\nevent one ends\n\nevent two\n\n");
}

TEST(Delivery, JoinerAtABoundaryIsLiveAtOnce) {
  stream_fixture f;
  f.attach();
  f.feed("head\n\nevent one\n\n");
  std::size_t late = f.attach();
  f.feed("event two\n\n");
  EXPECT_EQ(f.received(late), "head\n\nevent two\n\n");
}

// While every subscriber is live a read is handed on whole; whether it ended
// at a boundary still decides when the next joiner goes live.
TEST(Delivery, JoinerAfterReadsToLiveSubscribers) {
  struct join_case {
    const char* name;
    std::vector<std::string> reads;  // after the preamble, before the join
    std::string expected;            // what the joiner gets after "head\n\n"
  };
  const join_case cases[] = {
      {"read ends at a boundary", {"e1\n\ne2\n\n"}, "e3\n\n"},
      {"read ends inside an event", {"e1\n\ne2"}, ""},
      {"pair split across reads", {"e1\n\ne2\n", "\n"}, "e3\n\n"},
      {"third line feed alone", {"e1\n\n", "\n"}, "e3\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_fixture f;
    f.attach();
    f.feed("head\n\n");
    for (const auto& r : c.reads) f.feed(r);
    std::size_t late = f.attach();
    f.feed("e3\n\n");
    EXPECT_EQ(f.received(late), "head\n\n" + c.expected);
  }
}

// A joiner waiting in the middle of an event goes live at the first boundary
// of a read; the rest of that read is its first live output.
TEST(Delivery, JoinerGoesLiveInsideARead) {
  stream_fixture f;
  f.attach();
  f.feed("head\n\nstart of event");
  std::size_t late = f.attach();
  f.feed("end\n\nnext\n\npartial");
  f.feed(" rest\n\n");
  EXPECT_EQ(f.received(late), "head\n\nnext\n\npartial rest\n\n");
}

// Full reads of READ_CHUNK bytes, each after "head\n\n" and a read that
// leaves the stream inside an event, with a joiner waiting meanwhile: where
// the read's first boundary falls decides the joiner's first live byte.
TEST(Delivery, JoinerAndBoundariesInAFullRead) {
  struct full_read_case {
    const char* name;
    std::vector<std::string> reads;  // after the joiner
    std::string expected;            // what the joiner gets after "head\n\n"
    bool at_boundary;
  };
  const std::string events = [] {
    std::string all = "end of the open event\n\n";
    for (int i = 0; all.size() < READ_CHUNK; ++i) {
      all += "event " + std::to_string(i) + "\n\n";
    }
    all.resize(READ_CHUNK - 1);  // the last event is cut short
    return all + "x";
  }();
  const std::string first_event_end = "end of the open event\n\n";
  const full_read_case cases[] = {
      {"several events in one read",
       {events},
       events.substr(first_event_end.size()),
       false},
      {"boundary at byte 65,535",
       {std::string(READ_CHUNK - 3, 'a') + "\n\nb"},
       "b",
       false},
      {"boundary at byte 65,536, the read's last",
       {std::string(READ_CHUNK - 2, 'a') + "\n\n", "next\n\n"},
       "next\n\n",
       true},
      {"pair split after byte 65,536 (k = 1)",
       {std::string(READ_CHUNK - 1, 'a') + "\n", "\nz"},
       "z",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_fixture f;
    std::size_t early = f.attach();
    f.feed("head\n\n");
    f.feed("open event ");
    std::size_t late = f.attach();
    std::string all = "head\n\nopen event ";
    for (const auto& r : c.reads) {
      ASSERT_LE(r.size(), READ_CHUNK);
      f.feed(r);  // one read each
      all += r;
      f.received(early);
      f.received(late);
    }
    ASSERT_NE(f.stream(), nullptr);
    EXPECT_EQ(f.stream()->at_boundary, c.at_boundary);
    EXPECT_EQ(f.received(late), "head\n\n" + c.expected);
    EXPECT_EQ(f.received(early), all);
    EXPECT_EQ(f.subscriber_count(), 2u);
  }
}

TEST(EndOfOutput, WithoutAnEmptyLineEverythingIsThePreamble) {
  stream_fixture f;
  std::size_t a = f.attach();
  std::size_t b = f.attach();
  f.feed("line one\n");
  f.feed("line two\n");
  EXPECT_EQ(f.received(a), "");
  f.end_output();
  EXPECT_EQ(f.received(a), "line one\nline two\n");
  EXPECT_EQ(f.received(b), "line one\nline two\n");
  EXPECT_TRUE(f.closed(a));
  EXPECT_TRUE(f.closed(b));
}

TEST(EndOfOutput, EmptyOutputClosesWithoutData) {
  stream_fixture f;
  std::size_t a = f.attach();
  f.end_output();
  EXPECT_EQ(f.received(a), "");
  EXPECT_TRUE(f.closed(a));
  EXPECT_EQ(f.stream(), nullptr);
}

TEST(Departure, FullSubscriberIsDroppedOthersReceiveEverything) {
  stream_fixture f;
  std::size_t slow = f.attach(4096);
  std::size_t fast = f.attach();
  f.feed("head\n\n");
  std::string all = "head\n\n";
  const std::string event(200, 'e');
  for (int i = 0; i < 200; ++i) {  // far more than 4 KiB
    f.feed(event + "\n\n");
    all += event + "\n\n";
    f.received(fast);  // keeps draining: never full
  }
  EXPECT_EQ(f.subscriber_count(), 1u);
  EXPECT_TRUE(f.closed(slow));
  std::string partial = f.received(slow);
  EXPECT_LT(partial.size(), all.size());
  EXPECT_EQ(all.compare(0, partial.size(), partial), 0);  // a prefix
  f.end_output();
  EXPECT_EQ(f.received(fast), all);
}

// The drop rule at the size of a chunk: two sockets that take one full
// chunk but not two. The one read in between has room for every chunk; the
// one never read has room for the first, and less than a chunk left for
// the second, so it is dropped there, and only it.
TEST(Departure, ClientWithLessRoomThanAChunkIsDroppedAtThatChunk) {
  constexpr int SEND_BUFFER = 48 * 1024;  // the kernel doubles it: 96 KiB
  stream_fixture f;
  std::size_t reader = f.attach(SEND_BUFFER);
  std::size_t stalled = f.attach(SEND_BUFFER);
  f.feed("head\n\n");
  f.received(reader);
  const std::string chunk = std::string(READ_CHUNK - 2, 'c') + "\n\n";

  f.feed(chunk);
  EXPECT_EQ(f.subscriber_count(), 2u) << "one chunk fits either socket";
  f.received(reader);
  f.feed(chunk);
  EXPECT_EQ(f.subscriber_count(), 1u);
  EXPECT_TRUE(f.closed(stalled));
  EXPECT_LT(f.received(stalled).size(), 6 + 2 * READ_CHUNK);
  EXPECT_GE(f.received(stalled).size(), 6 + READ_CHUNK);
  f.received(reader);
  f.feed(chunk);
  EXPECT_FALSE(f.closed(reader));
  EXPECT_TRUE(f.received(reader) == "head\n\n" + chunk + chunk + chunk)
      << f.received(reader).size() << " bytes";
}

TEST(Departure, JoinerThatCannotTakeThePreambleIsRemovedAtIntake) {
  stream_fixture f;
  std::size_t first = f.attach();
  std::string preamble(64 * 1024, 'p');
  preamble += "\n\n";
  for (std::size_t i = 0; i < preamble.size(); i += READ_CHUNK) {
    f.feed(preamble.substr(i, READ_CHUNK));
    f.received(first);
  }
  std::size_t small = f.attach(4096);
  EXPECT_TRUE(f.closed(small));
  std::string partial = f.received(small);
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), preamble.size());
  ASSERT_NE(f.stream(), nullptr);
  EXPECT_EQ(f.subscriber_count(), 1u);
  f.feed("event\n\n");
  EXPECT_EQ(f.received(first), preamble + "event\n\n");
}

TEST(Departure, LastSubscriberGoneDestroysTheStreamAtTheNextWrite) {
  stream_fixture f;
  std::size_t a = f.attach();
  f.feed("head\n\n");
  f.depart(a);
  ASSERT_NE(f.stream(), nullptr);  // nothing written to it yet
  f.feed("event\n\n");
  EXPECT_EQ(f.stream(), nullptr);
}

// A departed client is removed at its hang-up report, whatever its state,
// and its socket closed; the stream lives on without subscribers until its
// next read, and a client that joins meanwhile shares it.
TEST(Departure, HangUpRemovesTheClientAndTheStreamEndsAtItsNextRead) {
  stream_fixture f;
  std::size_t early = f.attach();
  f.feed("head\n\n");
  f.feed("open event ");
  std::size_t waiting = f.attach();  // primed, waits for a boundary
  ASSERT_EQ(f.stream()->waiting, 1u);
  f.depart(early);
  f.depart(waiting);
  f.hangups();
  EXPECT_FALSE(f.held(early));
  EXPECT_FALSE(f.held(waiting));
  ASSERT_NE(f.stream(), nullptr);
  EXPECT_EQ(f.subscriber_count(), 0u);
  EXPECT_EQ(f.stream()->waiting, 0u);

  std::size_t back = f.attach();
  EXPECT_EQ(f.subscriber_count(), 1u);
  f.feed("ends\n\nnext\n\n");
  EXPECT_EQ(f.received(back), "head\n\nnext\n\n");
  f.depart(back);
  f.hangups();
  EXPECT_NE(f.stream(), nullptr);
  f.feed("more\n\n");
  EXPECT_EQ(f.stream(), nullptr);
}

// Every client half-closes its side when it sends its request: that is no
// hang-up, and a client that does so and reads on stays.
TEST(Departure, HalfClosedClientIsNoHangUp) {
  stream_fixture f;
  std::size_t a = f.attach();
  f.half_close(a);
  f.feed("head\n\n");
  f.hangups();
  EXPECT_TRUE(f.held(a));
  f.feed("event\n\n");
  EXPECT_EQ(f.received(a), "head\n\nevent\n\n");
}

TEST(Departure, QuietStreamOutlivesItsDepartedSubscriber) {
  stream_fixture f;
  std::size_t a = f.attach();
  std::size_t b = f.attach();
  f.feed("head\n\n");
  f.depart(a);
  f.depart(b);
  EXPECT_NE(f.stream(), nullptr);
  f.end_output();
  EXPECT_EQ(f.stream(), nullptr);
}

}  // namespace

// A read to more live subscribers than a slice goes out over several turns
// of the loop. Subscribers are written newest first, so the oldest are the
// last to have a pending read.
class Turns : public testing::Test {
 protected:
  static constexpr std::size_t COUNT = 2 * TURN_SLICE + 5;

  // COUNT live subscribers of a stream past its preamble "head\n\n".
  void SetUp() override {
    for (std::size_t i = 0; i < COUNT; ++i) f.attach();
    f.feed("head\n\n");
  }
  bool pending() { return f.stream() != nullptr && f.stream()->turn_len != 0; }
  // Turns until no read is pending; returns how many it took.
  std::size_t finish() {
    std::size_t turns = 0;
    for (; turns_waiting(); ++turns) take_turn();
    return turns;
  }

  stream_fixture f;
};

TEST_F(Turns, APendingReadReachesEveryLiveSubscriberOnceAndInOrder) {
  f.feed_one_turn("one\n\n");
  ASSERT_TRUE(pending());
  EXPECT_EQ(f.received(COUNT - 1), "head\n\none\n\n");  // the first slice
  EXPECT_EQ(f.received(0), "head\n\n");                 // the last one
  // The command writes on, but the pipe is not read again meanwhile.
  f.feed_one_turn("two\n\n");
  EXPECT_EQ(f.received(COUNT - 1), "head\n\none\n\n");
  EXPECT_EQ(finish(), (COUNT - 1) / TURN_SLICE);
  stream_on_readable(f.stream());
  finish();
  for (std::size_t i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.received(i), "head\n\none\n\ntwo\n\n");
  }
}

TEST_F(Turns, ADepartureOrADropMidReadLeavesTheOthersIntact) {
  // One that cannot take the read, dropped once the read is out.
  std::size_t full = f.attach(4096);
  const std::string big = std::string(60000, 'x') + "\n\n";
  f.feed_one_turn(big);
  ASSERT_TRUE(pending());
  // The next one to be written leaves, and so does the last one.
  // The first slice took the newest, `full`, and TURN_SLICE - 1 more.
  const std::size_t next = COUNT - TURN_SLICE;
  f.depart(next);
  f.depart(0);
  f.hangups();
  EXPECT_FALSE(f.held(next));
  EXPECT_FALSE(f.held(0));
  ASSERT_TRUE(pending());
  finish();
  f.feed("after\n\n");
  EXPECT_TRUE(f.closed(full));
  EXPECT_EQ(f.subscriber_count(), COUNT - 2);
  for (std::size_t i = 1; i < COUNT; ++i) {
    if (i == next) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(f.received(i), "head\n\n" + big + "after\n\n");
  }
}

// Two pending reads: the older is finished first, the newer having had only
// its first slice meanwhile; an end of output behind them waits for both.
TEST_F(Turns, PendingReadsAndAnEndAreFinishedInTheOrderTheyCame) {
  stream_fixture g;
  for (std::size_t i = 0; i < COUNT; ++i) g.attach();
  g.feed("head\n\n");
  stream_fixture ending;
  std::size_t client = ending.attach();
  ending.feed("head\n\n");

  f.feed_one_turn("one\n\n");
  g.feed_one_turn("two\n\n");
  ending.end_output();
  ASSERT_NE(ending.stream(), nullptr);
  EXPECT_FALSE(ending.closed(client));

  const std::size_t turns_each = (COUNT - 1) / TURN_SLICE;
  for (std::size_t t = 0; t < turns_each; ++t) take_turn();
  EXPECT_FALSE(pending());
  EXPECT_EQ(f.received(0), "head\n\none\n\n");
  EXPECT_EQ(g.received(COUNT - 1), "head\n\ntwo\n\n");  // its first slice
  EXPECT_EQ(g.received(0), "head\n\n");

  for (std::size_t t = 0; t < turns_each; ++t) take_turn();
  EXPECT_EQ(g.received(0), "head\n\ntwo\n\n");
  ASSERT_NE(ending.stream(), nullptr);
  take_turn();
  EXPECT_EQ(ending.stream(), nullptr);
  EXPECT_FALSE(turns_waiting());
  EXPECT_TRUE(ending.closed(client));
  EXPECT_EQ(ending.received(client), "head\n\n");
}

// A client that joins while a read is pending starts with the next read,
// at the first boundary from there, never inside the pending one.
TEST_F(Turns, ANewcomerDuringAPendingReadStartsAtTheNextRead) {
  struct newcomer_case {
    const char* name;
    std::string before;  // fed before the pending read, all turns taken
    std::string pending;
    std::string later;
    std::string want;  // what the newcomer receives after the preamble
    // What one that joined just before the read receives after it.
    std::string before_read;
  };
  const newcomer_case cases[] = {
      {"the read ends at a boundary", "", "one\n\n", "two\n\n", "two\n\n",
       "one\n\ntwo\n\n"},
      {"the read ends inside an event", "", "one\n\ntwo", " ends\n\nthree\n\n",
       "three\n\n", "one\n\ntwo ends\n\nthree\n\n"},
      // One joined inside an event waits, so the read is split at its
      // boundary and its second part goes out at later turns too.
      {"the read is split at its boundary", "one", " ends\n\ntwo",
       " ends\n\nthree\n\n", "three\n\n", "two ends\n\nthree\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_fixture g;
    for (std::size_t i = 0; i < COUNT; ++i) g.attach();
    g.feed("head\n\n" + c.before);
    std::size_t just_before = g.attach();
    g.feed_one_turn(c.pending);
    ASSERT_NE(g.stream()->turn_len, 0u);
    std::size_t late = g.attach();
    EXPECT_EQ(g.received(late), "head\n\n");
    while (turns_waiting()) take_turn();
    g.feed(c.later);
    g.end_output();
    EXPECT_EQ(g.received(late), "head\n\n" + c.want);
    const std::string all = c.before + c.pending + c.later;
    EXPECT_EQ(g.received(0), "head\n\n" + all);
    EXPECT_EQ(g.received(just_before), "head\n\n" + c.before_read);
  }
}

// A stream whose last client leaves mid-read ends once the read is out, and
// one destroyed with a read pending (the daemon's stop) frees it; the
// sanitizer build finds a buffer left behind.
TEST_F(Turns, AStreamEndedDuringAPendingReadLeavesNoTurn) {
  f.feed_one_turn("one\n\n");
  ASSERT_TRUE(pending());
  for (std::size_t i = 0; i < COUNT; ++i) f.depart(i);
  f.hangups();
  EXPECT_EQ(f.subscriber_count(), 0u);
  ASSERT_NE(f.stream(), nullptr);
  finish();
  EXPECT_EQ(f.stream(), nullptr);

  stream_fixture g;
  for (std::size_t i = 0; i < COUNT; ++i) g.attach();
  g.feed("head\n\n");
  g.feed_one_turn("one\n\n");
  ASSERT_TRUE(turns_waiting());
  stream_destroy(g.stream());
  EXPECT_FALSE(turns_waiting());
}
