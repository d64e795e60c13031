// The fan-out: one read per readiness report, split once at its first event
// boundary, the preamble kept, and every chunk written from the read buffer
// to the live subscribers, a slice of them per turn of the loop.
#include "stream/fanout.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stream/boundary.h"
#include "stream/budget.h"
#include "stream/record.h"
#include "sys/log.h"

namespace {

// The one read buffer, with a byte in front for the carry, so that a
// boundary split across two reads is found by the same search:
//
//   read_buffer: [carry][ bytes read ...          ]
//                 ^ last byte of the previous read
//
// At 64 KiB it stays off the stack; the daemon's one thread reads one pipe
// at a time, and nothing of it outlives the read.
char read_buffer[1 + READ_CHUNK];

void discard_preamble(command_stream* stream) {
  preambles_counted -= stream->preamble_cap;
  std::free(stream->preamble);
  stream->preamble = nullptr;
  stream->preamble_len = 0;
  stream->preamble_cap = 0;
}

// The preamble cannot grow for want of memory: the stream cannot keep its
// promise to late joiners, so it ends as if its output had failed. Marking
// every subscriber failed lets the service pass that follows destroy it.
void abandon_stream(command_stream* stream) {
  log_stream_entry(LOG_ERR, stream, MESSAGE_ID_PREAMBLE_NO_MEMORY,
                   "out of memory for the preamble of command %s",
                   quoted_command(stream->command));
  record_reason(stream, END_NO_MEMORY);
  for (subscriber* sub = stream->subscribers; sub != nullptr; sub = sub->next) {
    sub->state = SUB_FAILED;
  }
  stream->waiting = 0;
}

// Appends to the preamble, growing it by doubling.
void grow_preamble(command_stream* stream, const char* bytes,
                   std::size_t length) {
  std::size_t new_len = stream->preamble_len + length;
  if (new_len < length) {
    discard_preamble(stream);
    return;
  }
  if (stream->preamble_cap < new_len) {
    std::size_t cap = stream->preamble_cap == 0 ? PREAMBLE_MIN_CAPACITY
                                                : stream->preamble_cap;
    while (cap < new_len) {
      // Capacities are powers of two, so this is the doubling that would
      // overflow to 0.
      if (cap > SIZE_MAX / 2) {
        discard_preamble(stream);
        return;
      }
      cap *= 2;
    }
    std::size_t growth = cap - stream->preamble_cap;
    // Streams that no client reads make room first.
    if (!budget_make_room(growth, stream)) {
      // What the storage it holds takes is kept, as at PREAMBLE_MAX the
      // stream ends with all it could hold.
      std::size_t fit = stream->preamble_cap - stream->preamble_len;
      if (fit > 0) {
        std::memcpy(stream->preamble + stream->preamble_len, bytes, fit);
      }
      stream->preamble_len += fit;
      stream->over_budget = true;
      return;
    }
    void* grown = std::realloc(stream->preamble, cap);
    if (grown == nullptr) {
      abandon_stream(stream);
      return;
    }
    stream->preamble = static_cast<char*>(grown);
    stream->preamble_cap = cap;
    preambles_counted += growth;
  }
  std::memcpy(stream->preamble + stream->preamble_len, bytes, length);
  if (stream->preamble_len <= PREAMBLE_WARN_SIZE &&
      new_len > PREAMBLE_WARN_SIZE && !stream->at_boundary) {
    log_stream_entry(LOG_WARNING, stream, MESSAGE_ID_PREAMBLE_LONG,
                     "command %s has written %zu bytes without an empty "
                     "line: its clients receive nothing until it writes one",
                     quoted_command(stream->command), PREAMBLE_WARN_SIZE);
  }
  stream->preamble_len = new_len;
}

// Writes the preamble to a new subscriber, which then goes live at once
// when the stream is at a boundary, or is removed when the write failed.
void prime(command_stream* stream, subscriber* sub) {
  sub->state = SUB_PRIMED;
  if (!write_all(sub->fd, stream->preamble, stream->preamble_len)) {
    record_failed_write(stream);
    sub->state = SUB_FAILED;
    --stream->waiting;
    stream_remove(sub);
  } else if (stream->at_boundary) {
    sub->state = SUB_LIVE;
    --stream->waiting;
  }
}

}  // namespace

void collect_preamble(command_stream* stream, const char* bytes,
                      std::size_t length) {
  if (length != 0) grow_preamble(stream, bytes, length);
  if (stream->at_boundary && stream->handler == collect_preamble) {
    // Complete: it never grows again, so it leaves the budget, unless no
    // client reads it.
    if (stream->subscribers != nullptr) {
      preambles_counted -= stream->preamble_cap;
    }
    stream->handler = broadcast;
  }
}

void broadcast(command_stream* stream, const char* bytes, std::size_t length) {
  if (length == 0) return;
  for (subscriber* sub = stream->subscribers; sub != nullptr; sub = sub->next) {
    if (sub->state == SUB_LIVE && !write_all(sub->fd, bytes, length)) {
      record_failed_write(stream);
      sub->state = SUB_FAILED;
    }
  }
}

bool write_all(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written > 0) {
      bytes += written;
      length -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool stream_service(command_stream* stream) {
  subscriber* sub = stream->subscribers;
  while (sub != nullptr) {
    subscriber* next = sub->next;  // `sub` may be freed below
    switch (sub->state) {
      case SUB_NEW:
        if (stream->handler != collect_preamble) prime(stream, sub);
        break;
      case SUB_PRIMED:
        if (stream->at_boundary) {
          sub->state = SUB_LIVE;
          --stream->waiting;
        }
        break;
      case SUB_FAILED:
        stream_remove(sub);
        break;
      case SUB_LIVE:
        break;
    }
    sub = next;
  }
  if (stream->subscribers != nullptr) return true;
  record_reason(stream, END_LAST_CLIENT_LEFT);
  stream_destroy(stream);
  return false;
}

void stream_join(command_stream* stream, subscriber* sub, int fd) {
  stream_attach(stream, sub, fd);
  // Between reads every other subscriber is as the last service pass left
  // it: none new once the preamble is complete, none primed while the
  // stream is at a boundary. Only the newcomer may need serving.
  if (stream->handler != collect_preamble) prime(stream, sub);
}

namespace {

// The output has ended: every client still waiting gets the preamble there
// is, and the stream goes.
void end_output(command_stream* stream) {
  record_reason(stream, END_OUTPUT);
  stream->at_boundary = true;
  stream->handler(stream, nullptr, 0);
  if (stream_service(stream)) stream_destroy(stream);
}

// How much the next read may take: the whole chunk, but while collecting
// no more than the preamble may still grow by.
std::size_t read_size(const command_stream* stream) {
  if (stream->handler != collect_preamble) return READ_CHUNK;
  std::size_t room = PREAMBLE_MAX - stream->preamble_len;
  return room < READ_CHUNK ? room : READ_CHUNK;
}

// Streams whose pending read waits for a turn, oldest first. A stream is on
// this queue exactly while its pipe is out of the wait.
command_stream* turns_oldest = nullptr;
command_stream* turns_newest = nullptr;

bool queued(const command_stream* stream) {
  return stream->turn_prev != nullptr || turns_oldest == stream;
}

void enqueue(command_stream* stream) {
  stream->turn_prev = turns_newest;
  stream->turn_next = nullptr;
  if (turns_newest != nullptr) {
    turns_newest->turn_next = stream;
  } else {
    turns_oldest = stream;
  }
  turns_newest = stream;
}

void dequeue(command_stream* stream) {
  if (stream->turn_prev != nullptr) {
    stream->turn_prev->turn_next = stream->turn_next;
  } else {
    turns_oldest = stream->turn_next;
  }
  if (stream->turn_next != nullptr) {
    stream->turn_next->turn_prev = stream->turn_prev;
  } else {
    turns_newest = stream->turn_prev;
  }
  stream->turn_prev = nullptr;
  stream->turn_next = nullptr;
}

// Writes `bytes` to the live subscribers from the cursor on, at most `limit`
// of them, and marks those whose write fails. Returns true when the cursor
// has passed the last subscriber.
bool write_slice(command_stream* stream, const char* bytes, std::size_t length,
                 std::size_t limit) {
  subscriber* sub = stream->turn_cursor;
  std::size_t written = 0;
  for (; sub != nullptr && written < limit; sub = sub->next) {
    if (sub->state != SUB_LIVE) continue;
    ++written;
    if (!write_all(sub->fd, bytes, length)) {
      record_failed_write(stream);
      sub->state = SUB_FAILED;
    }
  }
  stream->turn_cursor = sub;
  return sub == nullptr;
}

// Keeps the read for a later turn. The first time its bytes move to the
// stream's own buffer (the read buffer belongs to the next read, of any
// stream), the pipe leaves the wait, so that it is not read again before
// every live subscriber has this read, and the stream joins the back of the
// queue; later it keeps its place. Returns false when no buffer can be had:
// the caller then writes the rest at once.
bool keep_pending(command_stream* stream, const char* read) {
  if (read == stream->turn_bytes) return true;
  if (stream->turn_bytes == nullptr) {
    stream->turn_bytes = static_cast<char*>(std::malloc(READ_CHUNK));
    if (stream->turn_bytes == nullptr) return false;
  }
  std::memcpy(stream->turn_bytes, read, stream->turn_len);
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_DEL, stream->fd, nullptr);
  enqueue(stream);
  return true;
}

// Every live subscriber has the read: the pipe goes back in the wait.
void finish_read(command_stream* stream) {
  stream->turn_len = 0;
  if (!queued(stream)) return;
  dequeue(stream);
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_ADD, stream->fd, &stream->event);
}

// Carries the read on from where it stands, `read` holding its bytes: the
// part under way from the cursor on, the service pass once it is out, then
// the part after the first boundary from the newest subscriber on. Returns
// with the read finished, with it pending for a later turn, or with the
// stream destroyed.
void carry_on(command_stream* stream, const char* read) {
  std::size_t limit = TURN_SLICE;
  for (;;) {
    std::size_t end =
        stream->turn_at == 0 ? stream->turn_split : stream->turn_len;
    if (!write_slice(stream, read + stream->turn_at, end - stream->turn_at,
                     limit)) {
      if (keep_pending(stream, read)) return;
      limit = SIZE_MAX;
      continue;
    }
    if (stream->turn_at != 0 || stream->turn_split == stream->turn_len) {
      finish_read(stream);
      (void)stream_service(stream);
      return;
    }
    // At the first boundary those that waited for one go live for the rest
    // of the read. Newcomers since the read wait for the next one: the
    // stream stands where the read ends for them.
    for (subscriber* sub = stream->turn_head; sub != nullptr; sub = sub->next) {
      if (sub->state == SUB_PRIMED) {
        sub->state = SUB_LIVE;
        --stream->waiting;
      }
    }
    stream->turn_at = stream->turn_split;
    stream->turn_cursor = stream->turn_head;
  }
}

// Writes the read of `length` bytes to the live subscribers from its part
// at `at` (0, or `split` when the first part went to the preamble): the
// first `split` bytes, then the rest. `ends` is whether the read ends at a
// boundary, which is where the stream stands for a client that joins
// before the read is out.
void send_read(command_stream* stream, const char* bytes, std::size_t split,
               std::size_t length, std::size_t at, bool ends) {
  stream->at_boundary = ends;
  stream->turn_len = length;
  stream->turn_split = split;
  stream->turn_at = at;
  stream->turn_head = stream->subscribers;
  stream->turn_cursor = stream->subscribers;
  carry_on(stream, bytes);
}

// The output has ended while other streams' reads wait for their turns.
// Ending the stream closes every client, which may take longer than many
// slices; the end waits its turn behind those reads instead, as the pipe's
// report would have waited behind theirs in the wait, its pipe out of the
// wait meanwhile.
void end_in_turn(command_stream* stream) {
  record_reason(stream, END_OUTPUT);
  stream->output_ended = true;
  epoll_ctl_or_exit(epoll_fd, EPOLL_CTL_DEL, stream->fd, nullptr);
  enqueue(stream);
}

}  // namespace

bool turns_waiting() { return turns_oldest != nullptr; }

void take_turn() {
  command_stream* stream = turns_oldest;
  if (stream == nullptr) return;
  if (stream->output_ended) {
    // Still queued, so that its destruction knows the pipe is out of the
    // wait.
    end_output(stream);
  } else {
    carry_on(stream, stream->turn_bytes);
  }
}

bool turn_forget(command_stream* stream) {
  bool parked = queued(stream);
  if (parked) dequeue(stream);
  std::free(stream->turn_bytes);
  stream->turn_bytes = nullptr;
  stream->turn_len = 0;
  return parked;
}

void stream_on_readable(command_stream* stream) {
  if (queued(stream)) return;  // the pending read comes first
  read_buffer[0] = stream->carry;
  char* bytes = read_buffer + 1;
  ssize_t got = read(stream->fd, bytes, read_size(stream));

  if (got > 0) {
    auto n = static_cast<std::size_t>(got);
    char carry = read_buffer[0];
    stream->bytes_read += n;
    stream->carry = bytes[n - 1];
    if (stream->handler == broadcast && stream->waiting == 0) {
      // Every subscriber is live: splitting the read at its first boundary
      // would change nothing that any of them receives, and would cost each
      // a second write.
      send_read(stream, bytes, n, n, 0, ends_at_boundary(carry, bytes, n));
      return;
    }
    std::size_t k = find_boundary(carry, bytes, n);
    bool found = k != 0;
    if (!found) k = n;
    stream->at_boundary = found;
    if (stream->handler == broadcast) {
      send_read(stream, bytes, k, n, 0, ends_at_boundary(carry, bytes, n));
      return;
    }
    stream->handler(stream, bytes, k);
    if (!stream_service(stream)) return;
    if (stream->over_budget) {
      log_stream_entry(LOG_ERR, stream, MESSAGE_ID_PREAMBLE_BUDGET,
                       "command %s would take the preambles being collected "
                       "past %zu bytes: its stream ends",
                       quoted_command(stream->command), PREAMBLE_BUDGET);
      record_reason(stream, END_PREAMBLE_LIMIT);
      end_output(stream);
      return;
    }
    if (stream->handler == collect_preamble &&
        stream->preamble_len >= PREAMBLE_MAX) {
      log_stream_entry(LOG_ERR, stream, MESSAGE_ID_PREAMBLE_LIMIT,
                       "command %s has written %zu bytes without an empty "
                       "line: its stream ends",
                       quoted_command(stream->command), PREAMBLE_MAX);
      record_reason(stream, END_PREAMBLE_LIMIT);
      end_output(stream);
      return;
    }
    if (found && k < n) {
      // Further boundaries in the remainder do not split it; only whether
      // the read itself ends at one matters.
      send_read(stream, bytes, k, n, k, ends_at_boundary(carry, bytes, n));
    }
    return;
  }
  if (got < 0 && errno == EINTR) return;  // reported again: level-triggered

  // End of file, or any other failure: the output has ended.
  if (turns_waiting()) {
    end_in_turn(stream);
  } else {
    end_output(stream);
  }
}
