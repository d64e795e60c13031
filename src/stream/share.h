// The fair share of descriptors: how many the daemon holds for each uid
// (its clients, its requests still arriving and the pipes of the streams
// it started), and the refusal, at accept, of the uid whose next
// connection would eat into the reserve kept for the others.
//
// Called only from the daemon's one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What one uid holds. Allocated by `share_take`, freed by `share_give` when
// the last descriptor it counts is given back; nobody else frees it.
struct uid_share {
  uid_share* prev;  // neighbours in its bucket
  uid_share* next;
  uid_t uid;
  std::size_t held;
  // The episode of refusals under way: refusals since its last message,
  // and when a count is next due.
  bool refusing;
  unsigned long repeats;
  std::int64_t summary_at_ms;
};

// Descriptors kept free for the daemon itself, beyond the reserve: one to
// accept (and so to refuse) a connection and two for a new stream's pipe,
// so that the listener never meets EMFILE for what clients hold.
inline constexpr std::size_t SHARE_SPARE = 4;
// The reserve is a twentieth of the descriptor limit, and at least this.
inline constexpr std::size_t SHARE_MIN_RESERVE = 8;
// While one uid is refused, its warning is logged once, and then a count
// of the refusals at most this often and when the episode ends.
inline constexpr int SHARE_SUMMARY_MS = 60'000;

// Reads the descriptor limit and counts the descriptors open now, which
// the daemon keeps for itself while serving. Called once, at the end of
// start-up, after the soft limit has been raised.
void share_open();

// A connection of `uid` has just been accepted. Counts it and returns the
// uid's record, or returns null when the connection must be refused: when
// no more than the reserve is free and the uid already holds at least as
// many descriptors as are free (so the largest holder never takes the
// reserve, and each other uid takes at most half of what is left), or
// when no record can be allocated. A refusal logs the episode's warning
// or counts towards its summary. Before `share_open` nothing is refused.
uid_share* share_take(uid_t uid);

// Counts one more descriptor (a stream's pipe) for the uid of `share`,
// which must hold one already; returns `share`.
uid_share* share_hold(uid_share* share);

// Gives back one descriptor of `share`; frees the record, after logging the
// summary of a refusal episode, when it was the last. Null does nothing.
void share_give(uid_share* share);
