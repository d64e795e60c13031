// The preamble budget's count, and the streams it ends: those that no
// client reads, oldest first, before any stream with clients.
#include "stream/budget.h"

#include "stream/fanout.h"
#include "stream/record.h"

std::size_t preambles_counted = 0;

namespace {

// Whether `need` more bytes fit; departures may have taken the count past
// the budget already.
bool fits(std::size_t need) {
  return preambles_counted <= PREAMBLE_BUDGET &&
         need <= PREAMBLE_BUDGET - preambles_counted;
}

}  // namespace

bool preamble_counts(const command_stream* stream) {
  return stream->handler == collect_preamble || stream->subscribers == nullptr;
}

void budget_on_first_client(const command_stream* stream) {
  if (stream->handler != collect_preamble) {
    preambles_counted -= stream->preamble_cap;
  }
}

void budget_on_no_client(const command_stream* stream) {
  if (stream->handler != collect_preamble) {
    preambles_counted += stream->preamble_cap;
  }
}

bool budget_make_room(std::size_t need, const command_stream* keep) {
  if (fits(need)) return true;
  // `streams` is newest first: the oldest is its tail.
  command_stream* oldest = streams;
  while (oldest != nullptr && oldest->next != nullptr) oldest = oldest->next;
  for (command_stream* s = oldest; s != nullptr && !fits(need);) {
    command_stream* newer = s->prev;  // `s` may be freed below
    if (s != keep && s->subscribers == nullptr) {
      record_reason(s, END_UNREAD);
      stream_destroy(s);
    }
    s = newer;
  }
  return fits(need);
}
