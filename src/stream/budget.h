// The preamble budget: which preambles count against PREAMBLE_BUDGET
// (fanout.h), and the ending of streams that no client reads to make room
// for a preamble that is growing.
//
// Called only from the daemon's one thread.
#pragma once

#include <cstddef>

#include "stream/stream.h"

// Bytes of capacity held by the preambles that count: those still being
// collected, and those of streams with no client left. At most
// PREAMBLE_BUDGET between two events of the loop.
extern std::size_t preambles_counted;

// Whether the preamble of `stream` counts: while it is collected, and while
// no client reads it. A complete preamble with clients is their memory.
bool preamble_counts(const command_stream* stream);

// `stream` gains its first subscriber (call before linking it) or has just
// lost its last one (call after unlinking it): its complete preamble stops
// or starts counting.
void budget_on_first_client(const command_stream* stream);
void budget_on_no_client(const command_stream* stream);

// Ends streams that have no client, oldest first, `keep` never, until
// `need` more bytes fit within PREAMBLE_BUDGET. Each goes with the end
// reason END_UNREAD; as none has a client, nobody is disconnected, and its
// command ends at its next write. Returns whether `need` fits now. Any
// stream but `keep` may have been destroyed when it returns.
bool budget_make_room(std::size_t need, const command_stream* keep);
